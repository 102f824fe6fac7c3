// The security plug-ins inside a real Traffic Server, loaded with
// tavrel_plugin in the production order (pulvane, tavrel, grellin): WAF
// custom and managed rules, DDoS thresholds, sites added at run time, and the
// security events the agent reads from its FIFO.
//
// The event pipe's path is fixed under /opt/ats, so the test process runs in
// a mount namespace of its own with a temporary folder bound on /opt/ats (and
// in a network namespace of its own, so the proxy listens on port 80).

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/loggrips/parse.h"
#include "tests/proxy/security_proxy_test.h"
#include "tests/support/proxy_harness.h"

namespace {

using namespace std::chrono_literals;
using proxytest::HttpRequest;
using proxytest::HttpResponse;
using proxytest::Origin;
using proxytest::ProxyHarness;
using proxytest::ProxyOptions;
namespace edgejson = proxytest::edgejson;
using securitytest::fieldsOf;
using securitytest::kEventPipe;

constexpr uint16_t kProxyPort = 80;
// Managed rule "Accept missing or empty" and DDoS rule "overall request rate".
constexpr char kAcceptMissing[] = "6ee84635dde06d076376027b4c295595";
constexpr char kRequestRate[] = "54e051efa9352f039a6f9c37fcfd84bd";

[[maybe_unused]] const auto* const g_env = securitytest::usePrivateOptAts();

// Keeps every warning the agent's event parser gives.
class RecordedWarnings : public loggrips::Warner {
 public:
  void Warn(std::string_view message, std::string_view key, std::string_view value) const override {
    text_ += std::string(message) + " {" + std::string(key) + ": " + std::string(value) + "}\n";
  }
  mutable std::string text_;
};

// An event line as the agent's parser reads it; the test fails when the
// parser refuses the line or warns about any field.
nodelog::v1::WafLog agentRecord(const std::string& line) {
  RecordedWarnings warnings;
  auto record = loggrips::parseWAF(line, warnings);
  EXPECT_TRUE(record.ok()) << line << ": " << record.error().Text();
  EXPECT_EQ(warnings.text_, "") << line;
  return record.ok() ? *record : nodelog::v1::WafLog{};
}

edgejson::Json securityDoc(std::vector<edgejson::Json> managed, std::vector<edgejson::Json> custom,
                           std::vector<edgejson::Json> ddos = {}) {
  edgejson::Json doc = edgejson::defaultSecurity();
  for (auto& rule : managed) doc["ManagedRules"].push_back(std::move(rule));
  for (auto& rule : custom) doc["CustomRules"].push_back(std::move(rule));
  for (auto& rule : ddos) doc["DDos"]["L7"].push_back(std::move(rule));
  return doc;
}

class SecurityProxyTest : public securitytest::SecurityProxyTest {
 protected:
  void SetUp() override {
    PROXYTEST_SKIP_WITHOUT_NAMESPACES();
    startOrigin();
    if (HasFatalFailure()) return;
    proxy_ = std::make_unique<ProxyHarness>(proxyOptions(nodePlugins()));
    ASSERT_EQ(proxy_->prepare(), "");

    edgejson::Json node = edgejson::node();
    node["enable_guard_node"] = true;
    const std::string json = proxy_->jsonDir();
    ASSERT_EQ(edgejson::writeNodeFolder(json,
                                        {{"waf.test", edgejson::defaultSite()},
                                         {"ddos.test", edgejson::defaultSite()},
                                         {"*.wild.test", edgejson::defaultSite()},
                                         {"plain.test", edgejson::defaultSite()},
                                         {"hotlink.test", edgejson::defaultSite()},
                                         {"steps.test", redirectingSite()}},
                                        node),
              "");
    ASSERT_EQ(edgejson::writeSecurity(
                  json, "waf.test",
                  securityDoc({edgejson::managedRule(kAcceptMissing, true, 1)},
                              {edgejson::customRule("block-bad", R"(http.user_agent eq "bad")", 1),
                               edgejson::customRule("allow-friend", R"(http.user_agent eq "friend")", 0),
                               edgejson::customRule("bypass-pal", R"(http.user_agent eq "pal")", 3)})),
              "");
    ASSERT_EQ(edgejson::writeSecurity(json, "ddos.test", securityDoc({}, {}, {edgejson::ddosRule(kRequestRate, 2)})),
              "");
    ASSERT_EQ(edgejson::writeSecurity(json, "*.wild.test",
                                      securityDoc({}, {edgejson::customRule("wild-bad", R"(http.user_agent eq "bad")", 1)})),
              "");
    // A site whose referer control refuses hot links, and whose WAF lets a
    // friendly client through (and logs it).
    edgejson::Json hotlink = securityDoc({}, {edgejson::customRule("hotlink-friend", R"(http.user_agent eq "friend")", 0)});
    hotlink["RefererACL"]["enable"] = true;
    hotlink["RefererACL"]["BlockList"] = {"*.evil.example"};
    ASSERT_EQ(edgejson::writeSecurity(json, "hotlink.test", hotlink), "");
    // A site with checks of all three plug-ins at post-remap: the DDoS
    // request rate, WAF rules that block or log, and a page rule that
    // redirects.
    ASSERT_EQ(edgejson::writeSecurity(
                  json, "steps.test",
                  securityDoc({},
                              {edgejson::customRule("steps-bad", R"(http.user_agent eq "bad")", 1),
                               edgejson::customRule("steps-friend", R"(http.user_agent eq "friend")", 0)},
                              {edgejson::ddosRule(kRequestRate, 2)})),
              "");
    startRealFlowReader();
    ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
  }

