#include "plugins/tavrel/page_rules.h"

#include <gtest/gtest.h>

#include "common/src/glob.h"

namespace tavrel {
namespace {

PageRule rule(std::string pattern, bool enable, int32_t cache_level) {
  PageRule r;
  r.enable = enable;
  r.url_pattern = std::move(pattern);
  r.settings.has_cache_level = true;
  r.settings.cache_level = cache_level;
  return r;
}

TEST(PageRulesTest, FirstEnabledMatchingRuleWins) {
  const std::vector<PageRule> rules = {rule("*/off/*", false, 9), rule("shop.example/*", true, 1),
                                       rule("*", true, 2), rule("Shop.Example/IMG/*", true, 3)};
  struct Case {
    const char* host;
    const char* path;
    int32_t level;  // -1: no match
  } cases[] = {
      {"shop.example", "cart", 1},         // first enabled match; the later "*" is never consulted
      {"other.example", "off/x", 2},       // disabled rule skipped, next match wins
      {"shop.example", "", 1},             // root: subject "shop.example/"
      {"other.example", "a", 2},
  };
  for (const Case& c : cases) {
    auto settings = matchPageRules(rules, c.host, c.path);
    ASSERT_NE(settings, nullptr) << c.host << "/" << c.path;
    EXPECT_EQ(settings->cache_level, c.level) << c.host << "/" << c.path;
  }
}

TEST(PageRulesTest, PatternFoldsCaseAndNeverSeesSchemeOrQuery) {
  const std::vector<PageRule> rules = {rule("Shop.Example/IMG/*", true, 3)};
  EXPECT_NE(matchPageRules(rules, "shop.example", "img/a.png"), nullptr);
  EXPECT_EQ(matchPageRules({rule("http://shop.example/*", true, 3)}, "shop.example", "a"), nullptr);
  EXPECT_NE(matchPageRules({rule("shop.example/a", true, 3)}, "shop.example", "a"), nullptr);
  EXPECT_EQ(matchPageRules({}, "shop.example", "a"), nullptr);
}

// The loader stores each pattern's plain leading bytes so that most rules
// are rejected before the full match; the answer must not change.
TEST(PageRulesTest, StoredLiteralPrefixKeepsEveryAnswer) {
  struct Case {
    const char* pattern;
    const char* host;
    const char* path;
    bool match;
  } cases[] = {
      {"shop.example/img/*", "shop.example", "img/a.png", true},
      {"Shop.Example/IMG/*", "shop.example", "img/a.png", true},    // prefix folds case
      {"shop.example/img/*", "shop.example", "im", false},          // subject shorter than the prefix
      {"shop.example/img/*", "shop.examplex", "img/a", false},      // host longer than the prefix part
      {"shop.ex*", "shop.example", "a", true},                      // prefix ends inside the host
      {"shop.example/*", "shop.example", "", true},                 // prefix ends at the separator
      {"shop.examplez/*", "shop.example", "z/a", false},            // separator is not a host byte
      {"shop.example/a", "shop.example", "a", true},                // no wildcard at all
      {"shop.example/a", "shop.example", "ab", false},
      {"?hop.example/*", "shop.example", "a", true},                // wildcard first: nothing to check
      {"[st]hop.example/*", "thop.example", "a", true},
      {"shop.example/\\*", "shop.example", "*", true},            // escape ends the prefix
      {"shop.example/\\*", "shop.example", "x", false},
      {"", "shop.example", "a", false},
  };
  for (const Case& c : cases) {
    PageRule stored = rule(c.pattern, true, 1);
    stored.literal_prefix = cdn_common::globLiteralPrefixLength(c.pattern);
    EXPECT_EQ(matchPageRules({stored}, c.host, c.path) != nullptr, c.match) << c.pattern << " " << c.host << "/" << c.path;
    EXPECT_EQ(matchPageRules({rule(c.pattern, true, 1)}, c.host, c.path) != nullptr, c.match) << c.pattern;
  }
}

TEST(PageRulesTest, ResultIsAPrivateCopy) {
  std::vector<PageRule> rules = {rule("*", true, 2)};
  auto settings = matchPageRules(rules, "a.example", "x");
  rules[0].settings.cache_level = 7;
  EXPECT_EQ(settings->cache_level, 2);
}

}  // namespace
}  // namespace tavrel
