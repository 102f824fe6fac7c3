/*
 * Checks the conversion of a site into the plug-in record through the JSON document the plug-in
 * gets. The sites are written as protobuf JSON, parsed by FromJson, converted and rendered by
 * Document, and compared as JSON values, so key order and spacing do not matter. Refusals are
 * checked on the returned error instead, since no document exists then.
 */
#include "internal/atscfggen/gen/exact/site_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "internal/global/errors.h"
#include "internal/mapper/plugin_files.h"

namespace atscfggen::exact {
namespace {

using corvane::v1::Site;

// Protobuf's JSON form takes enumerations by name or by number, which lets the tests below pass
// numbers the schema does not declare. A parse failure is reported together with the text, and the
// test goes on with what was parsed.
Site FromJson(const std::string& json) {
  Site s;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &s).ok()) << json;
  return s;
}

// Covers the converter and the renderer together. A refused site is recorded as a failure and an
// empty record is rendered in its place, because the value of a failed result must not be read.
nlohmann::json Document(const Site& site) {
  auto r = MakeExtraProtoConfig(site);
  EXPECT_TRUE(r.ok()) << r.error().ToString();
  return nlohmann::json::parse(mapper::HostJsonFile(r.ok() ? *r : model::ExtraSiteConfig()));
}

// With only a domain set, the optional sections are skipped. The lists must still come out as
// empty arrays and not as null.
TEST(MakeExtraProtoConfigTest, ABareSiteIsTheDefaultDocument) {
  auto doc = Document(FromJson(R"({"domain": "a.example"})"));
  EXPECT_EQ(doc["origin_connect_timeout"], 30);
  EXPECT_EQ(doc["Rules"]["PageRules"], nlohmann::json::array());
  EXPECT_EQ(doc["SpeedOptimization"]["Compression"]["content_types"], nlohmann::json::array());
  // The converter writes the websocket record even when the site has none.
  EXPECT_EQ(doc["Websocket"], nlohmann::json({{"enable", false}, {"ttl", 0}}));
  model::ExtraSiteConfig defaults;
  SetDefault(&defaults);
  // SetDefault alone leaves the websocket record out, which is where its result differs from that
  // of a bare site. Its rendering must equal the default document plus a final newline.
  EXPECT_FALSE(defaults.has_websocket());
  EXPECT_EQ(mapper::HostJsonFile(defaults), mapper::DefaultSiteJsonFile() + "\n");
}

// One site with many sections filled, followed by small sites for the branches that the first one
// cannot reach.
TEST(MakeExtraProtoConfigTest, Mapping) {
  auto doc = Document(FromJson(R"({
    "cacheConfig": {"cacheLevel": "CacheLevelStandard", "cacheInMinutes": 5, "refresh": 600, "alwaysOnline": true,
                    "followOrigin": true, "bandwidthLimiting": 100},
    "optimizeSpeedConfig": {"cssAutoMinify": true, "htmlAutoMinify": true, "enableGzip": true, "preReadUrl": true},
    "networkConfig": {"trueClientIpMode": "TrueClientIP_ModeFixedFiled", "trueClientIpValue": "X-Real-IP"},
    "websocket": {"enable": true, "ttl": 30},
    "managedRule": {"removeXPoweredByHeader": true},
    "inArrears": true
  })"));
  // 5 minutes times 60.
  EXPECT_EQ(doc["Cache"]["browser_ttl"], 300);
  EXPECT_EQ(doc["Cache"]["ttl"], 600);
  // The enumeration name in the input stands for number 3, and the site-wide level is written
  // without the shift that page rules get.
  EXPECT_EQ(doc["Cache"]["level"], 3);
  EXPECT_EQ(doc["Cache"]["always_online"], true);
  EXPECT_EQ(doc["bandwidth_limiting"], 100);
  EXPECT_EQ(doc["in_arrears"], true);
  // jsAutoMinify is not given, so its word and its colon are both missing.
  EXPECT_EQ(doc["SpeedOptimization"]["AutoMinify"], "css:html");
  EXPECT_EQ(doc["SpeedOptimization"]["prefetch"], true);
  EXPECT_EQ(doc["SpeedOptimization"]["Compression"]["enable"], true);
  EXPECT_EQ(doc["Network"]["enable_redirect"], true);
  EXPECT_EQ(doc["Network"]["TrueClientIpHeader"], nlohmann::json({{"enable", true}, {"value", "X-Real-IP"}}));
  EXPECT_EQ(doc["Websocket"]["ttl"], 30);
  EXPECT_EQ(doc["Rules"]["remove_x_powered_by"], true);
  EXPECT_EQ(doc["Rules"]["add_security_headers"], false);
  // followHead picks the other side of the oneof that holds cacheInMinutes, so no browser lifetime
  // is computed and 0 is written.
  EXPECT_EQ(Document(FromJson(R"({"cacheConfig": {"cacheLevel": 1, "followHead": true}})"))["Cache"]["browser_ttl"], 0);
  auto disabled = Document(FromJson(R"({"networkConfig": {"trueClientIpMode": "TrueClientIP_ModeDisable"}})"));
  EXPECT_EQ(disabled["Network"]["TrueClientIpHeader"], nlohmann::json({{"enable", false}, {"value", ""}}));
  // The modes are given by number, which ties the API's numbers 1 to 3 to their markers. The fixed
  // and the disabled mode are covered above.
  for (auto [mode, value] : {std::pair{1, "$standard_x_forwarded_for"}, {2, "$random_x_forwarded_for"},
                            {3, "$transparent_x_forwarded_for"}}) {
    auto d = Document(FromJson(R"({"networkConfig": {"trueClientIpMode": )" + std::to_string(mode) + "}}"));
    EXPECT_EQ(d["Network"]["TrueClientIpHeader"]["value"], value);
  }
}

