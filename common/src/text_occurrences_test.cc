/*
 * Checks the one-pass search against a plain repeated find on random texts, then the exact point
 * where the limit stops it. A four-letter alphabet and short patterns make overlaps and shared
 * prefixes frequent.
 */
#include "common/src/text_occurrences.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace cdn_common {
namespace {

std::vector<size_t> bruteForce(std::string_view text, std::string_view pattern) {
  std::vector<size_t> out;
  // Resumes one byte after each hit, not after its end, so overlaps count: "aa" in "aaa" is found
  // at 0 and 1.
  for (size_t at = text.find(pattern); at != std::string_view::npos; at = text.find(pattern, at + 1)) {
    out.push_back(at);
  }
  return out;
}

TEST(TextOccurrencesTest, FindsEveryOccurrenceOfEveryPattern) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int i = 0, n = static_cast<int>(rng() % 60); i < n; ++i) text += "ab c"[rng() % 4];
    std::set<std::string> distinct;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) {
      std::string p;
      for (int j = 0, m = 1 + static_cast<int>(rng() % 4); j < m; ++j) p += "ab c"[rng() % 4];
      // The set drops repeats, as the search requires distinct patterns; it also owns the strings
      // the views below point into.
      distinct.insert(p);
    }
    std::vector<std::string_view> patterns(distinct.begin(), distinct.end());
    std::vector<std::vector<size_t>> starts;
    ASSERT_TRUE(findAllOccurrences(text, patterns, SIZE_MAX, starts));
    for (size_t i = 0; i < patterns.size(); ++i) {
      EXPECT_EQ(starts[i], bruteForce(text, patterns[i])) << "'" << patterns[i] << "' in '" << text << "'";
    }
  }
}

TEST(TextOccurrencesTest, StopsPastTheLimit) {
  std::vector<std::vector<size_t>> starts;
  const std::string text(100, 'a');
  // "a" occurs 100 times and "aa" 99 times, 199 in all: a limit of 199 is just met, and 198 is
  // passed by the last hit.
  EXPECT_TRUE(findAllOccurrences(text, {"a", "aa"}, 199, starts));
  EXPECT_FALSE(findAllOccurrences(text, {"a", "aa"}, 198, starts));
}

}  // namespace
}  // namespace cdn_common
