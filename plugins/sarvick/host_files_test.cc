/*
 * Feeds hand-built JSON documents to the readers of the host's files and checks what reaches
 * HostConfig or TrafficStatisticsConfig, which entries are refused and which faults throw. The
 * base-file tests start from baseDoc(), usually change a key or a list, and hand the document to
 * loadBase(), which runs the readers one after another on a new HostConfig. The access file and
 * the traffic statistics text go straight to their own readers. Tests that check ERROR lines
 * create a LogRecorder before the first parse.
 */
#include "plugins/sarvick/host_files.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/plugin_log.h"
#include "common/src/traffic/capture_fakes_testing.h"

namespace sarvick {
namespace {

using nlohmann::json;

// A base document that the readers called by loadBase() accept, with its lists empty, so that a
// test finds only the entries it put in itself. AllowEmpty is absent, which is valid only while
// enable_anti_stealing_link is false: a test that turns the switch on must add the key or expect a
// throw.
json baseDoc() {
  return json::parse(R"({
    "enable_access_control": false, "enable_anti_stealing_link": false,
    "enable_custom_origin_request_header": true, "enable_custom_response_header": true,
    "enable_compress_content": true, "enable_remove_url_arguments": false,
    "enable_custom_error_page": true, "enable_redirect": false,
    "cache_enable_threshold": 3, "origin_connect_timeout": 5,
    "RefererACL": {"AllowList": [], "BlockList": []},
    "RequestHeaders": [], "ResponseHeaders": [], "ErrorPages": [], "Compress": []})");
}

// Runs the base file's readers on one new host and lets their exceptions through, which
// StructuralFaultsThrow depends on. The host name is set before the first reader because the ERROR
// lines for refused entries carry it, as RefererPatterns checks.
HostConfig loadBase(const json& doc) {
  HostConfig host;
  host.host = "site-a.test";
  parseMiscRules(doc, host);
  parseAntiStealingLinkRules(doc, host);
  parseRequestHeaderRules(doc, host);
  parseResponseHeaderRules(doc, host);
  parseErrorPageRules(doc, host);
  parseCompressRules(doc, host);
  return host;
}

TEST(HostFiles, MiscValuesAndTimeoutInMilliseconds) {
  const HostConfig host = loadBase(baseDoc());
  EXPECT_EQ(host.origin_connect_timeout, 5000u);
  EXPECT_EQ(host.cache_enable_threshold, 3u);
  EXPECT_TRUE(host.enable_compress_content);
  // AllowEmpty is read only with anti-hotlinking on.
  EXPECT_FALSE(host.referer_allow_empty);
}

// Both numbers are signed in the file: 0 or less keeps the proxy's own
// time-out and means no threshold; a time-out beyond what the proxy takes
// (an int of milliseconds) is capped instead of wrapping.
TEST(HostFiles, TimeoutAndThresholdAreReadSigned) {
  constexpr uint32_t kMaxMs = 2147483647;
  // One value is written to both keys, so a row gives the outcome of the same input twice: as a
  // time-out, read in seconds and kept in milliseconds, and as a plain count.
  struct Case {
    json value;
    uint32_t timeout_ms;
    uint32_t threshold;
  };
  // The rows sit on the edges of the conversion. 2147483 s is 2147483000 ms and still fits below
  // kMaxMs, while 2147484 s is 2147484000 ms and is capped. 4294968 s is 4294968000 ms, which
  // 32-bit arithmetic would wrap to 704. -4294967296 and 4294967296 both have 32 zero low bits, so
  // cutting them to 32 bits before the range check would turn the large one into 0. Fractions are
  // dropped (2.9 gives 2, -0.5 gives 0), and 1e300, beyond any integer type, ends at both upper
  // limits.
  const std::vector<Case> cases = {
      {-1, 0, 0},
      {0, 0, 0},
      {1, 1000, 1},
      {2147483, 2147483000u, 2147483},
      {2147484, kMaxMs, 2147484},
      {4294968, kMaxMs, 4294968},
      {-4294967296LL, 0, 0},
      {4294967296ULL, kMaxMs, 4294967295u},
      {18446744073709551615ULL, kMaxMs, 4294967295u},
      {2.9, 2000, 2},
      {-0.5, 0, 0},
      {1e300, kMaxMs, 4294967295u},
  };
  for (const auto& c : cases) {
    json doc = baseDoc();
    doc["origin_connect_timeout"] = c.value;
    doc["cache_enable_threshold"] = c.value;
    const HostConfig host = loadBase(doc);
    EXPECT_EQ(host.origin_connect_timeout, c.timeout_ms) << c.value.dump();
    EXPECT_EQ(host.cache_enable_threshold, c.threshold) << c.value.dump();
  }
}

TEST(HostFiles, StructuralFaultsThrow) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
  };
  // Each edit damages a document that loads without it, so the throw comes from that edit alone.
  // The AllowEmpty case only turns the switch on, since baseDoc() never has the key. The time-out
  // cases show that neither a numeric string nor an explicit null counts as a number.
  const std::vector<Case> cases = {
      {"missing switch", [](json& d) { d.erase("enable_redirect"); }},
      {"switch of wrong type", [](json& d) { d["enable_redirect"] = "yes"; }},
      {"missing RefererACL", [](json& d) { d.erase("RefererACL"); }},
      {"AllowEmpty missing with anti-hotlinking on", [](json& d) { d["enable_anti_stealing_link"] = true; }},
      {"header rule without action", [](json& d) { d["RequestHeaders"] = json::parse(R"([{"header":"a","value":"b"}])"); }},
      {"Compress not an array of objects", [](json& d) { d["Compress"] = json::parse("[1]"); }},
      {"threshold a string", [](json& d) { d["cache_enable_threshold"] = "3"; }},
      {"time-out a string", [](json& d) { d["origin_connect_timeout"] = "10"; }},
      {"time-out null", [](json& d) { d["origin_connect_timeout"] = nullptr; }},
  };
  for (const auto& c : cases) {
    json doc = baseDoc();
    c.edit(doc);
    EXPECT_ANY_THROW(loadBase(doc)) << c.name;
  }
}

