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

TEST(ParseIntLiteralTest, Table) {
  struct Case {
    std::string text;
    Sign sign;
    std::optional<std::pair<bool, uint64_t>> want;  // negative, magnitude
  } cases[] = {
      {"8080", Sign::kRefused, {{false, 8080}}},
      {"0", Sign::kRefused, {{false, 0}}},
      {"0x1F", Sign::kRefused, {{false, 31}}},
      {"0X1f", Sign::kRefused, {{false, 31}}},
      {"0o17", Sign::kRefused, {{false, 15}}},
      {"017", Sign::kRefused, {{false, 15}}},
      {"0b101", Sign::kRefused, {{false, 5}}},
      {"1_000", Sign::kRefused, {{false, 1000}}},
      {"0x_ff", Sign::kRefused, {{false, 255}}},
      {"-12", Sign::kAccepted, {{true, 12}}},
      {"+0x10", Sign::kAccepted, {{false, 16}}},
      {"99999999999999999999999", Sign::kRefused, {{false, UINT64_MAX}}},
      {"", Sign::kRefused, std::nullopt},
      {"-", Sign::kAccepted, std::nullopt},
      {"-1", Sign::kRefused, std::nullopt},
      {"+1", Sign::kRefused, std::nullopt},
      {"0x", Sign::kRefused, std::nullopt},  // read as octal "x"
      {"08", Sign::kRefused, std::nullopt},
      {"0b2", Sign::kRefused, std::nullopt},
      {"12a", Sign::kRefused, std::nullopt},
      {" 1", Sign::kRefused, std::nullopt},
      {"_1", Sign::kRefused, std::nullopt},
      {"1_", Sign::kRefused, std::nullopt},
      {"1__0", Sign::kRefused, std::nullopt},
      {"-_1", Sign::kAccepted, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ParseIntLiteral(c.text, c.sign);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->negative, c.want->first) << c.text;
    EXPECT_EQ(got->magnitude, c.want->second) << c.text;
  }
}

TEST(CutForLogTest, Table) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd...(truncated, 5 bytes)"},
      // "é" is two bytes: a cut inside it moves before it.
      {"abc\xc3\xa9z", 4, "abc...(truncated, 6 bytes)"},
      {"abc\xc3\xa9z", 5, "abc\xc3\xa9...(truncated, 6 bytes)"},
      {"abcde", 0, "...(truncated, 5 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CutForLog(c.text, c.max), c.want);
  }
}

TEST(EqualFoldTest, Table) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Range", "range", true},
      {"CONTENT-TYPE", "content-type", true},
      {"Range", "Ranges", false},
      {"Range", "Rangf", false},
      // Only ASCII letters fold: "@" and "`" sit next to "A" and "a".
      {"@", "`", false},
      {"\xc3\x89", "\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

}  // namespace
}  // namespace xstrings
