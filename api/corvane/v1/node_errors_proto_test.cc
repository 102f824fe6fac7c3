// The C++ reason table (node_errors.h) and the enumeration of
// node_errors.proto must describe the same reasons: names, numbers,
// declaration order and HTTP codes.
#include <gtest/gtest.h>

#include "api/corvane/v1/node_errors.h"
#include "api/corvane/v1/node_errors.pb.h"

namespace corvane::v1 {
namespace {

// A code set on the value itself wins; a value without one takes the default set on the whole
// enumeration.
int32_t ProtoHttpCode(const google::protobuf::EnumValueDescriptor* v) {
  const auto& opts = v->options();
  if (opts.HasExtension(http_code)) return opts.GetExtension(http_code);
  return v->type()->options().GetExtension(default_http_code);
}

TEST(NodeErrorsProtoTest, TableMatchesEnumeration) {
  const auto* desc = NodeErrorReason_descriptor();
  size_t n = 0;
  const ReasonInfo* table = NodeErrorReasons(&n);
  // One more than the table, because the enumeration also declares the zero value "_". It is an
  // ASSERT since the loop below indexes both lists by this count.
  ASSERT_EQ(static_cast<size_t>(desc->value_count()), n + 1);
  EXPECT_EQ(desc->value(0)->name(), "_");
  EXPECT_EQ(desc->value(0)->number(), 0);
  for (size_t i = 0; i < n; ++i) {
    // Skips "_", so table row 0 is compared with enumeration value 1.
    const auto* v = desc->value(static_cast<int>(i) + 1);
    SCOPED_TRACE(v->name());
    EXPECT_EQ(v->name(), table[i].name);
    EXPECT_EQ(v->number(), table[i].number);
    EXPECT_EQ(ProtoHttpCode(v), table[i].http_code);
    // The lookup returns an optional, and nullopt equals no number, so a missing name fails too.
    EXPECT_EQ(NodeErrorReasonNumber(v->name()), v->number());
  }
}

TEST(NodeErrorsProtoTest, DefaultCodeAndGeneratedCompanions) {
  EXPECT_EQ(NodeErrorReason_descriptor()->options().GetExtension(default_http_code), 500);
  EXPECT_EQ(NodeErrorReason_Name(RequestBodyInvalid), "RequestBodyInvalid");
  NodeErrorReason r{};
  ASSERT_TRUE(NodeErrorReason_Parse("OperationReject", &r));
  EXPECT_EQ(r, OperationReject);
  EXPECT_EQ(static_cast<int>(OperationReject), 91);
  // Names are matched exactly, so a word the enumeration does not declare is rejected.
  EXPECT_FALSE(NodeErrorReason_Parse("CODEC", &r));
}

}  // namespace
}  // namespace corvane::v1
