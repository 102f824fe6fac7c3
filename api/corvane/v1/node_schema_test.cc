// The schema as the control centre sees it: declarations, JSON names and
// encodings, and the operation-selection options.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>

#include "api/corvane/v1/middleware.pb.h"
#include "api/corvane/v1/node.pb.h"
#include "selector/selector.pb.h"

// Nothing else refers to middleware.pb.o, which only carries options; taking
// its descriptor table's address links it in and registers the file.
const void* volatile g_middleware_table = &descriptor_table_api_2fcorvane_2fv1_2fmiddleware_2eproto;

namespace corvane::v1 {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonPrintOptions;
using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageToJsonString;

// The reading of request bodies: unknown keys ignored.
template <typename M>
M Parse(const std::string& json) {
  M m;
  JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto st = JsonStringToMessage(json, &m, opts);
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns M. After a failed parse the test goes on with whatever was filled in.
  EXPECT_TRUE(st.ok()) << st.ToString() << " in " << json;
  return m;
}

// The writing of replies: every field, lower-camel names, compact.
std::string Reply(const google::protobuf::Message& m) {
  JsonPrintOptions opts;
  // Without this option fields at their zero value are left out, and an empty UpdateSiteReply
  // would print as {} instead of {"currentVersion":0}.
  opts.always_print_primitive_fields = true;
  std::string out;
  EXPECT_TRUE(MessageToJsonString(m, &out, opts).ok());
  return out;
}

TEST(NodeSchemaTest, Declarations) {
  // Any message of node.proto leads to the descriptor of the whole file.
  const FileDescriptor* file = Site::descriptor()->file();
  EXPECT_EQ(file->name(), "api/corvane/v1/node.proto");
  EXPECT_EQ(file->package(), "corvane.v1");
  EXPECT_EQ(file->message_type_count(), 35);
  EXPECT_EQ(file->message_type(0)->name(), "DumpSiteReq");
  EXPECT_EQ(file->message_type(34)->name(), "NodeHeartUp");
  // The enum count starts with those declared at file level; the walk adds the ones nested in
  // messages.
  int messages = 0, enums = file->enum_type_count();
  // A std::function because the lambda calls itself by name, which an auto variable does not allow
  // in its own initializer.
  std::function<void(const Descriptor*)> walk = [&](const Descriptor* d) {
    ++messages;
    enums += d->enum_type_count();
    for (int i = 0; i < d->nested_type_count(); ++i) walk(d->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) walk(file->message_type(i));
  // Counts nested messages too: 35 at the top level and 46 inside them.
  EXPECT_EQ(messages, 81);
  EXPECT_EQ(enums, 27);
  ASSERT_EQ(file->service_count(), 1);
  EXPECT_EQ(file->service(0)->method_count(), 16);
  // Methods are indexed in declaration order, so moving PatchSite from seventh place fails here.
  EXPECT_EQ(file->service(0)->method(6)->full_name(), "corvane.v1.Node.PatchSite");
  // protoc rejects a field that takes a reserved name or number, so these checks fail when a
  // reservation is dropped to make room for one.
  EXPECT_TRUE(Site::descriptor()->IsReservedName("tls_config"));
  EXPECT_TRUE(Site::descriptor()->IsReservedNumber(23));
  EXPECT_TRUE(SetConfigReq::descriptor()->IsReservedName("cache_file_type"));
  EXPECT_TRUE(Site::CacheConfig::descriptor()->IsReservedNumber(9));
}

TEST(NodeSchemaTest, RequestsAcceptBothNames) {
  EXPECT_EQ(Parse<UpdateReq>(R"({"upload_id": "a"})").upload_id(), "a");
  // The unknown key "extra" passes only because Parse ignores unknown fields.
  EXPECT_EQ(Parse<UpdateReq>(R"({"uploadId": "a", "extra": 1})").upload_id(), "a");
  // A default JSON name drops each underscore and capitalises the letter after it, so _type is
  // also read as "Type". Digits have no capital, which turns enable_tls_1_3 into "enableTls13".
  auto s = Parse<Site>(R"({"Type": "x", "subdomain": {"data": [{"_type": "A", "origin_protocol": {"port": 8080}},
      {"Type": "CNAME"}]}, "network_config": {"enableHttp2": true}, "protocolConfig": {"enableTls13": true}})");
  EXPECT_EQ(s.subdomain().data(0)._type(), "A");
  EXPECT_EQ(s.subdomain().data(1)._type(), "CNAME");
  EXPECT_EQ(s.subdomain().data(0).origin_protocol().port(), 8080);
  EXPECT_TRUE(s.network_config().enable_http_2());
  EXPECT_TRUE(s.protocol_config().enable_tls_1_3());
}

