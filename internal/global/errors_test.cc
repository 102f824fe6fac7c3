#include "internal/global/errors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

namespace global {
namespace {

TEST(CatalogueTest, DescribeLeavesCatalogueUntouched) {
  auto e = ErrorWithDescribe(ResourceNotFound(), "x");
  EXPECT_EQ(e.code(), 404);
  EXPECT_EQ(e.reason(), "ResourceNotFound");
  EXPECT_EQ(e.message(), "资源不存在");
  ASSERT_NE(e.metadata(), nullptr);
  EXPECT_EQ(e.metadata()->Snapshot(), (xerrors::Metadata{{"describe", "x"}}));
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

// Derived errors share one map on purpose, and an error may be logged on one
// thread while the task that made it describes it further: readers and the
// writer must never see the map half changed.
TEST(CatalogueTest, AnErrorIsDescribedOnOneThreadWhileAnotherReadsIt) {
  const Error base = ErrorWithDescribe(ConfigStoreFailed(), "start");
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string text = base.ToString();
      const std::string describe = base.Meta("describe");
      // Either describe whole: "start" or a long run of one letter.
      ASSERT_TRUE(describe == "start" || describe.find_first_not_of(describe.front()) == std::string::npos)
          << describe;
      ASSERT_NE(text.find("describe:"), std::string::npos) << text;
      (void)base.metadata()->Snapshot();
    }
  });
  for (int i = 0; i < 20000; ++i) {
    // Values well past any short-string buffer, so each replaces the last one's storage.
    ErrorWithDescribe(base, std::string(64 + i % 64, static_cast<char>('a' + i % 26)));
    AppendMetadata(base, "key" + std::to_string(i % 500), "v");
  }
  done = true;
  reader.join();
  EXPECT_EQ(base.metadata()->Snapshot().size(), 501u);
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
