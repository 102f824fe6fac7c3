#include "internal/httpsrv/protojson.h"

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "api/corvane/v1/node.pb.h"

namespace httpsrv {
namespace {

namespace v1 = corvane::v1;

TEST(UnmarshalJSONTest, AcceptsBothNamesAndIgnoresUnknownKeys) {
  for (const char* body : {R"({"upload_id": "a"})", R"({"uploadId": "a"})", R"({"uploadId": "a", "extra": 1})",
                           R"({"extra": {"x": [1, {"y": 2}], "x": 3}, "extra": null, "uploadId": "a"})"}) {
    v1::UpdateReq req;
    ASSERT_FALSE(UnmarshalJSON(body, &req)) << body;
    EXPECT_EQ(req.upload_id(), "a") << body;
  }
  v1::UpdateReq req;
  ASSERT_FALSE(UnmarshalJSON(R"({"env": ["A=1", "B=2"], "requireDetailOutput": true})", &req));
  EXPECT_EQ(req.env_size(), 2);
  EXPECT_TRUE(req.require_detail_output());
}

TEST(UnmarshalJSONTest, RefusesAFieldGivenTwiceAtAnyDepth) {
  struct Case {
    const google::protobuf::Message* prototype;
    const char* body;
  } cases[] = {
      {&v1::UpdateReq::default_instance(), R"({"uploadId": "a", "upload_id": "b"})"},
      {&v1::UpdateReq::default_instance(), R"({"uploadId": "a", "uploadId": "a"})"},
      {&v1::UpdateReq::default_instance(), R"({"env": [], "env": ["x"]})"},
      {&v1::AddSiteReq::default_instance(), R"({"data": {"id": "s1", "domain": "a.com", "domain": "b.com"}})"},
      {&v1::BatchReplaceSiteReq::default_instance(), R"({"data": [{"id": "s1"}, {"id": "s2", "id": "s3"}]})"},
      {&v1::AddSiteReq::default_instance(),
       R"({"data": {"subdomain": {"data": [{"name": "www", "origin_protocol": {"port": 1, "port": 2}}]}}})"},
      {&v1::SetConfigReq::default_instance(), R"({"memoryUsage": 1, "memory_usage": "2"})"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<google::protobuf::Message> msg(c.prototype->New());
    auto err = UnmarshalJSON(c.body, msg.get());
    ASSERT_TRUE(err) << c.body;
    EXPECT_NE(err.Text().find("duplicate field"), std::string::npos) << err.Text();
  }
}

TEST(UnmarshalJSONTest, TheSameFieldInDifferentRecordsIsNoDuplicate) {
  v1::BatchReplaceSiteReq req;
  ASSERT_FALSE(UnmarshalJSON(R"({"data": [{"id": "s1", "domain": "a.com"}, {"id": "s2", "domain": "b.com"}]})", &req));
  ASSERT_EQ(req.data_size(), 2);
  EXPECT_EQ(req.data(1).domain(), "b.com");
}

TEST(UnmarshalJSONTest, NumbersAndEnumerationsInEitherForm) {
  for (const char* body : {R"({"memoryUsage": 1073741824})", R"({"memoryUsage": "1073741824"})",
                           R"({"memory_usage": "1073741824"})"}) {
    v1::SetConfigReq req;
    ASSERT_FALSE(UnmarshalJSON(body, &req)) << body;
    EXPECT_EQ(req.memory_usage(), 1073741824) << body;
  }
  for (const char* body : {R"({"method": "MethodPath"})", R"({"method": 1})"}) {
    v1::CleanCacheForSiteReq req;
    ASSERT_FALSE(UnmarshalJSON(body, &req)) << body;
    EXPECT_EQ(req.method(), v1::CleanCacheForSiteReq::MethodPath) << body;
  }
}

TEST(UnmarshalJSONTest, RefusesWhatIsNotStandardJson) {
  for (std::string body : {std::string("{"), std::string("{\"uploadId\": 'a'}"), std::string("[1]"),
                           std::string("{\"uploadId\": \"a\"} x"), std::string("{\"uploadId\": \"\xff\"}"),
                           std::string("{\"uploadId\": 5}")}) {
    v1::UpdateReq req;
    EXPECT_TRUE(UnmarshalJSON(body, &req)) << body;
  }
}

TEST(MarshalJSONTest, RepliesCarryEveryFieldCompactly) {
  v1::PatchSiteReply patched;
  patched.set_current_version(7);
  EXPECT_EQ(*MarshalJSON(patched), R"({"currentVersion":7})");
  EXPECT_EQ(*MarshalJSON(v1::UpdateSiteReply()), R"({"currentVersion":0})");
  EXPECT_EQ(*MarshalJSON(v1::UpdateReply()), R"({"output":""})");
  EXPECT_EQ(*MarshalJSON(v1::StartReply()), "{}");
  v1::SetConfigReq node;
  node.set_memory_usage(5);
  std::string text = *MarshalJSON(node);
  EXPECT_NE(text.find(R"("memoryUsage":"5")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("publicIpArray":[])"), std::string::npos) << text;
}

// protobuf's printer leaves an absent sub-record out instead of writing null;
// the replies of Node have none, so every field of theirs is written.
TEST(MarshalJSONTest, NoReplyOfNodeHasARecordField) {
  const auto* service = v1::StartReq::descriptor()->file()->FindServiceByName("Node");
  ASSERT_NE(service, nullptr);
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* reply = service->method(i)->output_type();
    for (int f = 0; f < reply->field_count(); ++f) {
      EXPECT_NE(reply->field(f)->cpp_type(), google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
          << reply->full_name() << "." << reply->field(f)->name();
    }
  }
}

}  // namespace
}  // namespace httpsrv
