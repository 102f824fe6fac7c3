#include "plugins/tavrel/page_rules.h"

#include <gtest/gtest.h>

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

TEST(PageRulesTest, ResultIsAPrivateCopy) {
  std::vector<PageRule> rules = {rule("*", true, 2)};
  auto settings = matchPageRules(rules, "a.example", "x");
  rules[0].settings.cache_level = 7;
  EXPECT_EQ(settings->cache_level, 2);
}

}  // namespace
}  // namespace tavrel