TEST(NodeSchemaTest, SixtyFourBitIntegersAndEnumerations) {
  // The JSON mapping reads a 64-bit integer from a number or from a quoted string.
  EXPECT_EQ(Parse<SetConfigReq>(R"({"memoryUsage": 1073741824})").memory_usage(), 1073741824);
  EXPECT_EQ(Parse<SetConfigReq>(R"({"memory_usage": "1073741824"})").memory_usage(), 1073741824);
  EXPECT_EQ(Parse<CleanCacheForSiteReq>(R"({"method": "MethodPath"})").method(), CleanCacheForSiteReq::MethodPath);
  EXPECT_EQ(Parse<CleanCacheForSiteReq>(R"({"method": 1})").method(), CleanCacheForSiteReq::MethodPath);
  // default is a C++ keyword, so the generated constant gets a trailing underscore while JSON
  // keeps the plain name.
  EXPECT_EQ(Parse<Site>(R"({"subdomain": {"data": [{"originProtocol": {"protocol": "default"}}]}})")
                .subdomain().data(0).origin_protocol().protocol(),
            Site::Subdomain::OriginProtocol::default_);
  // The firewall operations keep their own numbering.
  EXPECT_EQ(Parse<SetConfigReq>(R"({"wafRules": [{"operation": "FirewallMatchOperationAllow"}]})")
                .waf_rules(0).operation(), 3);

  SetConfigReq req;
  req.set_memory_usage(5000);
  req.add_waf_rules()->set_operation(SetConfigReq::WAFRule::FirewallMatchOperationChallenge);
  const std::string json = Reply(req);
  // 64-bit integers are written as strings, since a JSON reader that uses doubles loses precision
  // above 2^53.
  EXPECT_NE(json.find(R"("memoryUsage":"5000")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("operation":"FirewallMatchOperationChallenge")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("diskPath":"")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("publicIpArray":[])"), std::string::npos) << json;
}

TEST(NodeSchemaTest, RepliesWriteEveryField) {
  // No quotes around the number: current_version is not a 64-bit field, so changing its width
  // would change the reply.
  EXPECT_EQ(Reply(UpdateSiteReply()), R"({"currentVersion":0})");
  PatchSiteReply patched;
  patched.set_current_version(5);
  EXPECT_EQ(Reply(patched), R"({"currentVersion":5})");
  EXPECT_EQ(Reply(UpdateReply()), R"({"output":""})");
  EXPECT_EQ(Reply(StartReply()), "{}");
}

