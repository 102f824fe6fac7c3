// The holder as the features read it: the agent's files loaded, host lookup,
// getters and their answers for hosts without a record.

#include "plugins/tavrel/config/global_config.h"

#include <algorithm>
#include <filesystem>
#include <shared_mutex>

#include <gtest/gtest.h>

#include "common/src/clock.h"
#include "common/src/lua_expr.h"
#include "plugins/tavrel/config/config_test_util.h"

namespace tavrel {
namespace {

using cdn_common::LogLevel;
using testing::ConfigTest;

// Loads agent files from a test directory into a holder and checks what the features would read
// back: stored records, getter answers, lookups and log lines. Tests on LoadedFixtureTest start
// with the node_with_sites fixture fully loaded, while those on ConfigTest directly start without
// that load and write what they need. Reference getters and getCurrentHostConfig run under a
// shared hold of g_config_rw_mutex; value getters and reloads are called without it, because they
// take it themselves.
class LoadedFixtureTest : public ConfigTest {
 protected:
  void SetUp() override {
    dir_.copyFixture("node_with_sites");
    // The empty query asks for the full load. A fatal failure in SetUp keeps the test body from
    // running, so no test goes on with a half-loaded holder.
    ASSERT_EQ(reload(""), R"({"status":"ok"})");
    ASSERT_TRUE(logs_.fatalTexts().empty());
  }
  // The shared lock ends with this call, so the reference is good only while no reload replaces or
  // erases the host's record. Tests that use it do not reload afterwards.
  const HostConfig& record(const std::string& host) {
    std::shared_lock lock(g_config_rw_mutex);
    auto it = config_.hosts_.find(host);
    EXPECT_NE(it, config_.hosts_.end()) << host;
    return it->second;
  }
};

TEST_F(LoadedFixtureTest, EveryHostFileOfTheAgentIsLoaded) {
  std::vector<std::string> keys;
  for (const auto& [key, _] : config_.hosts_) keys.push_back(key);
  // hosts_ is an unordered map, so its keys need sorting before they can be compared with a fixed
  // list; '*' sorts before digits and digits before letters.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"*.example.net", "127.0.0.1", "a.example.com", "b.example.com",
                                            "localhost"}));
  // The flag belongs to the process, not to this holder, and is never cleared, so it stays true
  // for later tests in the same process.
  EXPECT_TRUE(g_config_initialized.load());
}

TEST_F(LoadedFixtureTest, BaseFileValuesAreConvertedToTheRecordsUnits) {
  const HostConfig& a = record("a.example.com");
  EXPECT_EQ(a.host, "a.example.com");
  EXPECT_EQ(a.origin_connect_timeout, 15000);
  EXPECT_FALSE(a.in_arrears);
  EXPECT_FALSE(a.url_normalization);
  EXPECT_EQ(a.cache.ttl, 3600);
  EXPECT_EQ(a.cache.browser_ttl, 600);
  EXPECT_EQ(a.cache.level, 3);
  // The limit is stored multiplied out: 10240 * 1024 = 10485760. The compression maximum below is
  // likewise 2048 * 1024 = 2097152, while its minimum is plainly 1024.
  EXPECT_EQ(a.cache.max_size, 10240 * 1024);
  EXPECT_TRUE(a.cache.always_online);
  EXPECT_FALSE(a.cache.query_sort);
  EXPECT_TRUE(a.speed_optimization.prefetch);
  EXPECT_EQ(a.speed_optimization.auto_minify, "css:js:html");
  const CompressRules& gz = a.speed_optimization.compression;
  EXPECT_TRUE(gz.enable);
  EXPECT_EQ(gz.encoding_type, "gzip");
  EXPECT_EQ(gz.level, 6);
  EXPECT_EQ(gz.min, 1024);
  EXPECT_EQ(gz.max, 2048 * 1024);
  EXPECT_EQ(gz.content_types, (std::vector<std::string>{"text/html", "application/json"}));
  EXPECT_TRUE(a.network.enable_redirect);
  EXPECT_TRUE(a.network.true_client_ip_header.enable);
  EXPECT_EQ(a.network.true_client_ip_header.value, "$standard_x_forwarded_for");
  EXPECT_TRUE(a.websocket.enable);
  EXPECT_EQ(a.websocket.ttl, 300);
  EXPECT_EQ(a.bandwidth_limit.rate, 800);
  // Marks start at 1, and a host without a record reports 0, so this shows that a mark was handed
  // out without pinning which one.
  EXPECT_GE(a.bandwidth_limit.mark, 1);
  // Listed under eth0 and eth1: either interface.
  EXPECT_TRUE(a.bandwidth_limit.nic == "eth0" || a.bandwidth_limit.nic == "eth1") << a.bandwidth_limit.nic;

  EXPECT_TRUE(a.enable_origin_error_pages);
  // Pages sit in fixed slots indexed by the Page constants, so the size must be right before the
  // lines below index into the vector.
  ASSERT_EQ(a.pages.size(), Page::kSlotCount);
  EXPECT_EQ(a.pages[Page::kWafBlock].type, "waf_block");
  EXPECT_EQ(a.pages[Page::kWafBlock].page, "<html>a waf_block</html>");
  EXPECT_EQ(a.pages[Page::kProxyInArrears].page, "<html>a proxy_in_arrears</html>");
  EXPECT_EQ(a.pages[Page::k500ClassErrors].page, "<html>a 500_class_errors</html>");
  EXPECT_EQ(a.pages[Page::kIpCountryBlock].type, "ip_country_block");
  // A slot can carry its type and still have no page text, as here; the kUnknownPage slot has an
  // empty type too.
  EXPECT_TRUE(a.pages[Page::kIpCountryBlock].page.empty());
  EXPECT_TRUE(a.pages[Page::kUnknownPage].type.empty());
}