  void startOrigin() {
    ASSERT_EQ(dns_.start(53), "");
    origin_ = std::make_unique<Origin>([](const std::string&, const std::string& path) {
      Origin::Reply reply;
      reply.headers = {{"Content-Type", "text/plain"}};
      reply.body = "origin says " + path;
      return reply;
    });
    ASSERT_EQ(origin_->start(), "");
  }

  // The proxy on port 80 with `plugins`, every test host mapped to the origin.
  ProxyOptions proxyOptions(std::vector<std::string> plugins) const {
    const std::string origin = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/";
    ProxyOptions options;
    options.port = kProxyPort;
    options.plugins = std::move(plugins);
    options.dns_nameserver = "127.0.0.1";
    for (const char* host :
         {"waf.test", "ddos.test", "x.wild.test", "late.test", "plain.test", "hotlink.test", "steps.test"}) {
      options.remap_lines.push_back(std::string("map http://") + host + "/ " + origin);
    }
    return options;
  }

  // A site whose page rule redirects /old/... to /new with a 301.
  static edgejson::Json redirectingSite() {
    edgejson::Json site = edgejson::defaultSite();
    site["Rules"]["PageRules"].push_back({{"enable", true},
                                          {"url_pattern", "steps.test/old/*"},
                                          {"settings",
                                           {{{"type", "forwarding_url"},
                                             {"redirect_type", 301},
                                             {"redirect_url", "http://steps.test/new"}}}}});
    site["Rules"]["page_rules_count"] = 1;
    return site;
  }

  HttpResponse get(const std::string& host, const std::string& user_agent, bool with_accept = true,
                   const std::string& target = "/page?q=1") {
    HttpRequest request;
    request.host = host;
    request.target = target;
    request.timeout = 10s;
    request.headers = {{"User-Agent", user_agent}};
    if (with_accept) request.headers.emplace_back("Accept", "*/*");
    return send(request);
  }

  // Sends the same request up to `limit` times, stopping at the first answer
  // other than 200: how many passed, and the last status.
  struct Run {
    size_t passed = 0;
    int status = 0;
  };
  Run getUntilRefused(const std::string& host, const std::string& user_agent, int limit) {
    Run run;
    for (int i = 0; i < limit; ++i) {
      run.status = get(host, user_agent).status;
      if (run.status != 200) break;
      ++run.passed;
    }
    return run;
  }