// Names are compared after lower-casing: X-Powered-By is refused, and the kept A and
// X-Forwarded-For come out as a and x-forwarded-for. The order of the kept rules is part of the
// expectation, so a reader that erased refused entries and shifted the rest down would fail here.
TEST(HostFiles, RefusedHeaderRulesAndSwapOrder) {
  json doc = baseDoc();
  const std::string v64(64, 'v');
  const std::string v65(65, 'v');
  doc["RequestHeaders"] = json::array({
      {{"header", "A"}, {"value", "1"}, {"action", "add"}},
      {{"header", "X-Powered-By"}, {"value", "2"}, {"action", "add"}},  // refused name
      {{"header", "C"}, {"value", v64}, {"action", "add"}},              // 64: kept
      {{"header", "D"}, {"value", "4"}, {"action", "add"}},
      {{"header", "E"}, {"value", v65}, {"action", "add"}},              // 65: refused
      {{"header", "X-Forwarded-For"}, {"value", "$standard_x_forwarded_for"}, {"action", "add"}},
  });
  const HostConfig host = loadBase(doc);
  std::vector<std::string> names;
  for (const auto& rule : host.request_headers) names.push_back(rule.header);
  // B is replaced by the last rule (F), which is examined next; E was last.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "x-forwarded-for", "c", "d"}));
}

// The lookup takes the whole name in lower case. x-forwarded-for has to stay outside the table, or
// the last rule of RefusedHeaderRulesAndSwapOrder would be refused as well.
TEST(HostFiles, RefusedNameTableIsExact) {
  EXPECT_TRUE(isRefusedHeaderName("set-cookie"));
  EXPECT_TRUE(isRefusedHeaderName("error"));
  EXPECT_TRUE(isRefusedHeaderName("age"));
  EXPECT_FALSE(isRefusedHeaderName("x-forwarded-for"));
  EXPECT_FALSE(isRefusedHeaderName("Set-Cookie"));  // callers lower-case first
  EXPECT_FALSE(isRefusedHeaderName("x-custom"));
}

// An entry with redirect_type 0 is judged by its page and may have an empty url; one with a
// redirect code is judged by its url and may have an empty page. The kept 404 and 503 entries show
// one of each.
TEST(HostFiles, ErrorPageChecks) {
  json doc = baseDoc();
  const std::string long_page(5001, 'p');
  // The refused 404 entry with the empty page does not claim its code, so "first" can still take
  // it. After that the code is occupied and "second" is dropped instead of overwriting it.
  doc["ErrorPages"] = json::array({
      {{"code", 399}, {"redirect_type", 0}, {"url", ""}, {"page", "x"}},                   // code low
      {{"code", 600}, {"redirect_type", 0}, {"url", ""}, {"page", "x"}},                   // code high
      {{"code", 404}, {"redirect_type", 0}, {"url", ""}, {"page", ""}},                    // empty page
      {{"code", 404}, {"redirect_type", 0}, {"url", ""}, {"page", "first"}},               // kept
      {{"code", 404}, {"redirect_type", 0}, {"url", ""}, {"page", "second"}},              // duplicate
      {{"code", 500}, {"redirect_type", 299}, {"url", "http://a.test/x"}, {"page", ""}},   // type low
      {{"code", 500}, {"redirect_type", 302}, {"url", "ftp://a.test/x"}, {"page", ""}},    // bad url
      {{"code", 500}, {"redirect_type", 302}, {"url", ""}, {"page", ""}},                  // empty url
      {{"code", 502}, {"redirect_type", 0}, {"url", ""}, {"page", long_page}},             // page too long
      {{"code", 503}, {"redirect_type", 302}, {"url", "https://a.test/down"}, {"page", ""}},  // kept
  });
  const HostConfig host = loadBase(doc);
  // This must stop the test on failure, because at() below throws for a code that was not kept.
  ASSERT_EQ(host.error_pages.size(), 2u);
  EXPECT_EQ(host.error_pages.at(404).page, "first");
  EXPECT_EQ(host.error_pages.at(503).redirect_type, 302u);
}