TEST_F(LoadedFixtureTest, RulesSectionKeepsFileOrderAndCompilesExpressions) {
  const Rules& rules = record("a.example.com").rules;
  EXPECT_TRUE(rules.add_visitor_location);
  EXPECT_FALSE(rules.remove_visitor_ip);
  EXPECT_TRUE(rules.remove_x_powered_by);
  EXPECT_TRUE(rules.add_security_headers);
  // The count includes disabled rules: the third rule is off, yet both this member and the
  // vector's size are 3.
  EXPECT_EQ(rules.page_rules_count, 3);

  ASSERT_EQ(rules.page_rules.size(), 3u);
  const PageRuleSettings& s0 = rules.page_rules[0].settings;
  EXPECT_EQ(rules.page_rules[0].url_pattern, "a.example.com/static/*");
  // The has_ flags tell a setting that the rule carries from one it lacks, so a reader must test
  // the flag before using the value. This rule sets a cache level but no forwarding URL.
  EXPECT_TRUE(s0.has_cache_level);
  EXPECT_EQ(s0.cache_level, 4);
  EXPECT_TRUE(s0.has_browser_ttl);
  EXPECT_EQ(s0.browser_ttl, 7200);
  EXPECT_TRUE(s0.always_https);
  EXPECT_TRUE(s0.has_auto_minify);
  EXPECT_EQ(s0.suffix, "js:css");
  EXPECT_FALSE(s0.has_forwarding_url);
  const PageRuleSettings& s1 = rules.page_rules[1].settings;
  EXPECT_TRUE(s1.has_forwarding_url);
  EXPECT_EQ(s1.redirect_type, 301);
  EXPECT_EQ(s1.redirect_url, "https://a.example.com/new/");
  EXPECT_FALSE(rules.page_rules[2].enable);

  ASSERT_EQ(rules.url_rewrite_rules.size(), 1u);
  const UrlRewriteRule& rewrite = rules.url_rewrite_rules[0];
  EXPECT_EQ(rewrite.expression, "http.request.uri.path eq \"/old\"");
  EXPECT_EQ(rewrite.path_action, "static");
  EXPECT_EQ(rewrite.path, "/new");
  ASSERT_NE(rewrite.expr, nullptr);
  // The compile error is printed on failure, which needs the non-null check just above to have
  // passed.
  EXPECT_TRUE(rewrite.expr->valid()) << rewrite.expr->error();
  EXPECT_EQ(rewrite.expr->expression(), rewrite.expression);

  ASSERT_EQ(rules.request_header_rules.size(), 1u);
  const RequestHeaderRule& req = rules.request_header_rules[0];
  ASSERT_EQ(req.request_headers.size(), 2u);
  EXPECT_EQ(req.request_headers[0].header, "X-Edge");
  // The characters <, > and & must reach the header value literally, with no escaping left in it.
  EXPECT_EQ(req.request_headers[0].value, "<on>&yes");
  EXPECT_EQ(req.request_headers[1].action, "remove");
  ASSERT_NE(req.expr, nullptr);
  EXPECT_TRUE(req.expr->valid());
  ASSERT_EQ(rules.response_header_rules.size(), 1u);
  EXPECT_EQ(rules.response_header_rules[0].response_headers[0].value, "no-store");
  ASSERT_NE(rules.response_header_rules[0].expr, nullptr);
}

