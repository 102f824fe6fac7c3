#include "internal/global/errors.h"

#include <gtest/gtest.h>

#include <set>

namespace global {
namespace {

TEST(CatalogueTest, DescribeLeavesCatalogueUntouched) {
  auto e = ErrorWithDescribe(ResourceNotFound(), "x");
  EXPECT_EQ(e.code(), 404);
  EXPECT_EQ(e.reason(), "ResourceNotFound");
  EXPECT_EQ(e.message(), "资源不存在");
  ASSERT_NE(e.metadata(), nullptr);
  EXPECT_EQ(*e.metadata(), (xerrors::Metadata{{"describe", "x"}}));
  EXPECT_EQ(ResourceNotFound().metadata(), nullptr);
}

TEST(CatalogueTest, OrElseWrapsForeignKeepsStructured) {
  auto plain = Error::Plain("disk full");
  auto wrapped = OrElse(plain, OperationFailed());
  EXPECT_EQ(wrapped.code(), 500);
  EXPECT_EQ(wrapped.reason(), "OperationFailed");
  EXPECT_EQ(wrapped.message(), "操作失败");
  EXPECT_EQ(wrapped.cause().message(), "disk full");
  EXPECT_FALSE(wrapped.cause().structured()) << "the cause is the error itself, not its conversion";

  auto invalid = ErrorWithDescribe(InvalidConfig(), "bad");
  auto kept = OrElse(invalid, OperationFailed());
  EXPECT_EQ(kept.metadata(), invalid.metadata()) << "the very same error";
  EXPECT_EQ(kept.reason(), "InvalidConfig");
}

TEST(CatalogueTest, DescribingAgainReplacesAlongTheChain) {
  auto first = ErrorWithDescribe(OperationFailed(), "one");
  auto second = ErrorWithDescribe(first, "two");
  EXPECT_EQ(first.Meta("describe"), "two");
  EXPECT_EQ(second.Meta("describe"), "two");
}

TEST(CatalogueTest, ReasonCodeAndNotFound) {
  EXPECT_EQ(ErrorWithReasonCode(OperationReject(), 400).Meta("reason_code"), "400");
  EXPECT_TRUE(IsResourceNotFound(ErrorWithDescribe(ResourceNotFound(), "gone")));
  EXPECT_FALSE(IsResourceNotFound(OperationFailed()));
}

TEST(CatalogueTest, EighteenDistinctReasons) {
  const Error* all[] = {&ResourceNotFound(),        &OperationReject(),         &OperationFailed(),
                        &ConfigMissListenPort(),    &RequestAtsFailed(),        &RequestBodyInvalid(),
                        &ConfigUnsupportedProto(),  &ConfigPortProtocolConflict(), &ConfigPortListenDuplicated(),
                        &ConfigStoreFailed(),       &ConfigNodeIllegal(),       &ConfigSetConflict(),
                        &StoreDataInvalid(),        &ConfigSiteIllegal(),       &NotFoundMetadataHandler(),
                        &ConfigVersionBreak(),      &MissNetInterface(),        &InvalidConfig()};
  std::set<std::string> reasons;
  for (auto* e : all) reasons.insert(e->reason());
  EXPECT_EQ(reasons.size(), 18u);
}

}  // namespace
}  // namespace global
