#include "pkg/xstrings/xstrings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace xstrings {
namespace {

using ::testing::ElementsAreArray;

TEST(SplitSpaceNTest, Table) {
  struct Case {
    std::string text;
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {" a  b\tc ", -1, {"a", "b", "c"}},
      {"", -1, {""}},
      {" \t\r\n\f ", -1, {""}},
      {"abc", -1, {"abc"}},
      {"a\r\nb\fc", -1, {"a", "b", "c"}},
      {"a b  c d", 2, {"a", "b  c d"}},
      {"a b c", 3, {"a", "b", "c"}},
      {"a b c", 5, {"a", "b", "c"}},
      {"  a b  ", 1, {"a b"}},
      {"a b", 0, {}},
      {"\va\vb\v", -1, {"a\vb"}},  // vertical tab is trimmed, not a separator
      {"/opt/ats/bin/trafficserver start", -1, {"/opt/ats/bin/trafficserver", "start"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(SplitSpaceN(c.text, c.n), ElementsAreArray(c.want)) << "'" << c.text << "' n=" << c.n;
  }
}

}  // namespace
}  // namespace xstrings