TEST(HostFiles, CompressRuleChecks) {
  struct Case {
    const char* header_value;
    uint32_t level;
    uint64_t min;
    uint64_t max;
    bool kept;
  };
  // Every refused row breaks a single rule, so its result points to that rule. Level 1 is accepted
  // while 0 and 10 are not, min 512 is accepted and 511 is not, and max may reach 1073741824 (1
  // GiB) but not one byte more. Types are matched in lower case as written, so Text/HTML is
  // refused although text/html passes.
  const std::vector<Case> cases = {
      {"text/html", 6, 1024, 1048576, true},
      {"image/tiff", 1, 512, 1073741824, true},
      {"text/html", 0, 1024, 2048, false},
      {"text/html", 10, 1024, 2048, false},
      {"text/html", 6, 511, 2048, false},
      {"text/html", 6, 1024, 1073741825, false},
      {"Text/HTML", 6, 1024, 2048, false},
      {"image/png", 6, 1024, 2048, false},
      {"text/css", 6, 4096, 1024, true},  // min above max is not refused
  };
  for (const auto& c : cases) {
    json doc = baseDoc();
    // The outer braces are the array's element list, the next pair is the one rule object and the
    // inner pairs are its keys and values. Dropping a level would make the JSON library build
    // another structure.
    doc["Compress"] = json::array(
        {{{"header_value", c.header_value}, {"type", "gzip"}, {"level", c.level}, {"min", c.min}, {"max", c.max}}});
    EXPECT_EQ(loadBase(doc).compress_rules.size(), c.kept ? 1u : 0u) << c.header_value << " " << c.level;
  }
}

TEST(HostFiles, RefererPatterns) {
  cdn_traffic::fakes::LogRecorder logs;
  json doc = baseDoc();
  doc["enable_anti_stealing_link"] = true;
  // The lists of plain strings become JSON arrays, because the library turns a brace list into an
  // object only when each element is itself a pair that starts with a string. The third AllowList
  // name is 250 letters plus ".test", 255 characters in all, and is refused for its length; a
  // trailing dot, as in "a.b.", is accepted, but the empty label in "bad..test" is not.
  doc["RefererACL"] = {{"AllowEmpty", true},
                       {"AllowList", {"*.site-a.test", "nodot", std::string(250, 'a') + ".test", "a.b."}},
                       {"BlockList", {"bad..test", "other.test"}}};
  const HostConfig host = loadBase(doc);
  EXPECT_TRUE(host.referer_allow_empty);
  EXPECT_EQ(host.referer_allow_list, (std::vector<std::string>{"*.site-a.test", "a.b."}));
  EXPECT_EQ(host.referer_block_list, (std::vector<std::string>{"other.test"}));
  EXPECT_EQ(logs.count(cdn_common::LogLevel::kError, kTag, "错误的白名单域名配置：host=site-a.test, referer=nodot"), 1u);
  // The recorder also matches part of a message: this shorter text finds the lines of both refused
  // allow-list names, while the full text above finds only the one for "nodot".
  EXPECT_EQ(logs.count(cdn_common::LogLevel::kError, kTag, "错误的白名单域名配置："), 2u);
  EXPECT_EQ(logs.count(cdn_common::LogLevel::kError, kTag, "错误的黑名单域名配置："), 1u);
}