// The rules are given in the order 2, 1 and must come out as 1, 2. The disabled one stays in the
// list with enable false, unlike a disabled transform rule.
TEST(MakeExtraProtoConfigTest, PageRulesInPropertyOrder) {
  auto doc = Document(FromJson(R"({"pageRuleConfig": {"data": [
    {"property": 2, "url": "a.example/b/*", "isEnabled": false, "options": [{"edgeCacheTtl": "60"}]},
    {"property": 1, "url": "a.example/a/*", "isEnabled": true, "options": [
      {"autoMinify": {"js": true, "css": true}}, {"cacheLevel": "CacheLevelSkip"}, {"securityLevel": 5},
      {"forwardingUrl": {"statusCode": 301, "destinationUrl": "https://b.example/"}}, {"browserTtl": "120"},
      {"ipGeolocationHeader": true}, {"serverSideExclude": true}, {"trueClientIp": true},
      {"autoHttpsRewrite": true}, {"alwaysHttps": false}, {}, {"edgeCacheTtl": "60"}]}
  ]}})"));
  const auto& rules = doc["Rules"]["PageRules"];
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(doc["Rules"]["page_rules_count"], 2);
  EXPECT_EQ(rules[0]["url_pattern"], "a.example/a/*");
  EXPECT_EQ(rules[1]["enable"], false);
  EXPECT_TRUE(rules[1]["settings"].is_null());  // its only option is a cache.config rule
  const auto& s = rules[0]["settings"];
  // Twelve options go in. The empty one and edgeCacheTtl produce no type and are dropped, which
  // leaves ten in their given order.
  ASSERT_EQ(s.size(), 10u);
  // Comparing whole objects also proves that no other key is written for this setting.
  EXPECT_EQ(s[0], nlohmann::json({{"suffix", "js:css"}, {"type", "auto_minify"}}));
  // CacheLevelSkip has the API number 1 and is written as 0; the security level 5 in the next
  // check becomes 4.
  EXPECT_EQ(s[1], nlohmann::json({{"level", 0}, {"type", "cache_level"}}));
  EXPECT_EQ(s[2], nlohmann::json({{"level", 4}, {"type", "security_level"}}));
  EXPECT_EQ(s[3], nlohmann::json({{"redirect_type", 301}, {"redirect_url", "https://b.example/"}, {"type", "forwarding_url"}}));
  EXPECT_EQ(s[4], nlohmann::json({{"ttl", 120}, {"type", "browser_ttl"}}));
  EXPECT_EQ(s[5]["type"], "ip_country_header");
  EXPECT_EQ(s[6]["type"], "server_side_excludes");
  EXPECT_EQ(s[7]["type"], "true_client_ip_header");
  EXPECT_EQ(s[8]["type"], "auto_https_rewrites");
  // A false switch is still a setting, since only a missing type drops it.
  EXPECT_EQ(s[9], nlohmann::json({{"enable", false}, {"type", "always_https"}}));
}