  // The event lines of this test, once `count` have arrived.
  // Every one of them parses with the agent's event parser.
  std::vector<std::string> eventLines(size_t count) {
    EXPECT_TRUE(events_->waitForLines(count, 10s)) << proxy_->diagnostics();
    std::vector<std::string> lines = events_->lines();
    for (const std::string& line : lines) agentRecord(line);
    return lines;
  }
};

TEST_F(SecurityProxyTest, AllThreePlugInsRunWithOneSharedLibraryAndNoWrapperLibrary) {
  const std::string maps = proxy_->memoryMap();
  for (const char* mapped : {"pulvane_plugin.so", "tavrel_plugin.so", "grellin_plugin.so", "libtavrel_shared.so"}) {
    EXPECT_NE(maps.find(mapped), std::string::npos) << mapped;
  }
  EXPECT_EQ(maps.find("libtscppapi"), std::string::npos);
  std::ifstream diags(proxy_->logDir() + "/diags.log");
  std::stringstream notes;
  notes << diags.rdbuf();
  for (const char* started : {"开启DDOS探测功能", "开启WAF探测功能"}) {
    EXPECT_NE(notes.str().find(started), std::string::npos) << started << "\n" << proxy_->diagnostics();
  }
}

TEST_F(SecurityProxyTest, MatchingCustomRuleAnswers403AndWritesOneSixteenFieldLine) {
  startEventReader();
  EXPECT_EQ(get("waf.test", "bad").status, 403);
  const auto lines = eventLines(1);
  ASSERT_EQ(lines.size(), 1u);
  const auto fields = fieldsOf(lines[0]);
  ASSERT_EQ(fields.size(), 16u) << lines[0];
  EXPECT_EQ(fields[1], "block-bad");
  EXPECT_EQ(fields[2], "block-bad");
  EXPECT_EQ(fields[3], "-");
  EXPECT_EQ(fields[4], "custom_rules");
  EXPECT_EQ(fields[6], "block");
  EXPECT_EQ(fields[7], "success");
  EXPECT_EQ(fields[9], "127.0.0.1");
  EXPECT_EQ(fields[10], "waf.test");
  EXPECT_EQ(fields[11], "GET");
  EXPECT_EQ(fields[12], "HTTP/1.1");
  EXPECT_EQ(fields[13], "page");
  EXPECT_EQ(fields[14], "q=1");
  EXPECT_EQ(fields[15], "bad");
  // What the agent makes of it.
  const nodelog::v1::WafLog record = agentRecord(lines[0]);
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The plug-in writes Unix milliseconds; the record keeps them.
  const int64_t seconds = record.timestamp() / 1000;
  EXPECT_LE(seconds, now) << lines[0];
  EXPECT_GT(seconds, now - 120) << lines[0];
  EXPECT_EQ(record.rayid(), fields[1]);
  EXPECT_EQ(record.ruleid(), "block-bad");
  EXPECT_EQ(record.servetype(), "custom_rules");
  EXPECT_EQ(record.action(), "block");
  EXPECT_EQ(record.result(), "success");
  EXPECT_EQ(record.ipv4(), "127.0.0.1");
  EXPECT_EQ(record.domain(), "waf.test");
  EXPECT_EQ(record.method(), "GET");
  EXPECT_EQ(record.httpversion(), "HTTP/1.1");
  EXPECT_EQ(record.path(), "page");
  EXPECT_EQ(record.query(), "q=1");
  EXPECT_EQ(record.ua(), "bad");
  // The FIFO is the proxy's user's alone.
  struct stat st {};
  ASSERT_EQ(stat(kEventPipe, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SecurityProxyTest, AllowAndBypassRulesLetTheRequestThrough) {
  startEventReader();
  EXPECT_EQ(get("waf.test", "friend", false).status, 200);  // the managed check is not reached
  EXPECT_EQ(get("waf.test", "pal", false).status, 200);
  const auto lines = eventLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(fieldsOf(lines[0]).at(6), "allow");
  EXPECT_EQ(fieldsOf(lines[1]).at(6), "bypass");
  EXPECT_EQ(get("waf.test", "curl/8").status, 200);
}

TEST_F(SecurityProxyTest, WafChecksARequestBeforeTheSiteRefusesItsReferer) {
  // Every plug-in's post-remap check runs before the edge plug-in's site
  // steps: a hot link the site refuses has been through the WAF (which
  // logs its allow rule) all the same.
  startEventReader();
  HttpRequest request;
  request.host = "hotlink.test";
  request.target = "/page?q=1";
  request.timeout = 10s;
  request.headers = {{"User-Agent", "friend"}, {"Accept", "*/*"}, {"Referer", "http://hot.evil.example/page"}};
  EXPECT_EQ(send(request).status, 403);
  const auto lines = eventLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(fieldsOf(lines[0]).at(1), "hotlink-friend");
  EXPECT_EQ(fieldsOf(lines[0]).at(6), "allow");
  // Without the referer the same request is served.
  request.headers.pop_back();
  EXPECT_EQ(send(request).status, 200);
}

TEST_F(SecurityProxyTest, WafBlockStopsTheSiteSteps) {
  // The site's page rule redirects, unless the WAF, whose check comes first,
  // has refused the request.
  HttpResponse moved = get("steps.test", "good", true, "/old/x");
  EXPECT_EQ(moved.status, 301) << proxy_->diagnostics();
  EXPECT_EQ(moved.header("Location"), "http://steps.test/new");
  HttpResponse refused = get("steps.test", "bad", true, "/old/x");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.header("Location"), "");
}

TEST_F(SecurityProxyTest, DdosBlockStopsTheWafCheck) {
  // Every request the DDoS check lets through reaches the WAF, which logs
  // its allow rule; the request the DDoS check refuses never does. One
  // writer thread writes the events in order, so the other site's event
  // after the block closes the list.
  startEventReader();
  const auto [passed, status] = getUntilRefused("steps.test", "friend", 301);
  ASSERT_EQ(status, 403);
  EXPECT_EQ(get("hotlink.test", "friend").status, 200);
  const auto lines = eventLines(passed + 1);
  ASSERT_EQ(lines.size(), passed + 1);
  for (size_t i = 0; i < passed; ++i) EXPECT_EQ(fieldsOf(lines[i]).at(1), "steps-friend") << "event " << i;
  EXPECT_EQ(fieldsOf(lines.back()).at(1), "hotlink-friend");
}

TEST_F(SecurityProxyTest, ManagedCheckAnswers403) {
  startEventReader();
  EXPECT_EQ(get("waf.test", "curl/8", false).status, 403);
  const auto fields = fieldsOf(eventLines(1).at(0));
  ASSERT_EQ(fields.size(), 16u);
  EXPECT_EQ(fields[1], kAcceptMissing);
  EXPECT_EQ(fields[3], "Anomaly:Header:Accept-split----split--Missing-split--or-split--Empty");
  EXPECT_EQ(fields[4], "firewall_rules");
}

TEST_F(SecurityProxyTest, DdosThresholdAnswers403ThenServesAgainWithinTenSeconds) {
  // Threshold 300 per ten-second period: at most 300 pass, and once the
  // period ends the client is served again.
  const auto [passed, status] = getUntilRefused("ddos.test", "curl/8", 301);
  EXPECT_EQ(status, 403);
  EXPECT_LE(passed, 300u);
  EXPECT_GT(passed, 0u);
  const auto blocked_at = std::chrono::steady_clock::now();
  bool served = false;
  while (!served && std::chrono::steady_clock::now() - blocked_at < 11s) {
    served = get("ddos.test", "curl/8").status == 200;
    if (!served) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(served) << "still refused 11 s after the block";
  EXPECT_EQ(get("plain.test", "curl/8").status, 200);
}

TEST_F(SecurityProxyTest, SiteAddedAtRunTimeIsProtected) {
  startEventReader();
  EXPECT_EQ(get("late.test", "bad").status, 200);  // no record yet
  const std::string json = proxy_->jsonDir();
  ASSERT_EQ(edgejson::writeSite(json, "late.test", edgejson::defaultSite()), "");
  ASSERT_EQ(edgejson::writeSecurity(json, "late.test",
                                    securityDoc({}, {edgejson::customRule("late-bad", R"(http.user_agent eq "bad")", 1)})),
            "");
  HttpRequest reload;
  reload.host = "localhost";
  reload.target = "/_update_config?file=late.test&file=late.test_sec";
  HttpResponse r = proxytest::fetch(kProxyPort, reload);
  ASSERT_EQ(r.status, 200) << proxy_->diagnostics();
  EXPECT_EQ(r.body, R"({"status":"ok"})");
  EXPECT_EQ(get("late.test", "bad").status, 403);
  EXPECT_EQ(fieldsOf(eventLines(1).at(0)).at(1), "late-bad");
}

TEST_F(SecurityProxyTest, WildcardHostRuleBlocksAMixedCaseHost) {
  EXPECT_EQ(get("X.Wild.TEST", "bad").status, 403);
  EXPECT_EQ(get("x.wild.test", "good").status, 200);
}

TEST_F(SecurityProxyTest, FirstMatchingRequestIsNotDelayedWithoutAReader) {
  // No reader has the pipe open: the request is answered all the same (the
  // fetch gives up after 10 s), and the event waits for the reader.
  EXPECT_EQ(get("waf.test", "bad").status, 403);
  EXPECT_EQ(get("waf.test", "bad").status, 403);
  startEventReader();
  const auto lines = eventLines(2);
  EXPECT_EQ(lines.size(), 2u);
  for (const auto& line : lines) EXPECT_EQ(fieldsOf(line).size(), 16u) << line;
}

// Each security module loaded without the others: its hooks (steps of the
// shared hook continuations, added by the first module that uses them) still
// run and hand every transaction back.
class SecurityModuleAloneTest : public SecurityProxyTest {
 protected:
  // Each module gets a proxy of its own in the test.
  void SetUp() override {
    PROXYTEST_SKIP_WITHOUT_NAMESPACES();
    startOrigin();
  }
};

TEST_F(SecurityModuleAloneTest, EachSecurityModuleAloneServesRequests) {
  for (const char* module : {PULVANE_PLUGIN_PATH, GRELLIN_PLUGIN_PATH}) {
    SCOPED_TRACE(module);
    proxy_ = std::make_unique<ProxyHarness>(proxyOptions({module}));
    ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
    for (const char* target : {"/one", "/two"}) {
      HttpRequest request;
      request.host = "plain.test";
      request.target = target;
      request.timeout = 10s;
      const HttpResponse response = send(request);
      EXPECT_EQ(response.status, 200) << proxy_->diagnostics();
      EXPECT_EQ(response.body, std::string("origin says ") + target);
    }
  }
}

}  // namespace