TEST(HostFiles, AccessFile) {
  cdn_traffic::fakes::LogRecorder logs;
  HostConfig host;
  host.host = "site-a.test";
  host.enable_access_control = true;
  // The host starts with the switch on, so this shows that the file's value replaces the one
  // already there. With the switch off, the reader does not ask for the two lists.
  parseIpAccessControlRules(json::parse(R"({"enable_access_control": false})"), host);
  EXPECT_FALSE(host.enable_access_control);
  EXPECT_TRUE(host.ip_allow_list.empty());

  parseIpAccessControlRules(json::parse(R"({"enable_access_control": true,
      "AllowList": [{"ip_addrs": "192.0.2.7", "methods": "GET"}, {"ip_addrs": "192.0.2.256", "methods": ""}],
      "BlockList": [{"ip_addrs": "10.0.0.1/24", "methods": ""}, {"ip_addrs": "192.0.2.8", "methods": ""}]})"),
                            host);
  ASSERT_EQ(host.ip_allow_list.size(), 1u);
  EXPECT_EQ(host.ip_allow_list[0].ip_addrs, "192.0.2.7");
  ASSERT_EQ(host.ip_block_list.size(), 1u);
  EXPECT_EQ(host.ip_block_list[0].ip_addrs, "192.0.2.8");
  // Each refused entry is named with its list.
  EXPECT_EQ(logs.count(cdn_common::LogLevel::kError, kTag,
                       "白名单中错误的IP地址：host=site-a.test, ipv4=192.0.2.256"), 1u);
  EXPECT_EQ(logs.count(cdn_common::LogLevel::kError, kTag,
                       "黑名单中错误的IP地址：host=site-a.test, ipv4=10.0.0.1/24"), 1u);

  // With the switch on, the lists are required, so the document that lacks them is a structural
  // fault and not an empty rule set.
  EXPECT_ANY_THROW(parseIpAccessControlRules(json::parse(R"({"enable_access_control": true})"), host));
}

TEST(HostFiles, TrafficStatisticsFile) {
  struct Case {
    const char* text;
    const char* fault;  // "" when accepted
    bool check;         // a check's text, not the JSON reader's message
  };
  // A key other than listen_ports is read as an interface name. So "ListenPorts": [80] fails with
  // a type error, as 80 is no list of domains, while the empty "ListenPorts": [] gets through as
  // an interface without addresses and the missing ports are reported instead. The accepted row
  // names port 80 twice and its domains in reverse, and expects unique ports and sorted domains.
  const std::vector<Case> cases = {
      {R"({"listen_ports": [80, 80, 443], "eth0": {"192.0.2.1": ["b.test", "a.test"]}})", "", false},
      {R"({"listen_ports": [0, 80], "eth0": {"192.0.2.1": ["a.test"]}})", "traffic_statistics中不应该配置0号端口", true},
      {R"({"listen_ports": [], "eth0": {"192.0.2.1": ["a.test"]}})", "尚未配置traffic_statistics中的服务器监听端口", true},
      {R"({"ListenPorts": [80], "eth0": {"192.0.2.1": ["a.test"]}})", "type", false},
      {R"({"ListenPorts": [], "eth0": {"192.0.2.1": ["a.test"]}})", "尚未配置traffic_statistics中的服务器监听端口", true},
      {R"({"listen_ports": [80], "eth0": {"192.0.2.300": ["a.test"]}})", "traffic_statistics中发现错误的IP", true},
      {R"({"listen_ports": [80], "eth0": {}})", "traffic_statistics中的尚未配置节点的域名信息", true},
      {R"({"listen_ports": [80], "eth0": {"192.0.2.1": [""]}})", "traffic_statistics中发现字符长度为0的域名", true},
      {R"({"listen_ports": [80], "eth0": {"192.0.2.1": ["nodot"]}})", "traffic_statistics中发现错误的域名", true},
      {R"({"listen_ports": [80], "eth0": {"192.0.2.1": [1]}})", "type", false},
      {"not json", "parse", false},
  };
  for (const auto& c : cases) {
    TrafficStatisticsConfig config;
    // A marker from an earlier load: a successful parse must replace it with eth0, and a fault
    // must leave it in place.
    config.nics = {"kept"};
    const std::optional<TrafficStatisticsFault> fault = parseTrafficStatisticsText(c.text, config);
    if (std::string(c.fault).empty()) {
      // The streamed text is evaluated only when the expectation fails, that is when a fault
      // exists, so reading fault->what here never touches an empty optional.
      EXPECT_FALSE(fault) << c.text << " " << fault->what;
      EXPECT_EQ(config.listen_ports, (std::vector<uint16_t>{80, 443}));
      EXPECT_EQ(config.domains, (std::vector<std::string>{"a.test", "b.test"}));
      EXPECT_EQ(config.nics, (std::vector<std::string>{"eth0"}));
      EXPECT_EQ(config.nic_ips.count("eth0"), 1u);
    } else {
      ASSERT_TRUE(fault) << c.text;
      EXPECT_EQ(fault->check, c.check) << c.text;
      // The checks' own texts are compared in full. Messages of the JSON reader are only searched
      // for "type" or "parse", since their exact wording belongs to the library.
      if (c.check) {
        EXPECT_EQ(fault->what, c.fault) << c.text;
      } else {
        EXPECT_NE(fault->what.find(c.fault), std::string::npos) << c.text << " -> " << fault->what;
      }
      EXPECT_EQ(config.nics, std::vector<std::string>{"kept"}) << c.text;  // unchanged
    }
  }
}

}  // namespace
}  // namespace sarvick
