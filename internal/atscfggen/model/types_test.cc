/*
 * Holds the schema of types.proto to the shape that stored bytes and generated files depend on.
 * The ModelSchema tests read descriptors and pin names, numbers and declaration order, while the
 * ModelWire tests encode and decode messages and pin the bytes. Tests that cover the whole schema
 * start from the file descriptor and descend into nested messages, so a new message is visited
 * without being named here, but the expected counts have to be changed by hand.
 */
#include "internal/atscfggen/model/types.pb.h"
#include "internal/atscfggen/model/testing_populate.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace m = corvane::atscfggen::model::v1;
using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::util::MessageDifferencer;

namespace {

std::string Hex(const std::string& bytes) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte such as 0xBB held in a signed char would be negative and
  // index outside kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::vector<std::string> FieldNames(const Descriptor* d) {
  std::vector<std::string> names;
  // Descriptors list fields in the order of their declaration, not by number; the order tests
  // below rely on that.
  for (int i = 0; i < d->field_count(); ++i) names.push_back(d->field(i)->name());
  return names;
}

std::vector<int> FieldNumbers(const Descriptor* d) {
  std::vector<int> numbers;
  for (int i = 0; i < d->field_count(); ++i) numbers.push_back(d->field(i)->number());
  return numbers;
}

// A descriptor knows only its directly nested types, so deeper ones are reached by recursion. The
// outer message is visited before its nested ones.
void ForEachMessage(const Descriptor* d, const std::function<void(const Descriptor*)>& fn) {
  fn(d);
  for (int i = 0; i < d->nested_type_count(); ++i) ForEachMessage(d->nested_type(i), fn);
}

// NodeConfig is only the way in; any message of types.proto leads to the same file descriptor.
const FileDescriptor* File() { return m::NodeConfig::descriptor()->file(); }

}  // namespace

TEST(ModelSchema, PackageAndCounts) {
  const FileDescriptor* file = File();
  EXPECT_EQ(file->package(), "corvane.atscfggen.model.v1");
  EXPECT_EQ(file->name(), "internal/atscfggen/model/types.proto");
  int messages = 0;
  // Counts the enumerations declared at file level; the walk adds those inside messages.
  int enums = file->enum_type_count();
  for (int i = 0; i < file->message_type_count(); ++i) {
    ForEachMessage(file->message_type(i), [&](const Descriptor* d) {
      ++messages;
      enums += d->enum_type_count();
    });
  }
  // EveryMessageRoundTrips expects the same 54, so a message added to the schema changes both
  // places.
  EXPECT_EQ(messages, 54);
  EXPECT_EQ(enums, 10);
}

TEST(ModelSchema, EveryEnumerationStartsWithAnUnderscorePlaceholder) {
  std::vector<const EnumDescriptor*> all;
  for (int i = 0; i < File()->enum_type_count(); ++i) all.push_back(File()->enum_type(i));
  for (int i = 0; i < File()->message_type_count(); ++i) {
    ForEachMessage(File()->message_type(i), [&](const Descriptor* d) {
      for (int k = 0; k < d->enum_type_count(); ++k) all.push_back(d->enum_type(k));
    });
  }
  for (const EnumDescriptor* e : all) {
    // Stops the test before value(0) is read from an enumeration without values.
    ASSERT_GT(e->value_count(), 0);
    EXPECT_EQ(e->value(0)->number(), 0) << e->full_name();
    // Protobuf puts enum values in the scope around their enum, so two enums of one message cannot
    // share a placeholder name. DDOSManagedStrategy, for one, holds _Action beside _Sensitivity.
    EXPECT_EQ(e->value(0)->name(), "_" + e->name()) << e->full_name();
  }
}

TEST(ModelSchema, DeclarationOrderDiffersFromNumbersWhereTheFilesNeedIt) {
  EXPECT_EQ(FieldNames(m::ExtraSiteConfig::descriptor()),
            (std::vector<std::string>{"origin_host", "origin_connect_timeout", "bandwidth_limiting", "in_arrears",
                                      "cache", "speedOptimization", "network", "websocket", "rules", "customPages",
                                      "security"}));
  // Numbers decide the wire format and declaration order decides how reflection lists the fields,
  // so each is pinned on its own. websocket, for example, is declared eighth but has number 12;
  // renumbering it to match would make stored records unreadable for that field.
  EXPECT_EQ(FieldNumbers(m::ExtraSiteConfig::descriptor()), (std::vector<int>{1, 3, 10, 11, 4, 5, 6, 12, 7, 8, 9}));
  EXPECT_EQ(FieldNumbers(m::ExtraSiteConfig::Network::descriptor()), (std::vector<int>{2, 3, 1}));
  EXPECT_EQ(FieldNumbers(m::ExtraSiteConfig::Rule::descriptor()),
            (std::vector<int>{1, 2, 3, 4, 9, 10, 11, 12, 5, 6, 7, 8}));
  EXPECT_EQ(FieldNames(m::ExtraSecurityConfig::_DDOS::_l7::descriptor()),
            (std::vector<std::string>{"enable", "rule_id", "action", "use_dft_action", "sensitivity",
                                      "use_dft_sensitivity", "sensitivity_limit"}));
  EXPECT_EQ(FieldNumbers(m::ExtraSecurityConfig::_DDOS::_l7::descriptor()), (std::vector<int>{1, 2, 3, 6, 4, 7, 8}));
  EXPECT_EQ(FieldNumbers(m::ExtraSecurityConfig::ManagedRule::descriptor()), (std::vector<int>{1, 5, 3, 4, 6}));
  EXPECT_EQ(FieldNumbers(m::ExtraSecurityConfig::_RefererACL::descriptor()), (std::vector<int>{4, 1, 2, 3}));
  EXPECT_EQ(FieldNumbers(m::NodeConfig::WAFRule::descriptor()), (std::vector<int>{8, 1, 3, 4, 5, 6}));
  EXPECT_EQ(FieldNumbers(m::NodeConfig::descriptor()),
            (std::vector<int>{1, 2, 4, 6, 15, 21, 9, 10, 12, 13, 14, 16, 17, 18, 19, 20, 22, 23}));
}

