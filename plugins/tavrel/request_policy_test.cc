/*
 * Tests the WebSocket decision, the page-rule redirects and the values read from a host's record.
 * The first two run on values built in the tests. The record tests need a loaded GlobalConfig, so
 * their fixture writes site files into a temporary folder, parses them and deletes the folder
 * afterwards. Those tests hold g_config_rw_mutex shared while they read, as the functions under
 * test require of their callers.
 */
#include "plugins/tavrel/request_policy.h"

#include <cstdlib>
#include <filesystem>
#include <shared_mutex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/proxy_harness.h"

namespace tavrel {
namespace {

namespace edgejson = proxytest::edgejson;

// The table covers a positive, a zero and a negative ttl, because only a ttl above 0 lets an
// upgrade through. For plain requests the ttl varies while the outcome follows the switch alone.
TEST(WebsocketPolicy, FollowsTheHostsSwitchAndTtl) {
  struct Case {
    bool websocket;
    int32_t ttl;
    bool enabled;
    WebsocketOutcome outcome;
  };
  const Case cases[] = {
      {true, 30, true, WebsocketOutcome::kAllowUpgrade},   {true, 0, true, WebsocketOutcome::kDenyUpgrade},
      {true, -5, true, WebsocketOutcome::kDenyUpgrade},    {true, 30, false, WebsocketOutcome::kDenyUpgrade},
      {true, 0, false, WebsocketOutcome::kDenyUpgrade},    {false, 0, true, WebsocketOutcome::kDenyPlainHttp},
      {false, 30, true, WebsocketOutcome::kDenyPlainHttp}, {false, 30, false, WebsocketOutcome::kAttachHandler},
      {false, 0, false, WebsocketOutcome::kAttachHandler},
  };
  for (const Case& c : cases) {
    // The counters start again for each row, so they show the reads of a single decision.
    int ttl_reads = 0;
    int enabled_reads = 0;
    // Each callback counts its call and then returns the row's value through the comma operator,
    // which makes a skipped read visible.
    WebsocketOutcome got = decideWebsocket(
        c.websocket, [&] { return ++ttl_reads, c.ttl; }, [&] { return ++enabled_reads, c.enabled; });
    EXPECT_EQ(got, c.outcome) << c.websocket << " " << c.ttl << " " << c.enabled;
    // A WebSocket request reads the ttl first and the switch only after a
    // positive ttl; a plain request reads the switch alone.
    EXPECT_EQ(ttl_reads, c.websocket ? 1 : 0);
    // For a WebSocket row with ttl 0 the switch is read 0 times, with ttl 30 once; a plain row
    // reads it once whatever the ttl.
    EXPECT_EQ(enabled_reads, c.websocket ? (c.ttl > 0 ? 1 : 0) : 1);
  }
}

// Checks both functions on the same settings, since a yes from one without a redirect from the
// other would leave the response step with nothing to write. The location must keep its path and
// query, with only the scheme changed.
TEST(PageRuleRedirect, AlwaysHttpsOnlyForPlainHttp) {
  PageRuleSettings settings;
  settings.always_https = true;
  EXPECT_TRUE(pageRuleRedirects(&settings, "http"));
  EXPECT_FALSE(pageRuleRedirects(&settings, "https"));
  auto redirect = pageRuleRedirect(&settings, "http", "http://a.example.com/static/x.js?v=1");
  ASSERT_TRUE(redirect.has_value());
  EXPECT_EQ(redirect->status, 301);
  EXPECT_EQ(redirect->reason, "Moved Permanently");
  EXPECT_EQ(redirect->location, "https://a.example.com/static/x.js?v=1");
  EXPECT_FALSE(pageRuleRedirect(&settings, "https", "https://a.example.com/").has_value());
  EXPECT_FALSE(pageRuleRedirects(nullptr, "http"));
  EXPECT_FALSE(pageRuleRedirect(nullptr, "http", "http://a/").has_value());
}

TEST(PageRuleRedirect, ForwardingUrlIs301OnlyWhenAskedElse302) {
  PageRuleSettings settings;
  settings.has_forwarding_url = true;
  settings.redirect_url = "https://a.example.com/new/";
  // 307 and 0 stand for types that are neither 301 nor 302; both must fall back to 302 and its
  // reason text.
  for (int type : {301, 302, 307, 0}) {
    settings.redirect_type = type;
    auto redirect = pageRuleRedirect(&settings, "https", "https://a.example.com/old/x");
    ASSERT_TRUE(redirect.has_value());
    EXPECT_EQ(redirect->status, type == 301 ? 301 : 302);
    EXPECT_EQ(redirect->reason, type == 301 ? "Moved Permanently" : "Moved Temporarily");
    EXPECT_EQ(redirect->location, "https://a.example.com/new/");
  }
  // With always HTTPS on a TLS request, the forwarding URL still applies.
  settings.always_https = true;
  // The always-HTTPS branch needs the pristine scheme "http", so an "https" request passes it and
  // reaches the forwarding URL.
  EXPECT_TRUE(pageRuleRedirects(&settings, "https"));
  EXPECT_EQ(pageRuleRedirect(&settings, "https", "https://a/")->location, "https://a.example.com/new/");
}

// Loads four sites that differ from the default site only in the arrears flag, the custom pages or
// the WebSocket settings, so a differing result can be traced to one of these.
class ArrearsPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel-policy-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so root_ can be taken from tmpl only
    // after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    edgejson::Json arrears_with_page = edgejson::defaultSite();
    arrears_with_page["in_arrears"] = true;
    arrears_with_page["CustomPages"]["pages"] = edgejson::customPages({{"proxy_in_arrears", "<h1>pay up</h1>"}});
    edgejson::Json arrears_without_page = edgejson::defaultSite();
    arrears_without_page["in_arrears"] = true;
    // This site has a custom page, but for another purpose, so being in arrears must not pick up
    // just any page.
    arrears_without_page["CustomPages"]["pages"] = edgejson::customPages({{"waf_block", "blocked"}});
    // The reverse case: the page exists but the host is not in arrears, so it must not be shown.
    edgejson::Json paid_with_page = edgejson::defaultSite();
    paid_with_page["CustomPages"]["pages"] = edgejson::customPages({{"proxy_in_arrears", "<h1>pay up</h1>"}});
    edgejson::Json ws = edgejson::defaultSite();
    ws["Websocket"]["enable"] = true;
    ws["Websocket"]["ttl"] = 45;
    // An empty string means success here; comparing with it makes the error text appear in the
    // failure output.
    ASSERT_EQ(edgejson::writeNodeFolder(root_ + "/json", {{"owing.test", arrears_with_page},
                                                          {"owing-nopage.test", arrears_without_page},
                                                          {"paid.test", paid_with_page},
                                                          {"ws.test", ws}}),
              "");
    // The directory has to be set before parsing, since this is what points config_ at the files
    // just written.
    config_.setConfigDir(root_);
    auto result = config_.parseLocalConfigFiles("");
    // A fatal failure in SetUp skips the test body, while TearDown still runs.
    ASSERT_EQ(result.value("status", ""), "ok") << result.dump();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::string root_;
  GlobalConfig config_;
};

TEST_F(ArrearsPageTest, OnlyAHostInArrearsWithAPageGetsIt) {
  std::shared_lock lock(g_config_rw_mutex);
  EXPECT_EQ(arrearsPage(config_, "owing.test"), "<h1>pay up</h1>");
  EXPECT_FALSE(arrearsPage(config_, "owing-nopage.test").has_value());
  EXPECT_FALSE(arrearsPage(config_, "paid.test").has_value());
  // A host without a record of its own must give no page, and the same goes for "localhost" and
  // the empty name.
  EXPECT_FALSE(arrearsPage(config_, "unknown.test").has_value());
  EXPECT_FALSE(arrearsPage(config_, "localhost").has_value());
  EXPECT_FALSE(arrearsPage(config_, "").has_value());
}

// Compares the combined read with the separate getters, also for names without a site file, so the
// defaults in HostRequestSettings must agree with what the getters return for them.
TEST_F(ArrearsPageTest, OneLookupGivesWhatTheGettersGive) {
  std::shared_lock lock(g_config_rw_mutex);
  for (const char* host : {"owing.test", "owing-nopage.test", "paid.test", "ws.test", "unknown.test", "localhost", ""}) {
    const HostRequestSettings settings = readHostRequestSettings(config_, host);
    EXPECT_EQ(settings.arrears_page, arrearsPage(config_, host)) << host;
    EXPECT_EQ(settings.websocket_ttl, config_.getWebsocketTtl(host)) << host;
    EXPECT_EQ(settings.websocket_enabled, config_.websocketEnabled(host)) << host;
    EXPECT_EQ(settings.bandwidth_rate, config_.getBandwidthLimiting(host).rate) << host;
    EXPECT_EQ(settings.bandwidth_mark, config_.getBandwidthLimiting(host).mark) << host;
  }
  // The comparisons above would also hold if both sides returned defaults, so the values written
  // for ws.test are checked directly.
  const HostRequestSettings ws = readHostRequestSettings(config_, "ws.test");
  EXPECT_TRUE(ws.websocket_enabled);
  EXPECT_EQ(ws.websocket_ttl, 45);
}

}  // namespace
}  // namespace tavrel
