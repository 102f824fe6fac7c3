#include "internal/atsop/model/model.h"

#include <gtest/gtest.h>

namespace atsop::model {
namespace {

// Every named value goes to its name and back; the tables are in value order
// starting at 1, so no value is skipped or named twice.
template <typename E, size_t N>
void ExpectRoundTrip(const NameTable<E, N>& t) {
  for (size_t i = 0; i < N; ++i) {
    const auto& [value, name] = t.entries[i];
    SCOPED_TRACE(std::string(name));
    EXPECT_EQ(static_cast<size_t>(value), i + 1);
    EXPECT_EQ(t.Name(value), name);
    EXPECT_EQ(t.Value(name), value);
    EXPECT_EQ(t.String(value), name);
  }
}

TEST(NameTableTest, NamesAndValuesGoBothWays) {
  ExpectRoundTrip(kNodeOpNames);
  ExpectRoundTrip(kSiteOpNames);
  ExpectRoundTrip(kACLKindNames);
  EXPECT_EQ(String(NodeOp::Disk), "Disk");
  EXPECT_EQ(String(SiteOp::Suffix), "Suffix");
  EXPECT_EQ(String(ACLKind::WhiteItem), "WhiteItem");
  // "All" is a name of both purge kinds, with different values.
  EXPECT_EQ(kNodeOpNames.Value("All"), NodeOp::All);
  EXPECT_EQ(kSiteOpNames.Value("All"), SiteOp::All);
  EXPECT_NE(static_cast<int>(NodeOp::All), static_cast<int>(SiteOp::All));
}

TEST(NameTableTest, UnknownValuesPrintTheirNumberAndUnknownNamesHaveNoValue) {
  struct Case {
    std::string printed, want;
  } cases[] = {
      {String(static_cast<NodeOp>(0)), "NodeOp(0)"},
      {String(static_cast<NodeOp>(4)), "NodeOp(4)"},
      {String(static_cast<SiteOp>(5)), "SiteOp(5)"},
      {String(static_cast<SiteOp>(255)), "SiteOp(255)"},
      {String(static_cast<ACLKind>(0)), "ACLKind(0)"},
      {String(static_cast<ACLKind>(3)), "ACLKind(3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.printed, c.want);
  EXPECT_FALSE(kNodeOpNames.Name(static_cast<NodeOp>(0)));
  for (const char* name : {"", "mem", "MEM", "Mem ", "File", "Blackitem", "NodeOp(1)"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(kNodeOpNames.Value(name));
    EXPECT_FALSE(kACLKindNames.Value(name));
  }
  EXPECT_FALSE(kSiteOpNames.Value("Mem"));
  EXPECT_FALSE(kSiteOpNames.Value("file"));
}

}  // namespace
}  // namespace atsop::model