TEST(ModelSchema, FirewallOperationNumbersAndNames) {
  using Op = m::NodeConfig::WAFRule;
  struct Case {
    Op::FirewallMatchOperation op;
    int number;
    const char* name;
  };
  // Rows follow declaration order, as value(i) is compared with cases[i] below. These are stored
  // numbers, not plug-in codes: Allow is 3 here but 0 for the plug-in, where 3 means bypass.
  const Case cases[] = {
      {Op::_FirewallMatchOperation, 0, "_FirewallMatchOperation"},
      {Op::FirewallMatchOperationAllow, 3, "FirewallMatchOperationAllow"},
      {Op::FirewallMatchOperationBlock, 2, "FirewallMatchOperationBlock"},
      {Op::FirewallMatchOperationBypass, 5, "FirewallMatchOperationBypass"},
      {Op::FirewallMatchOperationChallenge, 1, "FirewallMatchOperationChallenge"},
      {Op::FirewallMatchOperationJS, 4, "FirewallMatchOperationJS"},
      {Op::FirewallMatchOperationCaptcha, 6, "FirewallMatchOperationCaptcha"},
  };
  const EnumDescriptor* e = Op::FirewallMatchOperation_descriptor();
  // Has to be fatal, since the loop reads seven entries from both the descriptor and the table.
  ASSERT_EQ(e->value_count(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(e->value(i)->number(), cases[i].number);
    EXPECT_EQ(e->value(i)->name(), cases[i].name);
    EXPECT_EQ(Op::FirewallMatchOperation_Name(cases[i].op), cases[i].name);
  }
  EXPECT_EQ(m::NodeConfig::DDOSManagedStrategy::ActionDynamic, 7);
  EXPECT_EQ(m::NodeConfig::DDOSManagedStrategy::SensitivityLow, 3);
  EXPECT_EQ(m::ListenPort::HTTP2, 3);
  EXPECT_EQ(m::ParentData::Item::RoundRobbin, 2);
  EXPECT_EQ(m::ParentData::Item::Origin::HTTPS, 2);
  EXPECT_EQ(m::RemapData::Redirect::Forever, 2);
  EXPECT_EQ(m::FlashState_Clear, 2);
  EXPECT_EQ(m::ConfigKind_Site, 2);
}

TEST(ModelWire, ZeroNodeConfigEncodesToNothing) {
  m::NodeConfig node;
  std::string bytes = node.SerializeAsString();
  // Fields at their zero value are not written, so an all-zero record is the empty string, and the
  // empty string must decode again.
  EXPECT_TRUE(bytes.empty());
  m::NodeConfig back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_TRUE(MessageDifferencer::Equals(node, back));
}

TEST(ModelWire, KnownEncodings) {
  m::PortRc rc;
  rc.set_port(m::ListenPort::HTTPS);
  rc.set_rc(3);
  // A tag is the field number shifted left by three plus the wire type: field 1 as varint is 08,
  // field 2 is 10.
  EXPECT_EQ(Hex(rc.SerializeAsString()), "08 02 10 03");

  m::ExtraSecurityConfig::_DDOS::_l7 l7;
  l7.add_sensitivity_limit(10000);
  l7.add_sensitivity_limit(5000);
  l7.add_sensitivity_limit(3000);
  // Field 8 as a packed list has tag 8 * 8 + 2 = 0x42, followed by a length of 6 bytes. Varints
  // carry seven bits a byte, lowest first: 10000 is 78 * 128 + 16, hence 90 (16 with the
  // continuation bit) and 4E (78).
  EXPECT_EQ(Hex(l7.SerializeAsString()), "42 06 90 4E 88 27 B8 17");

  m::NodeConfig::WAFRule rule;
  rule.set_id("r1");
  // id has number 8 although other fields of the message have lower ones, so its tag is 42 too,
  // here before a two-byte string.
  EXPECT_EQ(Hex(rule.SerializeAsString()), "42 02 72 31");

  m::TrafficStatistic stat;
  stat.add_ports(80);
  stat.add_ports(443);
  // 80 fits one byte (50) and 443 = 3 * 128 + 59 takes two (BB 03), which makes the packed length
  // 3.
  EXPECT_EQ(Hex(stat.SerializeAsString()), "0A 03 50 BB 03");
}

TEST(ModelWire, GettersOfAbsentSubRecordsYieldZero) {
  m::ExtraSiteConfig site;
  EXPECT_FALSE(site.has_cache());
  EXPECT_EQ(site.cache().level(), 0);
  // An absent sub-record reads as its default instance, so a chain of getters works without
  // checking each level. The C++ accessors are lower case although the schema says
  // speedOptimization.
  EXPECT_FALSE(site.speedoptimization().compression().enable());
  EXPECT_EQ(site.network().trueclientipheader().value(), "");
  EXPECT_FALSE(site.has_cache()) << "reading must not create the sub-record";
}

TEST(ModelWire, EveryMessageRoundTrips) {
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  int checked = 0;
  for (int i = 0; i < File()->message_type_count(); ++i) {
    ForEachMessage(File()->message_type(i), [&](const Descriptor* d) {
      // New() hands over ownership, hence the unique_ptr.
      std::unique_ptr<Message> msg(factory->GetPrototype(d)->New());
      testing_model::Populate(msg.get(), 0, 1);
      std::string bytes;
      // A failed ASSERT leaves only the lambda: the walk goes on with the next message, and the
      // skipped increment shows in the final count.
      ASSERT_TRUE(msg->SerializeToString(&bytes)) << d->full_name();
      std::unique_ptr<Message> back(factory->GetPrototype(d)->New());
      ASSERT_TRUE(back->ParseFromString(bytes)) << d->full_name();
      EXPECT_TRUE(MessageDifferencer::Equals(*msg, *back)) << d->full_name();
      EXPECT_EQ(back->SerializeAsString(), bytes) << d->full_name();
      ++checked;
    });
  }
  EXPECT_EQ(checked, 54);
}

TEST(ModelWire, UnknownFieldsSurviveDecodeAndEncode) {
  m::ListenPort port;
  port.set_protocol(m::ListenPort::HTTP);
  port.set_port(8080);
  // Field 9 (varint 7) is written by a newer build that this one does not know.
  std::string bytes = port.SerializeAsString() + std::string("\x48\x07", 2);
  // The tag 0x48 is 9 * 8 + 0. The decoder keeps the field aside and writes it after the known
  // ones, so the bytes match only because it was appended at the end.
  m::ListenPort back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.port(), 8080);
  EXPECT_EQ(back.SerializeAsString(), bytes);
}

