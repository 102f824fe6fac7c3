/*
 * Checks the conversion of page-rule settings with inputs that have every field filled in, so a
 * key leaking in from another type shows up. One test goes through the types one by one, the other
 * covers an empty list and the order of a mixed one.
 */
#include "internal/atscfggen/mapperext/mapperext.h"

#include <gtest/gtest.h>

namespace {

namespace model = corvane::atscfggen::model::v1;
using Settings = model::ExtraSiteConfig::Rule::PageRule::Settings;
using google::protobuf::RepeatedPtrField;

// Every field set, so the map shows which ones the type selects.
Settings Full(const std::string& type) {
  Settings s;
  s.set_type(type);
  s.set_enable(true);
  s.set_suffix("js:css");
  s.set_redirect_type(301);
  s.set_redirect_url("https://x.example/");
  // 2^35 is 34359738368, beyond 32 bits, so a narrowing step anywhere on the way to the map would
  // change the value and fail the browser_ttl case.
  s.set_ttl(int64_t{1} << 35);
  s.set_level(3);
  return s;
}

TEST(PageRuleSettingsToMaps, KeysByType) {
  struct Case {
    std::string type;
    model::SettingsMap want;
  };
  // The last two rows expect "type" alone: "Always_https" differs from a known type only in case,
  // and "edge_cache_ttl" matches no branch.
  const std::vector<Case> cases = {
      {"auto_minify", {{"type", "auto_minify"}, {"suffix", "js:css"}}},
      {"browser_ttl", {{"type", "browser_ttl"}, {"ttl", int64_t{1} << 35}}},
      {"cache_level", {{"type", "cache_level"}, {"level", int64_t{3}}}},
      {"security_level", {{"type", "security_level"}, {"level", int64_t{3}}}},
      {"forwarding_url",
       {{"type", "forwarding_url"}, {"redirect_type", int64_t{301}}, {"redirect_url", "https://x.example/"}}},
      {"always_https", {{"type", "always_https"}, {"enable", true}}},
      {"disable_perf", {{"type", "disable_perf"}, {"enable", true}}},
      {"disable_security", {{"type", "disable_security"}, {"enable", true}}},
      {"ip_country_header", {{"type", "ip_country_header"}, {"enable", true}}},
      {"auto_https_rewrites", {{"type", "auto_https_rewrites"}, {"enable", true}}},
      {"origin_cache_control", {{"type", "origin_cache_control"}, {"enable", true}}},
      {"server_side_excludes", {{"type", "server_side_excludes"}, {"enable", true}}},
      {"true_client_ip_header", {{"type", "true_client_ip_header"}, {"enable", true}}},
      {"Always_https", {{"type", "Always_https"}}},
      {"edge_cache_ttl", {{"type", "edge_cache_ttl"}}},
  };
  for (const auto& c : cases) {
    RepeatedPtrField<Settings> list;
    *list.Add() = Full(c.type);
    auto maps = mapperext::ExtraSiteConfigRulePageRuleSettingsToMaps(list);
    // ASSERT rather than EXPECT, because the lines below dereference the optional and take its
    // first element.
    ASSERT_TRUE(maps.has_value()) << c.type;
    ASSERT_EQ(maps->size(), 1u);
    // Comparing whole maps catches surplus keys as well as missing ones.
    EXPECT_EQ(maps->front(), c.want) << c.type;
  }
}

TEST(PageRuleSettingsToMaps, KeepsListOrderAndEmptyGivesNothing) {
  RepeatedPtrField<Settings> list;
  EXPECT_FALSE(mapperext::ExtraSiteConfigRulePageRuleSettingsToMaps(list).has_value());

  *list.Add() = Full("forwarding_url");
  *list.Add() = Full("always_https");
  *list.Add() = Full("something_else");
  auto maps = mapperext::ExtraSiteConfigRulePageRuleSettingsToMaps(list);
  ASSERT_TRUE(maps.has_value());
  ASSERT_EQ(maps->size(), 3u);
  // at() throws on a missing key and std::get on a different alternative, so these lines check the
  // stored type too.
  EXPECT_EQ(std::get<std::string>(maps->at(0).at("type")), "forwarding_url");
  EXPECT_EQ(std::get<int64_t>(maps->at(0).at("redirect_type")), 301);
  EXPECT_EQ(std::get<bool>(maps->at(1).at("enable")), true);
  EXPECT_EQ(maps->at(2).size(), 1u);
}

}  // namespace
