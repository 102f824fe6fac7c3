#include "plugins/firewall/ddos/ddos.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/log_thinner_testing.h"
#include "plugins/firewall/fake_transaction.h"
#include "plugins/firewall/holder_testing.h"
#include "plugins/firewall/request_fields.h"

namespace ddos {
namespace {

using firewall::FakeTransaction;
using firewall::testing::edgejson::Json;
namespace edgejson = firewall::testing::edgejson;

constexpr char kGoogleBotUa[] = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";

std::string ruleId(Id id) { return std::string(rule_infos[id].rule_id); }

Json securityWith(std::vector<Json> ddos_rules) {
  Json security = edgejson::defaultSecurity();
  security["DDos"]["L7"] = Json::array();
  for (Json& rule : ddos_rules) security["DDos"]["L7"].push_back(std::move(rule));
  return security;
}

TEST(DdosRulesTest, SensitivityAndActionCodes) {
  struct Case {
    int32_t code;
    int32_t threshold;
    int32_t action;
  };
  for (const Case& c : std::vector<Case>{{0, 1000, 0}, {1, 500, 1}, {2, 300, 2}, {3, 300, 3}, {-1, 300, 2}, {7, 300, 2}}) {
    EXPECT_EQ(getDdosSensitivity(c.code), c.threshold) << c.code;
    EXPECT_EQ(getDdosAction(c.code), c.action) << c.code;
  }
}

TEST(DdosRulesTest, BuildKeepsKnownEnabledRulesWhenGuarded) {
  auto rule = [](const std::string& id, int sensitivity, bool enable = true) {
    tavrel::DdosRule r;
    r.enable = enable;
    r.rule_id = id;
    r.sensitivity = sensitivity;
    r.action = 1;
    return r;
  };
  std::string upper = ruleId(kCrawlerRate);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<tavrel::DdosRule> rules = {
      rule(ruleId(kRequestRate), 0), rule(ruleId(kOriginRate), 1), rule(ruleId(kRequestRate), 2),
      rule(upper, 0),                rule(ruleId(kBadUserAgent), 0, false), rule("unknown", 0)};
  const Config guarded = buildConfig(rules, true, "a.example");
  ASSERT_EQ(guarded.keys(), (std::vector<Id>{kRequestRate, kOriginRate}));
  EXPECT_EQ(guarded.find(kRequestRate).threshold, 300);  // the later duplicate wins, in the first's place
  EXPECT_EQ(guarded.find(kOriginRate).threshold, 500);
  EXPECT_EQ(buildConfig(rules, false, "a.example").count(), 0u);
}

class DdosSitesTest : public ::testing::Test {
 protected:
  DdosSitesTest()
      : holder_({{"a.example", securityWith({edgejson::ddosRule(ruleId(kRequestRate), 2)})},
                 {"*.w.example", securityWith({edgejson::ddosRule(ruleId(kRequestRate), 2)})},
                 {"b.example", securityWith({edgejson::ddosRule(ruleId(kRequestRate), 2)})}},
                firewall::testing::guardedNode()),
        sites_(holder_.config(), detector_, model_, timers_.factory()) {
    sites_.callback(tavrel::SecurityConfigType::kAllSitesLoaded, "");
  }

  // One request through the post-remap hook's rules; true when it may go on.
  bool request(const std::string& host, const std::string& address, const char* user_agent = nullptr) {
    txn_.reset();
    txn_.request.host = host;
    txn_.request.client_address = address;
    txn_.request.headers.clear();
    if (user_agent != nullptr) txn_.request.headers.emplace_back("User-Agent", user_agent);
    const bool passed = detector_.check({kRequestRate, kBadUserAgent, kCrawlerRate},
                                        firewall::siteOf(holder_.config(), host), txn_);
    EXPECT_EQ(txn_.hand_backs, passed ? 0 : 1);
    if (!passed) {
      EXPECT_EQ(txn_.status, 403);
    }
    return passed;
  }

  // How many requests pass before the first one is refused (up to `limit`).
  int passesBeforeBlock(const std::string& host, const std::string& address, int limit,
                        const char* user_agent = nullptr) {
    for (int i = 0; i < limit; ++i) {
      if (!request(host, address, user_agent)) return i;
    }
    return limit;
  }