TEST(ModelWire, StoredRecordsDecodeAsWritten) {
  m::NodeConfig node;
  node.set_id("n1");
  node.set_mem_cache_proportion(4000);
  node.set_cache_path("/data/cache");
  node.add_public_ip("10.0.0.1");
  node.mutable_compress_options()->add_compress_type("text/html");
  auto* strategy = node.add_ddos_rules();
  strategy->set_hash("abc");
  strategy->set_dft_op(m::NodeConfig::DDOSManagedStrategy::ActionDynamic);
  strategy->set_sensitivity(m::NodeConfig::DDOSManagedStrategy::SensitivityLow);
  auto* waf = node.add_waf_rules();
  waf->set_id("w");
  waf->set_operation(m::NodeConfig::WAFRule::FirewallMatchOperationAllow);
  node.set_port_begin(10000);
  node.set_port_end(60000);
  node.set_enable_bandwidth_limit_node(true);

  m::NodeConfig back;
  ASSERT_TRUE(back.ParseFromString(node.SerializeAsString()));
  EXPECT_TRUE(MessageDifferencer::Equals(node, back));
  // Compared as a bare number, because 3 is what existing records hold for Allow.
  EXPECT_EQ(back.waf_rules(0).operation(), 3);

  m::ExtraSiteConfig site;
  site.set_origin_connect_timeout(30);
  // 1 << 33 is beyond 32 bits, so a ttl narrowed to int32 would not come back equal.
  site.mutable_rules()->add_pagerules()->add_settings()->set_ttl(int64_t{1} << 33);
  m::ExtraSiteConfig site_back;
  ASSERT_TRUE(site_back.ParseFromString(site.SerializeAsString()));
  EXPECT_EQ(site_back.rules().pagerules(0).settings(0).ttl(), int64_t{1} << 33);
  EXPECT_TRUE(site_back.rules().pagerules(0).settings(0).type().empty());

  // Tag 0A announces a string of five bytes, but only two follow.
  EXPECT_FALSE(back.ParseFromString(std::string("\x0a\x05xy", 4))) << "truncated value must not decode";
}