// The URL rules come in as 2, 1 and a disabled 0; the result must hold the rule of property 1
// first and not count the disabled one.
TEST(MakeExtraProtoConfigTest, TransformRulesAndPages) {
  // The raw string needs its own delimiter because the concat expression contains a closing
  // parenthesis followed by a quote, which would end a plain one.
  auto doc = Document(FromJson(R"json({
    "transformRuleConfig": {
      "urlRewrites": [
        {"property": 2, "matchRule": "b", "isEnabled": true,
         "rewrites": {"pathRewrite": {"rewrite": {"dynamic": "concat(\"/x\", http.request.uri.path)"}},
                      "queryRewrite": {"reserved": true}}},
        {"property": 1, "matchRule": "a", "isEnabled": true, "rewrites": {"pathRewrite": {"rewrite": {"static": "/s"}}}},
        {"property": 0, "matchRule": "off", "isEnabled": false}],
      "requestRewrites": [{"matchRule": "r", "isEnabled": true, "rewrites": [
        {"setStatic": {"name": "X-A", "value": "1"}}, {"remove": {"name": "X-B"}}, {}]}],
      "responseRewrites": [{"matchRule": "p", "isEnabled": true, "rewrites": [{"setDynamic": {"name": "X-C", "value": "ip.src"}}]}]
    },
    "errPageConfig": {"rejectWaf": "<h1>blocked</h1>"}
  })json"));
  const auto& rules = doc["Rules"];
  EXPECT_EQ(rules["url_rewrite_rules_count"], 2);
  EXPECT_EQ(rules["UrlRewriteRules"][0]["expression"], "a");
  EXPECT_EQ(rules["UrlRewriteRules"][0]["path"], "/s");
  EXPECT_EQ(rules["UrlRewriteRules"][0]["path_action"], "static");
  // Rule "a" has no query rewrite at all, while rule "b" has one with only the reserved choice;
  // both give empty strings.
  EXPECT_EQ(rules["UrlRewriteRules"][0]["query_action"], "");
  EXPECT_EQ(rules["UrlRewriteRules"][1]["path_action"], "dynamic");
  EXPECT_EQ(rules["UrlRewriteRules"][1]["query"], "");
  EXPECT_EQ(rules["request_headers_count"], 1);
  const auto& headers = rules["RequestHeaderRules"][0]["request_headers"];
  // The third header rule is empty and still takes a place in the list.
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0], nlohmann::json({{"header", "X-A"}, {"value", "1"}, {"action", "static"}}));
  EXPECT_EQ(headers[1]["action"], "remove");
  EXPECT_EQ(headers[2], nlohmann::json({{"header", ""}, {"value", ""}, {"action", ""}}));
  EXPECT_EQ(rules["ResponseHeaderRules"][0]["response_headers"][0]["action"], "dynamic");
  const auto& pages = doc["CustomPages"]["pages"];
  // Only one page text is given, yet the nine types are listed, the rest with empty text.
  ASSERT_EQ(pages.size(), 9u);
  EXPECT_EQ(pages[1], nlohmann::json({{"type", "waf_block"}, {"page", "<h1>blocked</h1>"}}));
  EXPECT_EQ(pages[8]["type"], "proxy_in_arrears");
  EXPECT_EQ(pages[8]["page"], "");
}

// Covers both ways out of the range for the cache level and the client-address mode: unset,
// reported by the name of the zero value, and too large, reported as digits. The two page-rule
// levels are tested at one end each.
TEST(MakeExtraProtoConfigTest, Refusals) {
  struct Case {
    const char* site;
    const char* describe;
    const char* key;
    const char* value;
  };
  // An empty section is not the same as an absent one: it is present, so its enumeration is
  // checked with the value 0.
  const Case cases[] = {
      {R"({"cacheConfig": {}})", "无效的缓存等级", "level", "_CacheLevel"},
      {R"({"cacheConfig": {"cacheLevel": 7}})", "无效的缓存等级", "level", "7"},
      {R"({"networkConfig": {}})", "网络配置，trueclientip错误", "mode", "_TrueClientIP_Mode"},
      {R"({"networkConfig": {"trueClientIpMode": 6}})", "网络配置，trueclientip错误", "mode", "6"},
      {R"({"pageRuleConfig": {"data": [{"options": [{"securityLevel": 0}]}]}})", "页面配置安全等级无效", "level",
       "_SecurityLevel"},
      {R"({"pageRuleConfig": {"data": [{"options": [{"cacheLevel": 6}]}]}})", "无效的页面缓存等级配置", "cache_level",
       "6"},
  };
  for (const auto& c : cases) {
    auto r = MakeExtraProtoConfig(FromJson(c.site));
    // Stops the test here, because the lines below read the error of a result that has to have
    // failed.
    ASSERT_FALSE(r.ok()) << c.site;
    EXPECT_TRUE(r.error().Is(global::ConfigSiteIllegal()));
    EXPECT_EQ(r.error().Meta("describe"), c.describe);
    EXPECT_EQ(r.error().Meta(c.key), c.value) << c.site;
  }
}

}  // namespace
}  // namespace atscfggen::exact
