// The host base file, its rules section, the security file and the node
// file, read value by value.

#include <climits>
#include <cstdint>
#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/lua_expr.h"
#include "plugins/tavrel/config/config_test_util.h"
#include "plugins/tavrel/config/global_config.h"

namespace tavrel {
namespace {

using cdn_common::LogLevel;
using nlohmann::json;
using nlohmann::ordered_json;
using testing::ConfigTest;
using testing::nodeJson;
using testing::securityJson;
using testing::siteJson;

// Checks what the host, security and node files become once read: a test writes JSON into its
// folder, runs a GlobalConfig reader on it and compares the stored record, the result pair or the
// log lines. Most documents start from siteJson() or securityJson() with a few keys changed, so a
// failure points at those keys. A base file has to be loaded before a security file of the same
// host, which is refused otherwise. Log lines add up over the loads of a test, so a count covers
// everything since the start or the last clear().
class HostFileTest : public ConfigTest {
 protected:
  // Reads `doc` as "<host>.json"; the stored record, or the failure text.
  ParseResult loadBase(const ordered_json& doc, const std::string& host = "a.example.com") {
    dir_.write(host + ".json", doc);
    // Uses the overload without keep_security, so each base load here also resets the security
    // members.
    return config_.parseHostBaseConfigFile(dir_.folder(), host + ".json");
  }
  ParseResult loadSecurity(const ordered_json& doc, const std::string& host = "a.example.com") {
    dir_.write(host + "_sec.json", doc);
    return config_.parseHostSecurityConfigFile(dir_.folder(), host + "_sec.json");
  }
  HostConfig stored(const std::string& host = "a.example.com") {
    // Held until the returned copy is made. The copy then stays unchanged through later loads,
    // which lets a test compare old and new records.
    std::shared_lock lock(g_config_rw_mutex);
    // Throws if the host has no record, so a test that expects none has to look at hosts_ itself.
    return config_.hosts_.at(host);
  }
  static ordered_json withRules(ordered_json rules_patch) {
    ordered_json site = siteJson();
    // Replaces whole keys of the section: a patch with "PageRules" swaps that list and leaves the
    // other keys as siteJson() gives them.
    for (auto& [key, value] : rules_patch.items()) site["Rules"][key] = value;
    return site;
  }
};

// --- Base file ------------------------------------------------------------

TEST_F(HostFileTest, ValuesAreConvertedAsTheAgentMeansThem) {
  ordered_json site = siteJson();
  // The fraction is dropped before the change to milliseconds, so 2000 is expected and not 2900.
  site["origin_connect_timeout"] = 2.9;
  // Sizes are given in kilobytes, so 1, 2 and 3 have to come back as 1024, 2048 and 3072.
  site["Cache"]["max_size"] = 1;
  site["SpeedOptimization"]["Compression"]["min"] = 2;
  site["SpeedOptimization"]["Compression"]["max"] = 3;
  ASSERT_EQ(loadBase(site), ParseResult("ok", true));
  HostConfig a = stored();
  EXPECT_EQ(a.origin_connect_timeout, 2000);
  EXPECT_EQ(a.cache.max_size, 1024);
  EXPECT_EQ(a.speed_optimization.compression.min, 2048);
  EXPECT_EQ(a.speed_optimization.compression.max, 3072);

  // A boolean counts as 0 or 1 for this 32-bit value, so true means one second. The 64-bit
  // max_size refuses a boolean, as a later test shows.
  site["origin_connect_timeout"] = true;
  ASSERT_EQ(loadBase(site), ParseResult("ok", true));
  EXPECT_EQ(stored().origin_connect_timeout, 1000);
}

TEST_F(HostFileTest, IntegersOutOfRangeAreClampedAndLogged) {
  constexpr int32_t kMax32 = INT32_MAX;
  constexpr int32_t kMin32 = INT32_MIN;
  constexpr int64_t kMax64 = INT64_MAX;
  // With the node switch off the rate is stored as 0 without reading the file's value, and the
  // bandwidth case could not reach the clamp.
  config_.enable_bandwidth_limit_node = true;
  // The getter returns 64 bits so that 32-bit and 64-bit members fit in one table without
  // narrowing the value under test.
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> change;
    std::function<int64_t(const HostConfig&)> member;
    int64_t want;
  };
  const std::vector<Case> cases = {
      // x 1000 in 32 bits used to overflow (-1294967296 ms).
      {"timeout seconds", [](ordered_json& s) { s["origin_connect_timeout"] = 3000000; },
       [](const HostConfig& c) { return c.origin_connect_timeout; }, kMax32},
      {"negative timeout", [](ordered_json& s) { s["origin_connect_timeout"] = -3000000; },
       [](const HostConfig& c) { return c.origin_connect_timeout; }, kMin32},
      {"fractional timeout", [](ordered_json& s) { s["origin_connect_timeout"] = 1e12; },
       [](const HostConfig& c) { return c.origin_connect_timeout; }, kMax32},
      {"bandwidth x 8", [](ordered_json& s) { s["bandwidth_limiting"] = 300000000; },
       [](const HostConfig& c) { return c.bandwidth_limit.rate; }, kMax32},
      // Beyond 32 bits used to wrap: 2^32 + 30 was stored as 30.
      {"websocket ttl", [](ordered_json& s) { s["Websocket"]["ttl"] = 4294967326LL; },
       [](const HostConfig& c) { return c.websocket.ttl; }, kMax32},
      {"cache ttl beyond 64 bits", [](ordered_json& s) { s["Cache"]["ttl"] = 18446744073709551615ULL; },
       [](const HostConfig& c) { return c.cache.ttl; }, kMax32},
      {"max size x 1024", [](ordered_json& s) { s["Cache"]["max_size"] = 1LL << 60; },
       [](const HostConfig& c) { return c.cache.max_size; }, kMax64},
      {"compression min x 1024", [](ordered_json& s) { s["SpeedOptimization"]["Compression"]["min"] = -(1LL << 60); },
       [](const HostConfig& c) { return c.speed_optimization.compression.min; }, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the lines of the previous case, since exactly one warning is expected per load.
    logs_.clear();
    // Starts from a clean document, so the changed value is the only one out of range and the
    // count of 1 belongs to it.
    ordered_json site = siteJson();
    c.change(site);
    ASSERT_EQ(loadBase(site), ParseResult("ok", true));
    EXPECT_EQ(c.member(stored()), c.want);
    EXPECT_EQ(logs_.count(LogLevel::kWarn, "超出范围"), 1u);
  }
  // Values in range are stored as before, and say nothing.
  logs_.clear();
  // The argument is the bandwidth value in kilobytes per second: 100 x 8 gives the 800 Kbit/s
  // checked below.
  ordered_json site = siteJson(100);
  // The largest whole number of seconds that fits: 2147483000 is below INT32_MAX (2147483647),
  // while one second more would give 2147484000 and be clamped.
  site["origin_connect_timeout"] = 2147483;
  // A negative value within 32 bits is in range, so it is stored as it is and logs nothing.
  site["Websocket"]["ttl"] = -5;
  ASSERT_EQ(loadBase(site), ParseResult("ok", true));
  EXPECT_EQ(stored().origin_connect_timeout, 2147483000);
  EXPECT_EQ(stored().websocket.ttl, -5);
  EXPECT_EQ(stored().bandwidth_limit.rate, 800);
  EXPECT_EQ(logs_.count(LogLevel::kWarn, "超出范围"), 0u);
}

TEST_F(HostFileTest, WrongTypesAndMissingKeysFailTheWholeFile) {
  struct Case {
    const char* what;
    std::function<void(ordered_json&)> change;
    std::string message;
  };
  // The messages are the JSON library's own texts. 302 is a value of the wrong type and 403 a
  // missing key, and the list mixes both over several sections.
  const std::vector<Case> cases = {
      {"in_arrears as number", [](ordered_json& s) { s["in_arrears"] = 0; },
       "[json.exception.type_error.302] type must be boolean, but is number"},
      {"Rules missing", [](ordered_json& s) { s.erase("Rules"); },
       "[json.exception.out_of_range.403] key 'Rules' not found"},
      {"CustomPages missing", [](ordered_json& s) { s.erase("CustomPages"); },
       "[json.exception.out_of_range.403] key 'CustomPages' not found"},
      {"max_size as boolean", [](ordered_json& s) { s["Cache"]["max_size"] = true; },
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {"AutoMinify as number", [](ordered_json& s) { s["SpeedOptimization"]["AutoMinify"] = 1; },
       "[json.exception.type_error.302] type must be string, but is number"},
      {"content_types as string", [](ordered_json& s) { s["SpeedOptimization"]["Compression"]["content_types"] = "x"; },
       "[json.exception.type_error.302] type must be array, but is string"},
      {"page without type", [](ordered_json& s) { s["CustomPages"]["pages"] = {{{"page", "x"}}}; },
       "[json.exception.out_of_range.403] key 'type' not found"},
  };
  // A previous record stays when the new file fails.
  ASSERT_EQ(loadBase(siteJson()), ParseResult("ok", true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ordered_json site = siteJson();
    c.change(site);
    // A marker for partial updates: if anything of the failed file reached the record, the
    // time-out would read 99000 instead of the earlier 30000.
    site["origin_connect_timeout"] = 99;
    // The reader puts the file name and " parse error: " in front of the library's text, and the
    // whole string is compared.
    EXPECT_EQ(loadBase(site), ParseResult("a.example.com.json parse error: " + c.message, false));
    EXPECT_EQ(stored().origin_connect_timeout, 30000);
  }
}

TEST_F(HostFileTest, CustomPagesAlwaysHaveElevenSlotsAndTheLastOfATypeWins) {
  ASSERT_EQ(loadBase(siteJson()), ParseResult("ok", true));
  // The slots exist whatever siteJson() lists, because the vector is resized before the pages are
  // placed.
  EXPECT_EQ(stored().pages.size(), Page::kSlotCount);

  ordered_json site = siteJson();
  // "waf_block" stands here twice with another type between, so "second" has to replace "first" in
  // slot 4. "no_such_page" has no slot and must not stop the entries after it.
  site["CustomPages"]["pages"] = {{{"type", "waf_block"}, {"page", "first"}},
                                  {{"type", "no_such_page"}, {"page", "ignored"}},
                                  {{"type", "waf_block"}, {"page", "second"}},
                                  {{"type", "proxy_in_arrears"}, {"page", "pay"}}};
  ASSERT_EQ(loadBase(site), ParseResult("ok", true));
  HostConfig a = stored();
  // Stops the test on a wrong size, as the lines below index the vector by page type.
  ASSERT_EQ(a.pages.size(), Page::kSlotCount);
  EXPECT_EQ(a.pages[Page::kWafBlock].page, "second");
  EXPECT_EQ(a.pages[Page::kProxyInArrears].page, "pay");
  // Looks through all slots, including the unknown and reserved ones, since the page with the
  // unlisted type must not end up in any of them.
  for (const Page& p : a.pages) EXPECT_NE(p.page, "ignored");
}

TEST_F(HostFileTest, TextAfterTheFirstDocumentIsIgnored) {
  // The second object would be a syntax error for a parser that insists on the end of input; the
  // reader stops after the first value.
  dir_.writeText("a.example.com.json", siteJson().dump() + "\n{\"another\": 1}\n");
  EXPECT_EQ(config_.parseHostBaseConfigFile(dir_.folder(), "a.example.com.json"), ParseResult("ok", true));
}

TEST_F(HostFileTest, MissingFileFailsLikeEmptyInput) {
  // Nothing is written under this name, so the reader finds no input and the parser reports its
  // error 101.
  ParseResult r = config_.parseHostBaseConfigFile(dir_.folder(), "gone.example.com.json");
  EXPECT_FALSE(r.second);
  // rfind with position 0 tests for a prefix. The text after the error number is left open, and
  // the full message is printed on failure.
  EXPECT_EQ(r.first.rfind("gone.example.com.json parse error: [json.exception.parse_error.101]", 0), 0u) << r.first;
}

TEST_F(HostFileTest, FileNamedOnlyJsonGivesAnEmptyHostWithMiscMembersOnly) {
  ordered_json site = siteJson();
  // If the Cache reader did not return early for an empty host, this missing key would fail the
  // load.
  site.erase("Cache");  // not read for an empty host
  // An empty host makes the file name ".json", which leaves nothing once the suffix is cut.
  ASSERT_EQ(loadBase(site, ""), ParseResult("ok", true));
  HostConfig empty = stored("");
  EXPECT_EQ(empty.origin_connect_timeout, 30000);
  // The list is empty instead of holding eleven slots, because the custom pages reader returns
  // before it resizes the vector.
  EXPECT_TRUE(empty.pages.empty());
}

TEST_F(HostFileTest, SecurityMembersAreEmptyAfterABaseReloadAlone) {
  ASSERT_EQ(loadBase(siteJson()), ParseResult("ok", true));
  ordered_json sec = securityJson();
  sec["security_level"] = 3;
  ASSERT_EQ(loadSecurity(sec), ParseResult("ok", true));
  ASSERT_EQ(stored().security_level, 3);
  // The new record starts with default security members and replaces the old one whole, so the 3
  // from the security file falls back to 0.
  ASSERT_EQ(loadBase(siteJson()), ParseResult("ok", true));
  EXPECT_EQ(stored().security_level, 0);
}

// --- Rules section ---------------------------------------------------------

ordered_json pageRule(ordered_json settings) {
  // Takes the settings in any JSON form, so tests can pass null, an object, a list or a plain
  // string where a list is expected.
  return {{"enable", true}, {"url_pattern", "a.example.com/*"}, {"settings", std::move(settings)}};
}

TEST_F(HostFileTest, PageRuleSettingsFollowTheirTypes) {
  // Null and an empty object both count as no settings. In the third rule later entries of a type
  // override earlier ones, and the unknown type is skipped without failing the file.
  ordered_json rules = {{"page_rules_count", 5},
                        {"PageRules",
                         {pageRule(nullptr), pageRule(json::object()),
                          pageRule({{{"enable", false}, {"type", "always_https"}},
                                    {{"enable", true}, {"type", "always_https"}},
                                    {{"ttl", 600}, {"type", "browser_ttl"}},
                                    {{"ttl", -1}, {"type", "browser_ttl"}},
                                    {{"type", "something_new"}},
                                    {{"level", 2}, {"type", "security_level"}},
                                    {{"enable", true}, {"type", "server_side_excludes"}}})}}};
  ASSERT_EQ(loadBase(withRules(rules)), ParseResult("ok", true));
  HostConfig a = stored();
  // The file claims 5 rules but lists 3. The count is stored as written, and the list has its own
  // length.
  EXPECT_EQ(a.rules.page_rules_count, 5);
  ASSERT_EQ(a.rules.page_rules.size(), 3u);
  // The first two rules have no settings, so the flags checked here keep their default false.
  for (int i = 0; i < 2; ++i) {
    const PageRuleSettings& s = a.rules.page_rules[i].settings;
    EXPECT_FALSE(s.always_https || s.has_browser_ttl || s.has_cache_level || s.has_forwarding_url);
  }
  const PageRuleSettings& s = a.rules.page_rules[2].settings;
  EXPECT_TRUE(s.always_https);
  // The later -1 replaces 600 and also turns has_browser_ttl off, so a negative value is kept but
  // does not count as set.
  EXPECT_EQ(s.browser_ttl, -1);
  EXPECT_FALSE(s.has_browser_ttl);
  EXPECT_TRUE(s.has_security_level);
  EXPECT_EQ(s.security_level, 2);
  EXPECT_TRUE(s.server_side_excludes);
}

TEST_F(HostFileTest, BrokenRulesFailTheFileWithTheLibrarysMessage) {
  struct Case {
    const char* what;
    ordered_json rules_patch;
    std::string message;
  };
  // Each patch breaks one place in the section. In the library at() with an index works only on an
  // array, which is why a non-empty object is refused with error 304, while the empty one in the
  // test above passes.
  const std::vector<Case> cases = {
      {"forwarding without url",
       {{"PageRules", {pageRule({{{"redirect_type", 301}, {"type", "forwarding_url"}}})}}},
       "[json.exception.out_of_range.403] key 'redirect_url' not found"},
      {"page rule without url_pattern",
       {{"PageRules", {{{"enable", true}, {"settings", nullptr}}}}},
       "[json.exception.out_of_range.403] key 'url_pattern' not found"},
      {"settings as a string", {{"PageRules", {pageRule("x")}}}, "[json.exception.type_error.304] cannot use at() with string"},
      {"settings as a non-empty object",
       {{"PageRules", {pageRule({{"type", "always_https"}})}}},
       "[json.exception.type_error.304] cannot use at() with object"},
      {"setting that is not an object", {{"PageRules", {pageRule({1})}}},
       "[json.exception.type_error.304] cannot use at() with number"},
      {"header without action",
       {{"RequestHeaderRules",
         {{{"enable", true}, {"expression", ""}, {"request_headers", {{{"header", "X"}, {"value", "1"}}}}}}}},
       "[json.exception.out_of_range.403] key 'action' not found"},
      {"header rules as an object", {{"RequestHeaderRules", json::object()}},
       "[json.exception.type_error.302] type must be array, but is object"},
      {"count as null", {{"page_rules_count", nullptr}}, "[json.exception.type_error.302] type must be number, but is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No earlier record is needed: the reader fails while parsing, before it looks for one.
    EXPECT_EQ(loadBase(withRules(c.rules_patch)), ParseResult("a.example.com.json parse error: " + c.message, false));
  }
}

TEST_F(HostFileTest, ReloadReusesTheCompiledFormOfUnchangedRules) {
  ordered_json rule = {{"enable", true}, {"expression", "http.host eq \"a.example.com\""}, {"path", "/n"},
                       {"query", ""},    {"path_action", "static"},                       {"query_action", ""}};
  ASSERT_EQ(loadBase(withRules({{"UrlRewriteRules", {rule}}})), ParseResult("ok", true));
  // Holding the pointer keeps the first compiled object alive. Without it a new object could get
  // the same address, and the comparisons by address below would prove nothing.
  const CompiledExpression first = stored().rules.url_rewrite_rules[0].expr;
  ASSERT_EQ(loadBase(withRules({{"UrlRewriteRules", {rule}}})), ParseResult("ok", true));
  // Compares addresses, not texts: the same expression must give the very same compiled object
  // after the reload.
  EXPECT_EQ(stored().rules.url_rewrite_rules[0].expr.get(), first.get());
  // The expression names the record's own host, so the gate leaves the rule open.
  EXPECT_FALSE(stored().rules.url_rewrite_rules[0].gate.closed());
  rule["expression"] = "http.host eq \"b.example.com\"";
  ASSERT_EQ(loadBase(withRules({{"UrlRewriteRules", {rule}}})), ParseResult("ok", true));
  // Changed text needs a new compiled object, and the next check makes sure that it holds the new
  // text.
  EXPECT_NE(stored().rules.url_rewrite_rules[0].expr.get(), first.get());
  EXPECT_EQ(stored().rules.url_rewrite_rules[0].expr->expression(), "http.host eq \"b.example.com\"");
  // The rule's gate is read with it: a reload never leaves the old one.
  const std::vector<RuleGate::Condition> gate = {{RuleGate::Condition::Field::kHost, false, "b.example.com"}};
  EXPECT_EQ(stored().rules.url_rewrite_rules[0].gate.conditions(), gate);
  // Built for the record's own name: a.example.com never sees b.example.com.
  EXPECT_TRUE(stored().rules.url_rewrite_rules[0].gate.closed());
}

TEST_F(HostFileTest, RuleListsKeepFileOrderAndExpressionsCompileOnce) {
  ordered_json rewrite = {{"enable", true}, {"expression", "http.host eq \"a.example.com\""}, {"path", "/n"},
                          {"query", ""},    {"path_action", "static"},                         {"query_action", ""}};
  // The copy differs in path, to show the order, and in its expression, which cannot be compiled.
  ordered_json second = rewrite;
  second["path"] = "/m";
  second["expression"] = "this is not an expression (";
  ASSERT_EQ(loadBase(withRules({{"UrlRewriteRules", {rewrite, second}}})), ParseResult("ok", true));
  HostConfig a = stored();
  ASSERT_EQ(a.rules.url_rewrite_rules.size(), 2u);
  EXPECT_EQ(a.rules.url_rewrite_rules[0].path, "/n");
  EXPECT_EQ(a.rules.url_rewrite_rules[1].path, "/m");
  // A broken expression still gets an object, so code that matches rules needs no null check.
  ASSERT_NE(a.rules.url_rewrite_rules[1].expr, nullptr);
  // Kept as written; it never matches, and the load says why.
  EXPECT_EQ(a.rules.url_rewrite_rules[1].expression, "this is not an expression (");
  // Asks for at least one line and does not fix how often the error is logged.
  EXPECT_GE(logs_.count(LogLevel::kError, "[a.example.com]规则表达式无效"), 1u);
}

// --- Security file ---------------------------------------------------------

TEST_F(HostFileTest, SecurityFileForAnUnloadedHostChangesNothing) {
  // This result has no file name in front: the file parsed, but there was no record to put its
  // values in.
  EXPECT_EQ(loadSecurity(securityJson()), ParseResult("corresponding host was not found", false));
  // hosts_ is read directly here, so the test takes the shared lock that stored() would take.
  std::shared_lock lock(g_config_rw_mutex);
  EXPECT_TRUE(config_.hosts_.empty());
}

TEST_F(HostFileTest, DdosListIsTheLastListReadAndMayBeEmpty) {
  ASSERT_EQ(loadBase(siteJson()), ParseResult("ok", true));
  // Odd values on purpose: action 2.9 is cut to 2, sensitivity true counts as 1, and the fourth
  // limit is ignored because the record keeps three.
  ordered_json rule = {{"enable", true},      {"rule_id", "r"},
                       {"action", 2.9},       {"sensitivity", true},
                       {"sensitivity_limit", {10000, 5000, 3000, 1}}};
  struct Case {
    const char* what;
    ordered_json ddos;
    size_t rules;
  };
  // Lists replace each other instead of adding up: with "A" holding two rules and "L7" one, the
  // result is 1 and not 3. The order of members matters for that, and ordered_json keeps it as
  // written. The last case shows that the outer value may be an array as well.
  const std::vector<Case> cases = {
      {"L7 list", {{"L7", {rule}}}, 1},
      {"empty L7", {{"L7", json::array()}}, 0},
      {"null", nullptr, 0},
      {"empty object", json::object(), 0},
      {"two members, the later wins", {{"A", {rule, rule}}, {"L7", {rule}}}, 1},
      {"list of lists", ordered_json::array({ordered_json::array({rule, rule})}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ordered_json sec = securityJson();
    sec["DDos"] = c.ddos;
    ASSERT_EQ(loadSecurity(sec), ParseResult("ok", true));
    HostConfig a = stored();
    // Has to stop the test on a wrong count, since the checks below read element 0.
    ASSERT_EQ(a.ddos_rules.size(), c.rules);
    if (c.rules > 0) {
      EXPECT_EQ(a.ddos_rules[0].action, 2);
      EXPECT_EQ(a.ddos_rules[0].sensitivity, 1);
      EXPECT_EQ(a.ddos_rules[0].sensitivity_limit[2], 3000);
    }
  }
}

TEST_F(HostFileTest, BrokenSecurityFilesKeepTheCurrentSecuritySettings) {
  ASSERT_EQ(loadBase(siteJson()), ParseResult("ok", true));
  ordered_json good = securityJson();
  // The value to look for after each failed load: while it reads 2, the last good file is still in
  // force.
  good["security_level"] = 2;
  ASSERT_EQ(loadSecurity(good), ParseResult("ok", true));

  ordered_json short_limits = securityJson();
  // Two limits where three are read, so the access to index 2 throws and fails the whole file.
  short_limits["DDos"]["L7"] = {{{"enable", true}, {"rule_id", "r"}, {"action", 1}, {"sensitivity", 0},
                                 {"sensitivity_limit", {1, 2}}}};
  ordered_json no_action = securityJson();
  // Everything but "action" is present, so the error can come only from that key.
  no_action["ManagedRules"] = {{{"enable", true}, {"status", true}, {"rule_id", "m"}}};
  ordered_json scalar_ddos = securityJson();
  // A plain string is neither a list nor an object of lists, unlike null, which the test above
  // accepts as no rules.
  scalar_ddos["DDos"] = "L7";
  struct Case {
    const char* what;
    ordered_json doc;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"two sensitivity limits", short_limits, "[json.exception.out_of_range.401] array index 2 is out of range"},
      {"managed rule without action", no_action, "[json.exception.out_of_range.403] key 'action' not found"},
      {"DDos as a string", scalar_ddos, "[json.exception.type_error.302] type must be array, but is string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(loadSecurity(c.doc), ParseResult("a.example.com_sec.json parse error: " + c.message, false));
    // A failed load changes no security member, even if its other values could be read.
    EXPECT_EQ(stored().security_level, 2);
  }
  // The log is not cleared in this test, so three failing files must give exactly three error
  // lines.
  EXPECT_EQ(logs_.count(LogLevel::kError, "安全配置文件更新出错，file: a.example.com"), 3u);
}

TEST_F(HostFileTest, InvalidRefererHostsAreDroppedOneByOne) {
  ASSERT_EQ(loadBase(siteJson()), ParseResult("ok", true));
  // `kept` is compared with its order. A dropped entry is replaced by the last one of the list:
  // without "bad", the list "bad", "b", "c" becomes "c", "b".
  struct Case {
    std::vector<std::string> list;
    std::vector<std::string> kept;
  };
  // The two long names lie on either side of the length limit: 257 characters are dropped although
  // no label exceeds 63, while 60 + 60 + 60 plus dots and "example.com", 194 in all, is kept. A
  // leading "*." and a final dot are accepted, and a name without a dot is not.
  const std::vector<Case> cases = {
      {{"a.example.com", "bad host.example.com", "c.example.com"}, {"a.example.com", "c.example.com"}},
      {{"bad", "b.example.com", "c.example.com"}, {"c.example.com", "b.example.com"}},
      {{"*.example.com", "localhost", "x.example.com."}, {"*.example.com", "x.example.com."}},
      {{std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd') +
        ".co"},
       {}},  // 257 characters of valid labels
      {{std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + ".example.com"},
       {std::string(60, 'a') + "." + std::string(60, 'b') + "." + std::string(60, 'c') + ".example.com"}},
  };
  for (const Case& c : cases) {
    ordered_json sec = securityJson();
    // Both lists get the same input, so the allow and block sides are held to the same rules.
    sec["RefererACL"]["AllowList"] = c.list;
    sec["RefererACL"]["BlockList"] = c.list;
    ASSERT_EQ(loadSecurity(sec), ParseResult("ok", true));
    HostConfig a = stored();
    EXPECT_EQ(a.referer_allow_list, c.kept);
    EXPECT_EQ(a.referer_block_list, c.kept);
  }
  // The counts run over all cases, as the log is not cleared; each of these names stands in one
  // case only, so it is reported once per list.
  EXPECT_EQ(logs_.count(LogLevel::kError, "错误的白名单域名配置：host=a.example.com, referer=bad host.example.com"), 1u);
  EXPECT_EQ(logs_.count(LogLevel::kError, "错误的黑名单域名配置：host=a.example.com, referer=localhost"), 1u);
  // The first three cases keep two names in each list; the other two keep none and one, and their
  // lines read differently.
  EXPECT_EQ(logs_.count(LogLevel::kNote, "成功解析白名单规则2条、黑名单规则2条"), 3u);
}

// --- Node file -------------------------------------------------------------

TEST_F(HostFileTest, NodeFileAcceptsOnlyBooleansAndAListOfRules) {
  ordered_json node = nodeJson(true, true);
  // A key the reader does not know must not fail the file.
  node["extra"] = "ignored";
  node["WafNodeRules"] = {{{"enable", true}, {"rule_id", "n"}, {"expression", "http.host eq \"x.example.com\""},
                           {"action", 1}}};
  dir_.write("node.json", node);
  // Takes one full path, unlike the host readers, which get folder and file name apart.
  ASSERT_EQ(config_.parseNodeFileConfig(dir_.folder() + "node.json", false), ParseResult("ok", true));
  EXPECT_EQ(config_.waf_node_rules_.size(), 1u);

  // An empty list is a valid value and clears the rule loaded just before, instead of leaving it
  // in place.
  node["WafNodeRules"] = json::array();
  dir_.write("node.json", node);
  ASSERT_EQ(config_.parseNodeFileConfig(dir_.folder() + "node.json", false), ParseResult("ok", true));
  EXPECT_TRUE(config_.waf_node_rules_.empty());
  EXPECT_TRUE(config_.enable_guard_node);

  // The rule lacks its expression, which is required even though an invalid one would be accepted
  // in a host's rewrite rule.
  node["WafNodeRules"] = {{{"enable", true}, {"rule_id", "n"}, {"action", 1}}};
  dir_.write("node.json", node);
  // The message starts with the bare file name, although the reader was given the path with its
  // folder.
  EXPECT_EQ(config_.parseNodeFileConfig(dir_.folder() + "node.json", false),
            ParseResult("node.json parse error: [json.exception.out_of_range.403] key 'expression' not found", false));
}

}  // namespace
}  // namespace tavrel