  // Reactors outlive their sites while the detector holds watchers: the
  // detector goes before the timers and the model they use.
  firewall::testing::TestHolder holder_;
  firewall::iptables::Iptables model_;
  firewall::ManualTimers timers_;
  Detector detector_;
  Sites sites_;
  FakeTransaction txn_;
};

TEST_F(DdosSitesTest, ThresholdIsStrictAndTheTickStartsAgain) {
  EXPECT_EQ(passesBeforeBlock("a.example", "192.0.2.1", 400), 300);
  EXPECT_FALSE(request("a.example", "192.0.2.1"));  // later requests of the period too
  EXPECT_TRUE(model_.has(firewall::iptables::blockRule("192.0.2.1")));
  EXPECT_EQ(model_.size(firewall::iptables::Table::kFilter, firewall::iptables::Chain::kInput), 1u);
  timers_.tickAll();
  EXPECT_FALSE(model_.has(firewall::iptables::blockRule("192.0.2.1")));
  EXPECT_EQ(sites_.manager().reactor("a.example")->clients(), 0u);  // the table is emptied
  EXPECT_EQ(passesBeforeBlock("a.example", "192.0.2.1", 400), 300);
}

TEST_F(DdosSitesTest, LinesOfBlockedRequestsAreThinnedAndTellTheCountHeldBack) {
  cdn_common::CapturedLog log;
  cdn_common::ThinnedLogFakeTime time;
  ASSERT_EQ(passesBeforeBlock("a.example", "192.0.2.1", 400), 300);
  ASSERT_EQ(log.count("[a.example]192.0.2.1 被加入防火墙拦截名单"), 1u);
  time.nextPeriod();
  log.clear();
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(request("a.example", "192.0.2.1"));
  const std::pair<const char*, const char*> lines[] = {
      {"[a.example]DDOS规则 该请求导致高总请求率 匹配成功,客户端IP 192.0.2.1", "[%s]DDOS规则 %s 匹配成功,客户端IP %s"},
      {"[a.example]设置HTTP状态码403", "[%s]设置HTTP状态码403"},
      {"[a.example]该请求被DDOS规则拦截", "[%s]该请求被DDOS规则拦截"},
  };
  for (const auto& [text, format] : lines) EXPECT_EQ(log.count(text), 1u) << text;
  EXPECT_EQ(log.lines().size(), 3u);
  time.nextPeriod();
  ASSERT_FALSE(request("a.example", "192.0.2.1"));
  for (const auto& [text, format] : lines) {
    EXPECT_EQ(log.count(text), 2u) << text;
    EXPECT_EQ(log.count(cdn_common::heldBackLine(999, format)), 1u) << text;
  }
  EXPECT_EQ(log.lines().size(), 9u);
}

TEST_F(DdosSitesTest, SitesAndAddressesCountSeparately) {
  EXPECT_EQ(passesBeforeBlock("a.example", "192.0.2.1", 400), 300);
  EXPECT_EQ(passesBeforeBlock("a.example", "192.0.2.2", 400), 300);
  EXPECT_EQ(passesBeforeBlock("b.example", "192.0.2.1", 400), 300);
}

TEST_F(DdosSitesTest, WildcardSiteIsFoundForAMixedCaseHost) {
  EXPECT_EQ(passesBeforeBlock("X.W.EXAMPLE", "192.0.2.1", 400), 300);
  EXPECT_EQ(passesBeforeBlock("unknown.example", "192.0.2.1", 400), 400);
}

TEST_F(DdosSitesTest, UserAgentRulesCountOnlyTheirRequests) {
  struct Case {
    const char* name;
    Id rule;
    const char* user_agent;
    int passes;
  };
  const std::vector<Case> cases = {
      {"rule 3 without a User-Agent", kBadUserAgent, nullptr, 400},
      {"rule 3 with one", kBadUserAgent, "curl/8", 300},
      {"rule 6 with a browser's", kCrawlerRate, "curl/8", 400},
      {"rule 6 with a crawler's", kCrawlerRate, kGoogleBotUa, 300},
  };
  for (const Case& c : cases) {
    holder_.setSecurity("a.example", securityWith({edgejson::ddosRule(ruleId(c.rule), 2)}));
    sites_.callback(tavrel::SecurityConfigType::kSiteSecurityUpdated, "a.example");
    EXPECT_EQ(passesBeforeBlock("a.example", "192.0.2.9", 400, c.user_agent), c.passes) << c.name;
  }
}

TEST_F(DdosSitesTest, UpdateResetsCountsAndASiteAddedLaterIsCreated) {
  EXPECT_EQ(passesBeforeBlock("a.example", "192.0.2.1", 400), 300);
  sites_.callback(tavrel::SecurityConfigType::kSiteSecurityUpdated, "a.example");
  EXPECT_TRUE(request("a.example", "192.0.2.1"));
  EXPECT_FALSE(model_.has(firewall::iptables::blockRule("192.0.2.1")));

  holder_.addSite("late.example", securityWith({edgejson::ddosRule(ruleId(kRequestRate), 1)}));
  sites_.callback(tavrel::SecurityConfigType::kSiteSecurityUpdated, "late.example");
  EXPECT_EQ(passesBeforeBlock("late.example", "192.0.2.1", 600), 500);
}

TEST_F(DdosSitesTest, GuardSwitchOffGivesSitesWithoutRules) {
  firewall::testing::TestHolder unguarded({{"a.example", securityWith({edgejson::ddosRule(ruleId(kRequestRate), 2)})}});
  Detector detector;
  Sites sites(unguarded.config(), detector, model_, timers_.factory());
  sites.callback(tavrel::SecurityConfigType::kAllSitesLoaded, "");
  EXPECT_TRUE(sites.manager().has("a.example"));
  EXPECT_FALSE(detector.has("a.example"));
  // The node file's guard switch alone does not rebuild a site...
  unguarded.setNode(firewall::testing::guardedNode());
  sites.callback(tavrel::SecurityConfigType::kNodeRulesUpdated, "");
  EXPECT_FALSE(detector.has("a.example"));
  // ...its next security file does.
  sites.callback(tavrel::SecurityConfigType::kSiteSecurityUpdated, "a.example");
  EXPECT_TRUE(detector.has("a.example"));
  sites.callback(tavrel::SecurityConfigType::kSiteDeleted, "a.example");
}

TEST_F(DdosSitesTest, RemovedSiteStopsCountingAndItsTimerStops) {
  const size_t timers = timers_.live();
  sites_.callback(tavrel::SecurityConfigType::kSiteDeleted, "a.example");
  EXPECT_FALSE(sites_.manager().has("a.example"));
  EXPECT_EQ(timers_.live(), timers - 1);
  EXPECT_FALSE(detector_.has("a.example"));
}

TEST_F(DdosSitesTest, TicksUpdatesAndRemovalWhileRequestsRun) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      FakeTransaction t;
      t.request.host = "a.example";
      t.request.client_address = "192.0.2." + std::to_string(w);
      while (!stop.load()) {
        t.reset();
        const bool passed = detector_.check({kRequestRate}, "a.example", t);
        if (passed ? t.hand_backs != 0 : (t.hand_backs != 1 || t.status != 403)) wrong.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    timers_.tickAll();
    sites_.callback(tavrel::SecurityConfigType::kSiteSecurityUpdated, "a.example");
    if (round % 10 == 0) sites_.callback(tavrel::SecurityConfigType::kSiteDeleted, "a.example");
  }
  stop.store(true);
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(DdosSitesTest, OriginErrorRuleCountsAtItsOwnHook) {
  holder_.setSecurity("a.example", securityWith({edgejson::ddosRule(ruleId(kOriginErrorRate), 2)}));
  sites_.callback(tavrel::SecurityConfigType::kSiteSecurityUpdated, "a.example");
  EXPECT_EQ(passesBeforeBlock("a.example", "192.0.2.1", 400), 400);  // not counted after remap
  int passed = 0;
  for (int i = 0; i < 400; ++i) {
    txn_.reset();
    if (!detector_.check({kOriginErrorRate}, "a.example", txn_)) break;
    ++passed;
  }
  EXPECT_EQ(passed, 300);
}

}  // namespace
}  // namespace ddos