TEST_F(LoadedFixtureTest, SecurityFileFillsTheSecurityMembers) {
  const HostConfig& a = record("a.example.com");
  EXPECT_EQ(a.security_level, 2);
  EXPECT_EQ(a.challenge_ttl, 1800);
  EXPECT_TRUE(a.referer_acl_enable);
  EXPECT_FALSE(a.referer_allow_empty);
  EXPECT_EQ(a.referer_allow_list, (std::vector<std::string>{"*.example.com", "partner.example.org"}));
  EXPECT_EQ(a.referer_block_list, (std::vector<std::string>{"bad.example.biz"}));
  ASSERT_EQ(a.ddos_rules.size(), 1u);
  EXPECT_EQ(a.ddos_rules[0].rule_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(a.ddos_rules[0].action, 7);
  EXPECT_EQ(a.ddos_rules[0].sensitivity, 1);
  EXPECT_EQ(a.ddos_rules[0].sensitivity_limit, (std::array<int32_t, 3>{10000, 5000, 3000}));
  ASSERT_EQ(a.managed_rules.size(), 2u);
  EXPECT_TRUE(a.managed_rules[0].enable);
  EXPECT_EQ(a.managed_rules[0].action, 1);
  // A disabled managed rule keeps its place in the list, so whoever walks the list has to check
  // enable.
  EXPECT_FALSE(a.managed_rules[1].enable);
  ASSERT_EQ(a.custom_rules.size(), 1u);
  EXPECT_EQ(a.custom_rules[0].rule_id, "block-admin");
  ASSERT_NE(a.custom_rules[0].expr, nullptr);
  EXPECT_TRUE(a.custom_rules[0].expr->valid());

  // The second site expects the opposite of the first for these members, which shows that each
  // record holds its own security values.
  const HostConfig& b = record("b.example.com");
  EXPECT_FALSE(b.referer_acl_enable);
  EXPECT_TRUE(b.referer_allow_empty);
  EXPECT_TRUE(b.ddos_rules.empty());
}

TEST_F(LoadedFixtureTest, NodeAndTrafficStatisticsFilesFillTheHolder) {
  // Held to the end of the test because getTrafficStatisticsConfig takes no lock and t refers
  // straight into the holder.
  std::shared_lock lock(g_config_rw_mutex);
  EXPECT_TRUE(config_.enable_guard_node);
  EXPECT_TRUE(config_.enable_bandwidth_limit_node);
  EXPECT_TRUE(config_.enable_firewall_node);
  ASSERT_EQ(config_.waf_node_rules_.size(), 2u);
  EXPECT_EQ(config_.waf_node_rules_[1].rule_id, "node-rule-2");
  EXPECT_EQ(config_.waf_node_rules_[1].action, 4);
  ASSERT_NE(config_.waf_node_rules_[0].expr, nullptr);

  const TrafficStatisticsConfig& t = config_.getTrafficStatisticsConfig();
  EXPECT_EQ(t.listen_ports, (std::vector<uint16_t>{80, 443}));
  EXPECT_EQ(t.nics, (std::vector<std::string>{"eth0", "eth1"}));
  EXPECT_EQ(t.domains, (std::vector<std::string>{"*.example.net", "a.example.com", "b.example.com"}));
  EXPECT_EQ(t.nic_ips.count("eth0"), 1u);
  EXPECT_EQ(t.nic_ips.find("eth0")->second, "10.0.0.5");
  EXPECT_EQ(t.nic_ips.count("eth1"), 1u);
  // One interface key holds several entries, one for each domain listed under it, so the count is
  // 3 rather than 1.
  EXPECT_EQ(t.nic_domains.count("eth0"), 3u);
  EXPECT_EQ(t.nic_domains.count("eth1"), 3u);
}

TEST_F(LoadedFixtureTest, LookupFoldsCaseAndFollowsWildcards) {
  EXPECT_EQ(config_.getOriginConnectTimeout("A.EXAMPLE.COM"), 15000);
  EXPECT_EQ(config_.getCacheLevel("shop.example.net"), 2);
  // The wildcard covers more than one label: "deep.shop.example.net" ends in ".example.net" and so
  // matches "*.example.net".
  EXPECT_TRUE(config_.developmentModeEnabled("deep.shop.example.net"));
  EXPECT_EQ(config_.getBandwidthLimiting("shop.example.net").rate, 2000);
  EXPECT_EQ(config_.getSecurityLevel("shop.example.net"), 1);
}

TEST_F(LoadedFixtureTest, RepeatedLookupsFollowHostsAddedAndRemovedInBetween) {
  // Returns a copy of the name, so nothing points into the record once the lock is released. The
  // lock must be gone before the next reload, which needs it exclusively.
  auto lookedUp = [this](const std::string& host) {
    std::shared_lock lock(g_config_rw_mutex);
    const HostConfig* record = config_.getCurrentHostConfig(host);
    return record != nullptr ? record->host : std::string("<none>");
  };
  EXPECT_EQ(lookedUp("shop.example.net"), "*.example.net");
  // Asking twice checks that a repeated lookup gives the same answer, and sets up the next step,
  // where that answer has to change.
  EXPECT_EQ(lookedUp("shop.example.net"), "*.example.net");

  // The content is that of a.example.com, but the record takes its host from the file name. Once
  // loaded, the plain name wins over "*.example.net".
  std::filesystem::copy_file(dir_.file("a.example.com.json"), dir_.file("shop.example.net.json"));
  ASSERT_EQ(reload("file=shop.example.net"), R"({"status":"ok"})");
  EXPECT_EQ(lookedUp("shop.example.net"), "shop.example.net");
  EXPECT_EQ(lookedUp("shop.example.net"), "shop.example.net");

  // Reloading a host whose file is gone removes its record and still replies ok, so the wildcard
  // answers for the name again.
  dir_.remove("shop.example.net.json");
  ASSERT_EQ(reload("file=shop.example.net"), R"({"status":"ok"})");
  EXPECT_EQ(lookedUp("shop.example.net"), "*.example.net");

  dir_.remove("*.example.net.json");
  ASSERT_EQ(reload("file=*.example.net"), R"({"status":"ok"})");
  EXPECT_EQ(lookedUp("shop.example.net"), "<none>");
}

TEST_F(LoadedFixtureTest, LocalNamesHaveNoRecordAndLogNothing) {
  // Drops the lines logged during SetUp, so the count at the end covers these lookups alone.
  logs_.clear();
  std::shared_lock lock(g_config_rw_mutex);
  for (const char* host : {"localhost", "LOCALHOST", "LocalHost", "127.0.0.1", ""}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(config_.getCurrentHostConfig(host), nullptr);
  }
  EXPECT_EQ(logs_.count(LogLevel::kError, "host的配置信息"), 0u);
}

TEST_F(LoadedFixtureTest, GettersAnswerForEveryMember) {
  const std::string a = "a.example.com";
  EXPECT_EQ(config_.getCacheTtl(a), 3600);
  EXPECT_EQ(config_.getBrowserTtl(a), 600);
  EXPECT_EQ(config_.getCacheFileSizeLimit(a), 10240 * 1024);
  EXPECT_TRUE(config_.alwaysOnlineEnabled(a));
  EXPECT_FALSE(config_.querySortEnabled(a));
  EXPECT_TRUE(config_.prefetchEnabled(a));
  EXPECT_TRUE(config_.compressEnabled(a));
  EXPECT_TRUE(config_.redirectEnabled(a));
  EXPECT_FALSE(config_.ipCountryHeaderEnabled(a));
  EXPECT_TRUE(config_.websocketEnabled(a));
  EXPECT_EQ(config_.getWebsocketTtl(a), 300);
  EXPECT_TRUE(config_.addVisitorLocationEnabled(a));
  EXPECT_FALSE(config_.removeVisitorIpEnabled(a));
  EXPECT_TRUE(config_.removeXPoweredByEnabled(a));
  EXPECT_TRUE(config_.addSecurityHeadersEnabled(a));
  EXPECT_TRUE(config_.originErrorPagesEnabled(a));
  EXPECT_EQ(config_.getChallengeTtl(a), 1800);
  EXPECT_TRUE(config_.refererAclEnable(a));
  EXPECT_FALSE(config_.refererEmptyEnable(a));
  EXPECT_FALSE(config_.urlNormalizationEnabled(a));

  // Taken only after the value getters above, since each of them acquires the same mutex itself;
  // the calls below leave locking to the caller.
  std::shared_lock lock(g_config_rw_mutex);
  EXPECT_FALSE(config_.inArrearsEnabled(a));
  EXPECT_EQ(config_.getAutoMinify(a), "css:js:html");
  EXPECT_EQ(config_.getCompressRules(a).level, 6);
  EXPECT_TRUE(config_.getTrueClientIpHeader(a).enable);
  EXPECT_EQ(config_.getPageRules(a).size(), 3u);
  EXPECT_EQ(config_.getUrlRewriteRules(a).size(), 1u);
  EXPECT_EQ(config_.getCustomRequestHeaderRules(a).size(), 1u);
  EXPECT_EQ(config_.getCustomResponseHeaderRules(a).size(), 1u);
  EXPECT_EQ(config_.getCustomPages(a).size(), Page::kSlotCount);
  EXPECT_EQ(config_.getRefererAllowList(a).size(), 2u);
  EXPECT_EQ(config_.getRefererBlockList(a).size(), 1u);
  EXPECT_EQ(config_.getDDosRules(a).size(), 1u);
  EXPECT_EQ(config_.getManagedRules(a).size(), 2u);
  EXPECT_EQ(config_.getCustomRules(a).size(), 1u);
}

TEST_F(ConfigTest, HostWithoutRecordGetsEmptyAndZeroAnswers) {
  {
    std::shared_lock lock(g_config_rw_mutex);
    EXPECT_TRUE(config_.getPageRules("nobody.example.com").empty());
    // Without a record the page list is empty rather than kSlotCount long, so a caller must check
    // its size before indexing a slot.
    EXPECT_TRUE(config_.getCustomPages("nobody.example.com").empty());
    EXPECT_TRUE(config_.getAutoMinify("nobody.example.com").empty());
    EXPECT_FALSE(config_.inArrearsEnabled("nobody.example.com"));
  }
  EXPECT_EQ(config_.getBrowserTtl("nobody.example.com"), 0);
  BandwidthLimit limit = config_.getBandwidthLimiting("nobody.example.com");
  EXPECT_EQ(limit.rate, 0);
  // Zero lies outside the range of assigned marks, 1 to kMaxBandwidthMark, and so means that the
  // host has none.
  EXPECT_EQ(limit.mark, 0);
  EXPECT_EQ(config_.bandwidth_callback_, nullptr);
  EXPECT_EQ(config_.ddos_callback_, nullptr);
  EXPECT_EQ(config_.waf_callback_, nullptr);
}

TEST_F(ConfigTest, NegativeBrowserTtlIsReportedAsZero) {
  auto site = testing::siteJson();
  // The load accepts the negative value and replies ok; the zero shows up when the getter is
  // asked.
  site["Cache"]["browser_ttl"] = -5;
  dir_.write("a.example.com.json", site);
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  EXPECT_EQ(config_.getBrowserTtl("a.example.com"), 0);
}

TEST_F(ConfigTest, UnknownHostsAreLoggedAtMostOncePerPeriod) {
  cdn_common::FakeClock clock;
  // A fake clock lets the test step through the logging period without waiting.
  config_.setClock(&clock);
  for (int i = 0; i < 5; ++i) config_.getCacheLevel("nobody.example.com");
  EXPECT_EQ(logs_.count(LogLevel::kError, "未找到 [nobody.example.com] host的配置信息"), 1u);

  clock.advance(std::chrono::seconds(9));
  config_.getCacheLevel("other.example.com");
  // The limit is shared by all hosts: nine seconds after the first line, a miss for a different
  // name is still held back.
  EXPECT_EQ(logs_.count(LogLevel::kError, "host的配置信息"), 1u);

  clock.advance(std::chrono::seconds(1));
  config_.getCacheLevel("other.example.com");
  EXPECT_EQ(logs_.count(LogLevel::kError, "未找到 [other.example.com] host的配置信息"), 1u);
  // The note reports the misses held back: four of the five in the loop plus the one at nine
  // seconds make 5. The miss at ten seconds is logged itself.
  EXPECT_EQ(logs_.count(LogLevel::kNote, "此前另有5次"), 1u);
  // The fake clock is local to this test while the holder belongs to the fixture, so it is
  // detached before it goes out of scope.
  config_.setClock(nullptr);
}

TEST(ConfigManagerTest, ReturnsOneHolderForTheProcess) {
  // Comparing addresses shows that both calls return the same object, not two equal ones.
  EXPECT_EQ(&ConfigManager::getInstance(), &ConfigManager::getInstance());
}

}  // namespace
}  // namespace tavrel