TEST(NodeSchemaTest, SiteWireRoundTrip) {
  auto site = Parse<Site>(R"({"id": "s1", "domain": "example.com", "version": 3,
      "protocolConfig": {"ty": "ProtocolForceHTTPS", "httpListenPort": [8080, 8081]},
      "cacheConfig": {"cacheLevel": "CacheLevelStandard", "cacheInMinutes": 10},
      "pageRuleConfig": {"data": [{"options": [{"edgeCacheTtl": "3600"}, {"autoMinify": {"js": true}}]}]}})");
  std::string wire;
  ASSERT_TRUE(site.SerializeToString(&wire));
  Site back;
  ASSERT_TRUE(back.ParseFromString(wire));
  // Comparing the whole encoding catches a set field that is lost or changed even when no check
  // below names it.
  EXPECT_EQ(back.SerializeAsString(), wire);
  // Only the member that is set goes on the wire, and its tag tells the parser which case to
  // restore.
  EXPECT_EQ(back.cache_config().cacheTtl_case(), Site::CacheConfig::kCacheInMinutes);
  EXPECT_EQ(back.page_rule_config().data(0).options(0).edge_cache_ttl(), 3600);
  EXPECT_EQ(back.page_rule_config().data(0).options(1).Setting_case(), Site::PageRule::Option::kAutoMinify);

  // Repeated ports are packed: one tag for the list.
  Site::ProtocolConfig pc;
  pc.add_http_listen_port(8080);
  pc.add_http_listen_port(8081);
  const std::string packed = pc.SerializeAsString();
  // A tag is the field number shifted left by 3 plus the wire type. Field 5 with type 2
  // (length-delimited) gives 42; an unpacked varint entry would start with 40.
  EXPECT_EQ(static_cast<uint8_t>(packed[0]), (5 << 3) | 2);
  // The unpacked form is read as well.
  const std::string unpacked = {char((5 << 3) | 0), char(0x90), char(0x3f), char((5 << 3) | 0), char(0x91), char(0x3f)};
  // The bytes hold two entries, each with its own tag. A varint stores the low 7 bits first: 0x90
  // 0x3f is 16 + 63 * 128 = 8080, and 0x91 0x3f is 8081.
  Site::ProtocolConfig pc2;
  ASSERT_TRUE(pc2.ParseFromString(unpacked));
  ASSERT_EQ(pc2.http_listen_port_size(), 2);
  EXPECT_EQ(pc2.http_listen_port(1), 8081);
}

TEST(NodeSchemaTest, OperationSelectionOptions) {
  const auto* service = Site::descriptor()->file()->service(0);
  const auto& select = service->options().GetExtension(selector::select);
  EXPECT_EQ(select.use(), "api/corvane/v1/middleware.proto");
  // ASSERT, because verbs(0) below must not be read from an empty list.
  ASSERT_EQ(select.verbs_size(), 1);
  EXPECT_EQ(select.verbs(0).id(), "rejectCall");
  EXPECT_EQ(select.verbs(0).select(), "!allow");
  int tagged = 0;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* m = service->method(i);
    if (!m->options().HasExtension(selector::tag)) continue;
    ++tagged;
    const auto& tag = m->options().GetExtension(selector::tag);
    // Method names are unique within a service, so together with the count of two after the loop
    // this proves that both methods carry the tag.
    EXPECT_TRUE(m->name() == "Update" || m->name() == "SetConnectionConfig") << m->name();
    EXPECT_EQ(tag.name(), "allow");
    ASSERT_EQ(tag.additional_size(), 1);
    EXPECT_EQ(tag.additional(0), "auth");
  }
  // Without this count the loop would pass with no tagged method at all.
  EXPECT_EQ(tagged, 2);

  // The lookup by name finds only files registered in this binary, which is why the descriptor
  // table is referenced at the top.
  const auto* mw = google::protobuf::DescriptorPool::generated_pool()->FindFileByName("api/corvane/v1/middleware.proto");
  ASSERT_NE(mw, nullptr);
  const auto& defined = mw->options().GetExtension(selector::defined);
  EXPECT_EQ(defined.name(), "middleware");
  ASSERT_EQ(defined.handlers_size(), 2);
  // The ids have to match what the service refers to: "rejectCall" in its verb and "auth" in the
  // tags of its methods.
  EXPECT_EQ(defined.handlers(0).id(), "rejectCall");
  EXPECT_EQ(defined.handlers(1).id(), "auth");
  EXPECT_EQ(defined.handlers(1).property(), 1);
}

}  // namespace
}  // namespace corvane::v1
