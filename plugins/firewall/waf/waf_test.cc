/*
 * Runs the WAF against fake transactions and checks what each request gets: whether it is resumed
 * or blocked, its status, its number of hand-backs and the events recorded. One group feeds JSON
 * records through a holder and Sites, so a change takes effect only once the matching callback is
 * sent. The other hands ready-made Configs to a bare SiteManager and compares Detector::process
 * with a reference that walks the same registries rule by rule. Two tests change the rules while
 * worker threads send requests, and the log tests move a fake clock to check the thinning of
 * repeated lines.
 */
#include "plugins/firewall/waf/waf.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/log_thinner_testing.h"
#include "plugins/firewall/fake_transaction.h"
#include "plugins/firewall/holder_testing.h"
#include "plugins/firewall/request_fields.h"

namespace waf {
namespace {

using firewall::Event;
using firewall::FakeTransaction;
using firewall::testing::edgejson::Json;
namespace edgejson = firewall::testing::edgejson;

// The comparison is for equality: "bad" matches, while an agent that merely contains the word does
// not.
constexpr char kBadAgent[] = R"(http.user_agent eq "bad")";

// Agent codes are not Action values: code 0 means allow, yet kChallenge is the enumerator with
// value 0, so a plain cast would be wrong. Codes 2, 7 and -1 have no meaning of their own and must
// end in challenge, not in an action that lets the request through.
TEST(WafActionTest, AgentCodesMapToActions) {
  struct Case {
    int32_t code;
    std::string_view name;
  };
  const std::vector<Case> cases = {{0, "allow"},     {1, "block"},     {2, "challenge"},   {3, "bypass"},
                                   {4, "challenge"}, {5, "jschallenge"}, {6, "captcha"}, {7, "challenge"},
                                   {-1, "challenge"}};
  for (const Case& c : cases) EXPECT_EQ(action_str[getWafAction(c.code)], c.name) << c.code;
  EXPECT_TRUE(passes(getWafAction(0)));
  EXPECT_TRUE(passes(getWafAction(3)));
  EXPECT_FALSE(passes(getWafAction(1)));
}

// Appends to the default document, keeping the order given. That order matters, since the first
// custom rule that matches decides the request.
Json security(std::vector<Json> managed, std::vector<Json> custom) {
  Json doc = edgejson::defaultSecurity();
  for (Json& rule : managed) doc["ManagedRules"].push_back(std::move(rule));
  for (Json& rule : custom) doc["CustomRules"].push_back(std::move(rule));
  return doc;
}

// The identifier as records and events spell it; rule_infos is indexed by the enumerator.
std::string managedId(ManagedId id) { return std::string(rule_infos[id].id); }

class WafSitesTest : public ::testing::Test {
 protected:
  // In managedRule the flag says whether the rule is enabled and the number is the agent's action
  // code, so Referer is off and Accept challenges. "agent-bad" (1, block) and "agent-bad-too" (6,
  // captcha) share one expression, so the recorded action shows which of them decided.
  explicit WafSitesTest(Json node = firewall::testing::guardedNode())
      : holder_({{"a.example", security({edgejson::managedRule(managedId(kRefererMissOrEmpty), false, 1),
                                         edgejson::managedRule(managedId(kAcceptMissOrEmpty), true, 4)},
                                        {edgejson::customRule("agent-bad", kBadAgent, 1),
                                         edgejson::customRule("agent-bad-too", kBadAgent, 6),
                                         edgejson::customRule("agent-bypass", R"(http.user_agent eq "friend")", 3)})},
                 {"*.w.example", security({}, {edgejson::customRule("wild", kBadAgent, 1)})}},
                node),
        sites_(holder_.config(), detector_, [this](const Event& e) { events_.push_back(e); }) {
    sites_.initWafSiteConfigure();
  }

  // Returns a reference to the fixture's single transaction, which the next call overwrites: read
  // one result before making another request. A Referer is sent each time, so with_accept alone
  // decides whether a managed check of a.example can match.
  FakeTransaction& request(const std::string& host, const std::string& user_agent, bool with_accept = true) {
    txn_ = FakeTransaction();
    txn_.request.host = host;
    txn_.request.path = "index.html";
    txn_.request.client_address = "192.0.2.5";
    txn_.request.headers = {{"User-Agent", user_agent}, {"Referer", "http://a.example/"}};
    if (with_accept) txn_.request.headers.emplace_back("Accept", "*/*");
    // siteOf turns the host into the key of its record, the way process() expects it; a host
    // without a record gives "".
    detector_.process(firewall::siteOf(holder_.config(), host), txn_);
    EXPECT_EQ(txn_.hand_backs, 1);
    return txn_;
  }

  // The order of declaration matters: sites_ is built from the holder's config and the detector
  // and its sink writes to events_, so these must exist before it and outlive it.
  firewall::testing::TestHolder holder_;
  std::vector<Event> events_;
  Detector detector_;
  Sites sites_;
  FakeTransaction txn_;
};

// The agent would match rules of a.example and *.w.example, so this also shows that one site's
// rules do not reach another host.
TEST_F(WafSitesTest, HostWithoutRulesIsResumedWithoutEvent) {
  EXPECT_EQ(request("other.example", "bad").outcome, FakeTransaction::Outcome::kResumed);
  EXPECT_TRUE(events_.empty());
}

// Both "agent-bad" and "agent-bad-too" match here. A single event with "block" shows that the walk
// stopped at the first and never reached the captcha rule.
TEST_F(WafSitesTest, FirstMatchingCustomRuleBlocksAndRecordsOneEvent) {
  EXPECT_EQ(request("a.example", "bad").status, 403);
  ASSERT_EQ(events_.size(), 1u);
  const Event& e = events_[0];
  // For a custom rule the ray id and the rule id both carry the rule's name, while the rule name
  // field stays empty; a managed rule fills that field with its title.
  EXPECT_EQ(e[Event::kRayId], "agent-bad");
  EXPECT_EQ(e[Event::kRuleId], "agent-bad");
  EXPECT_EQ(e[Event::kRuleName], "");
  EXPECT_EQ(e[Event::kServeType], "custom_rules");
  EXPECT_EQ(e[Event::kTriggeringCondition], "");
  EXPECT_EQ(e[Event::kAction], "block");
  EXPECT_EQ(e[Event::kResult], "success");
  EXPECT_EQ(e[Event::kIpV4], "192.0.2.5");
  EXPECT_EQ(e[Event::kDomain], "a.example");
  EXPECT_EQ(e[Event::kMethod], "GET");
  EXPECT_EQ(e[Event::kHttpVersion], "HTTP/1.1");
  EXPECT_EQ(e[Event::kPath], "index.html");
  EXPECT_EQ(e[Event::kUserAgent], "bad");
  // An empty field is printed as a dash: here the rule name before the serve type and the
  // triggering condition after it.
  EXPECT_NE(e.toString().find(" - custom_rules - block success "), std::string::npos) << e.toString();
}

// The request lacks Accept, so the managed rule would answer 403 if the bypass did not end the
// walk.
TEST_F(WafSitesTest, BypassLetsTheRequestThroughAndIsRecorded) {
  EXPECT_EQ(request("a.example", "friend", false).outcome, FakeTransaction::Outcome::kResumed);
  ASSERT_EQ(events_.size(), 1u);  // the managed Accept check never ran
  EXPECT_EQ(events_[0][Event::kAction], "bypass");
}

// A disabled managed rule still has its watcher: its check matches, the reactor lets the request
// go on without an event, and the next check gets its turn. The request is built by hand because
// request() always sends a Referer.
TEST_F(WafSitesTest, DisabledManagedRuleIsPassedAndTheNextOneReacts) {
  // No Referer (rule disabled) and no Accept (challenge).
  txn_ = FakeTransaction();
  txn_.request.host = "a.example";
  txn_.request.headers = {{"User-Agent", "curl/8"}};
  detector_.process("a.example", txn_);
  EXPECT_EQ(txn_.status, 403);
  ASSERT_EQ(events_.size(), 1u);
  const Event& e = events_[0];
  EXPECT_EQ(e[Event::kRuleId], managedId(kAcceptMissOrEmpty));
  EXPECT_EQ(e[Event::kRuleName], "Anomaly:Header:Accept - Missing or Empty");
  EXPECT_EQ(e[Event::kServeType], "firewall_rules");
  EXPECT_EQ(e[Event::kAction], "challenge");
}

// The NOTE lines of the WAF's reactions, read on a fake clock.
class WafLogTest : public WafSitesTest {
 protected:
  // Builds the whole line, site prefix included, because the log is counted by full text. The
  // Chinese part says that a WAF managed rule was triggered.
  static std::string triggered(ManagedId id) {
    return "[a.example] " + std::string(rule_infos[id].log_name) + " WAF托管规则被触发";
  }
  // `count` requests to a.example, after one that leaves nothing held back.
  void requests(int count, const std::string& user_agent, bool with_accept) {
    // This first request makes the log report any count still held back from earlier ones. Moving
    // to a new period and emptying log and events afterwards leaves only the counted requests to
    // be seen, the first of which is written again.
    request("a.example", user_agent, with_accept);
    time_.nextPeriod();
    log_.clear();
    events_.clear();
    for (int i = 0; i < count; ++i) request("a.example", user_agent, with_accept);
  }

  // Members of the derived fixture are built after the base has run initWafSiteConfigure(), so
  // start-up comes before the capture.
  cdn_common::CapturedLog log_;
  cdn_common::ThinnedLogFakeTime time_;
};

TEST_F(WafLogTest, DisabledManagedRuleWritesNoTriggeredLine) {
  // No Referer (its rule is disabled), no Accept (its rule challenges).
  txn_ = FakeTransaction();
  txn_.request.host = "a.example";
  txn_.request.headers = {{"User-Agent", "curl/8"}};
  // Starts a fresh period so that thinning cannot suppress the line expected once below, nor be
  // the reason why the other one is absent.
  time_.nextPeriod();
  detector_.process("a.example", txn_);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(log_.count(triggered(kRefererMissOrEmpty)), 0u);
  EXPECT_EQ(log_.count(triggered(kAcceptMissOrEmpty)), 1u);
}

// Thinning applies to log lines only, not to events. Of 1000 requests in one period the first
// writes its lines and 999 are held back; that number appears only when the same line is next
// written in a later period.
TEST_F(WafLogTest, LinesOfMatchingRequestsAreThinnedAndTellTheCountHeldBack) {
  struct Case {
    const char* user_agent;
    bool accept;
    // The format is needed as well as the text because the held-back line is built from the
    // format, without the site filled in.
    std::vector<std::pair<std::string, const char*>> lines;  // text, and its format
  };
  // "bad" is stopped by a custom rule. "curl/8" matches none of them and, lacking Accept, is
  // stopped by the managed rule, so both kinds of reaction are covered with their three lines
  // each.
  const Case cases[] = {
      {"bad",
       true,
       {{"[a.example] agent-bad 自定义规则匹配成功", "[%s] %s 自定义规则匹配成功"},
        {"[a.example]WAF自定义安全事件日志已上报", "[%s]WAF自定义安全事件日志已上报"},
        {"[a.example]HTTP请求被站点WAF自定义规则阻止", "[%s]HTTP请求被站点WAF自定义规则阻止"}}},
      {"curl/8",
       false,
       {{triggered(kAcceptMissOrEmpty), "[%s] %s WAF托管规则被触发"},
        {"[a.example]WAF托管安全事件已上报", "[%s]WAF托管安全事件已上报"},
        {"[a.example]HTTP请求被WAF托管规则阻止", "[%s]HTTP请求被WAF托管规则阻止"}}},
  };
  for (const Case& c : cases) {
    requests(1000, c.user_agent, c.accept);
    EXPECT_EQ(events_.size(), 1000u) << c.user_agent;  // every reaction is still recorded
    for (const auto& [text, format] : c.lines) {
      EXPECT_EQ(log_.count(text), 1u) << text;
      EXPECT_EQ(log_.count(cdn_common::heldBackLine(999, format)), 0u) << text;
    }
    time_.nextPeriod();
    request("a.example", c.user_agent, c.accept);
    for (const auto& [text, format] : c.lines) {
      EXPECT_EQ(log_.count(text), 2u) << text;
      EXPECT_EQ(log_.count(cdn_common::heldBackLine(999, format)), 1u) << text;
    }
    // With three lines per case this is 2 * 3 + 3 = 9: each line written twice, plus one held-back
    // notice for each. The exact total also rules out unexpected lines.
    EXPECT_EQ(log_.lines().size(), 2 * c.lines.size() + c.lines.size()) << c.user_agent;
  }
}

// Without the node rule "agent-bad" would block this request. The allow must end the walk before
// the site's rules, and leave its own event as the only one.
TEST_F(WafSitesTest, NodeAllowRuleDecidesBeforeTheHostsRules) {
  Json node = firewall::testing::guardedNode();
  node["WafNodeRules"].push_back(edgejson::customRule("node-allow", kBadAgent, 0));
  holder_.setNode(node);
  // Changing the holder alone does not touch the registries; the callback makes Sites read the
  // node's rules again. They belong to no host, hence the empty name.
  sites_.callback(tavrel::SecurityConfigType::kNodeRulesUpdated, "");
  EXPECT_EQ(request("a.example", "bad").outcome, FakeTransaction::Outcome::kResumed);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0][Event::kRuleId], "node-allow");
  EXPECT_EQ(events_[0][Event::kAction], "allow");
}

// The record's key is "*.w.example", so the host must be matched regardless of case and against
// the wildcard before any rule can be found.
TEST_F(WafSitesTest, WildcardSiteAppliesToAMixedCaseHost) {
  EXPECT_EQ(request("X.W.EXAMPLE", "bad").status, 403);
  EXPECT_EQ(request("x.w.example", "good").outcome, FakeTransaction::Outcome::kResumed);
}

// The first request shows that a record in the holder is not enough: until the callback registers
// its watchers, the site has no rules to run.
TEST_F(WafSitesTest, SiteAddedAtRunTimeIsProtected) {
  holder_.addSite("late.example", security({}, {edgejson::customRule("late", kBadAgent, 1)}));
  EXPECT_EQ(request("late.example", "bad").outcome, FakeTransaction::Outcome::kResumed);
  sites_.callback(tavrel::SecurityConfigType::kSiteSecurityUpdated, "late.example");
  EXPECT_EQ(request("late.example", "bad").status, 403);
}

TEST_F(WafSitesTest, DeletedSitesRulesNoLongerApply) {
  // The snapshot shares ownership of the watcher list, and each callback in turn holds its reactor
  // and rule by shared_ptr, so all of them outlive the removal below.
  auto in_flight = detector_.custom.find("a.example");
  sites_.callback(tavrel::SecurityConfigType::kSiteDeleted, "a.example");
  EXPECT_FALSE(sites_.manager().has("a.example"));
  EXPECT_FALSE(detector_.custom.has("a.example"));
  EXPECT_FALSE(detector_.managed.has("a.example"));
  // A hook that copied the list before the removal still runs it safely.
  FakeTransaction t;
  t.request.headers = {{"User-Agent", "bad"}};
  // False means that the reactor has answered the request. The first watcher is "agent-bad", hence
  // the 403 even though the site is gone.
  EXPECT_FALSE(in_flight->front().callback(in_flight->front().key, t));
  EXPECT_EQ(t.status, 403);
}

// While the site is removed, requests are resumed without an event, so the number blocked varies
// between runs. What must hold is one hand-back per request and one event per block.
TEST(WafConcurrencyTest, SiteUpdatedAndRemovedWhileRequestsRun) {
  firewall::testing::TestHolder holder({{"a.example", security({}, {edgejson::customRule("bad", kBadAgent, 1)})}},
                                       firewall::testing::guardedNode());
  Detector detector;
  // The sink runs on the worker threads, so it counts atomically instead of appending to a plain
  // vector as the fixture does.
  std::atomic<int> events{0};
  Sites sites(holder.config(), detector, [&events](const Event&) { events.fetch_add(1); });
  sites.initWafSiteConfigure();
  std::atomic<bool> stop{false};
  std::atomic<int> blocked{0};
  std::atomic<int> wrong_hand_backs{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&] {
      while (!stop.load()) {
        FakeTransaction t;
        t.request.host = "a.example";
        t.request.headers = {{"User-Agent", "bad"}};
        detector.process("a.example", t);
        if (t.hand_backs != 1) wrong_hand_backs.fetch_add(1);
        if (t.outcome == FakeTransaction::Outcome::kBlocked) blocked.fetch_add(1);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    sites.callback(tavrel::SecurityConfigType::kSiteSecurityUpdated, "a.example");
    // Removes the site in rounds 0, 10, ... 190. The record stays in the holder, so the update of
    // the next round creates the site anew.
    if (round % 10 == 0) sites.callback(tavrel::SecurityConfigType::kSiteDeleted, "a.example");
  }
  stop.store(true);
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong_hand_backs.load(), 0);
  EXPECT_EQ(events.load(), blocked.load());  // one event per decision
}

// The detector runs each site's rules from one flat list built when the
// watchers change. The reference here walks the watcher registries rule by
// rule instead: the node's custom rules, the site's, then the site's managed
// checks, each through its watcher's callback.
void processRuleByRule(const Detector& detector, const std::string& site, firewall::Transaction& t) {
  // Returns false once a rule has answered the transaction, and true when none did or the site has
  // no watchers.
  auto runCustom = [&](const std::string& key) {
    CustomDetector::Snapshot watchers = detector.custom.find(key);
    if (!watchers) return true;
    for (const CustomWatcher& watcher : *watchers) {
      if (!watcher.callback(watcher.key, t)) return false;
    }
    return true;
  };
  // Returns without resume(): the reactor has already handed the transaction back, even for an
  // allow, and a second hand-back would break the exactly-once rule.
  if (!runCustom(kFullSite)) return;
  if (!site.empty() && !runCustom(site)) return;
  ManagedDetector::Snapshot managed = site.empty() ? nullptr : detector.managed.find(site);
  if (managed) {
    for (const ManagedWatcher& watcher : *managed) {
      // A check that matches is not yet a decision: for a disabled rule the callback returns true
      // and the loop goes on to the next check.
      if (handler[watcher.key](t) && !watcher.callback(watcher.key, t)) return;
    }
  }
  t.resume();
}

struct RuleCase {
  const char* name;
  const char* expression;
  Action action;
  bool compiled;  // else compiled on demand from the text
};

Config customConfig(const std::vector<RuleCase>& rules) {
  Config config;
  for (const RuleCase& r : rules) {
    // The reference points into the config's vector, so each rule is filled completely before the
    // next lookup, which may add an element and move the others.
    CustomRule& rule = config[r.name];
    rule.expression = r.expression;
    rule.action = r.action;
    if (r.compiled) rule.compiled = cdn_common::LuaExpr::compile(r.expression);
  }
  return config;
}

// A ManagedRule starts out disabled, so the flag is set explicitly either way. All rules get the
// same action; the rule id in the event tells them apart.
Config withManaged(Config config, std::vector<std::pair<ManagedId, bool>> managed) {
  for (const auto& [id, enabled] : managed) {
    config[id].disabled = !enabled;
    config[id].action = kJsChallenge;
  }
  return config;
}

class WafProgramTest : public ::testing::Test {
 protected:
  // Hand-backs are part of the comparison, so answering a request twice counts as a difference
  // even if the outcome is the same.
  struct Decision {
    FakeTransaction::Outcome outcome;
    int status;
    int hand_backs;
    std::vector<std::string> events;  // rule id and action of each
    bool operator==(const Decision&) const = default;
  };
  struct Request {
    std::string site;
    std::string user_agent;
    std::string path;
    std::string address;
    bool https;
    bool accept;
  };

  // The manager calls this factory with a site's name to get its reactor. The sink takes a lock
  // because one test reacts on several threads at once.
  WafProgramTest()
      : sites_([this](const std::string& name) {
          return Reactor::create(name, detector_, [this](const Event& e) {
            std::lock_guard lock(events_mutex_);
            events_.push_back(e[Event::kRuleId] + " " + e[Event::kAction]);
          });
        }) {}

  // Each call builds a fresh transaction from the same Request, so both ways of running the rules
  // see identical input. It empties the shared event list, so it must not run while other threads
  // send requests.
  template <typename Process>
  Decision decide(const Request& r, Process&& process) {
    FakeTransaction t;
    t.request.scheme = r.https ? "https" : "http";
    t.request.host = r.site.empty() ? "nosite.example" : r.site;
    t.request.path = r.path;
    t.request.client_address = r.address;
    t.request.headers = {{"User-Agent", r.user_agent}};
    if (r.accept) t.request.headers.emplace_back("Accept", "*/*");
    {
      std::lock_guard lock(events_mutex_);
      events_.clear();
    }
    // Called with the mutex released, because the sink locks the same non-recursive mutex during
    // the call and would otherwise deadlock.
    process(r.site, t);
    std::lock_guard lock(events_mutex_);
    return Decision{t.outcome, t.status, t.hand_backs, events_};
  }

  // Crosses 5 sites, 5 agents, 6 paths and 2 schemes into 300 requests. Besides known sites it
  // covers one without watchers, the empty key and the node's own pseudo-site.
  static std::vector<Request> requests() {
    std::vector<Request> out;
    for (const char* site : {"shop.example", "bare.example", "unknown.example", "", kFullSite}) {
      for (const char* agent : {"Mozilla/5.0", "friend", "a bad bot", "", "evil"}) {
        for (const char* path : {"index.html", "cart", "pay", "lazy", ".env", "x.env"}) {
          for (bool https : {false, true}) {
            out.push_back({site, agent, path, https ? "192.0.2.9" : "192.0.2.1", https, !https || *path == 'x'});
          }
        }
      }
    }
    return out;
  }

  void expectSameDecisions(const char* when) {
    for (const Request& r : requests()) {
      const Decision program = decide(r, [this](const std::string& s, FakeTransaction& t) { detector_.process(s, t); });
      const Decision reference =
          decide(r, [this](const std::string& s, FakeTransaction& t) { processRuleByRule(detector_, s, t); });
      EXPECT_EQ(program, reference) << when << ": site '" << r.site << "' agent '" << r.user_agent << "' path '"
                                    << r.path << "' https " << r.https;
      // Stops at the first difference, as one cause could otherwise print hundreds of messages. A
      // failure from an earlier step has the same effect.
      if (HasFailure()) return;
    }
  }

  // Besides an allow, the node gets an expression with an unknown operator and one compiled on
  // demand; both ways of running the rules must treat these alike.
  const Config node_a_ = customConfig({{"node-allow", R"(http.user_agent eq "friend")", kAllow, true},
                                       {"node-broken", R"(http.host foo "x")", kBlock, true},
                                       {"node-lazy", R"(http.request.uri.path eq "lazy")", kBlock, false}});
  const Config node_b_ = customConfig({{"node-evil", R"(http.user_agent contains "evil")", kCaptcha, true}});
  // In "never", `not` covers only the host comparison, which is false on shop.example. A plain
  // http request for "cart" therefore reaches the last rule and is blocked there, while over https
  // "trusted" lets it through first.
  const Config shop_a_ = withManaged(
      customConfig({{"never", R"(not (http.host eq "shop.example") and http.request.uri.path eq "cart")", kBlock, true},
                    {"bad-agent", R"(http.user_agent contains "bad")", kBlock, true},
                    {"pay-plain", R"(not ssl and http.request.uri.path eq "pay")", kChallenge, true},
                    {"env", R"(http.request.uri.path matches ".*\\.env$")", kBlock, false},
                    {"trusted", R"(ip.src in {"192.0.2.9"})", kBypass, true},
                    {"paths", R"(http.request.uri.path eq "lazy" or http.request.uri.path eq "x.env")", kChallenge,
                     true},
                    {"cart", R"(http.request.uri.path eq "cart")", kBlock, true}}),
      {{kUserAgentMissOrEmpty, true}, {kRefererMissOrEmpty, false}, {kAcceptMissOrEmpty, true}});
  // Mozilla/5.0 gets past "agent", which allows other agents. Over http, "cart" then meets the JS
  // challenge, whereas "index.html" goes on to "three" and gets the captcha.
  const Config shop_b_ =
      withManaged(customConfig({{"not-get", R"(http.request.method ne "GET")", kBlock, true},
                                {"agent", R"(http.user_agent ne "Mozilla/5.0")", kAllow, true},
                                {"cart", R"(http.request.uri.path eq "cart" or ssl)", kJsChallenge, true},
                                {"get-evil", R"(http.request.method eq "GET" and http.user_agent eq "evil")", kBlock,
                                 true},
                                {"three", R"(http.user_agent ne "" and ssl ne true and http.host ne "x")", kCaptcha,
                                 true},
                                {"no-agent", R"(http.user_agent ne "" and http.request.uri.path ne "lazy")", kCaptcha,
                                 true}}),
                  {{kAcceptMissOrEmpty, true}});
  // Managed rules only. decide() never sends a Referer, so a request with an empty agent fits both
  // rules and the event shows which came first.
  const Config bare_ = withManaged(Config(), {{kUserAgentMissOrEmpty, true}, {kRefererMissOrEmpty, true}});

  std::mutex events_mutex_;
  std::vector<std::string> events_;
  Detector detector_;
  SiteManager sites_;
};

// Each step changes one registry entry and compares all requests again, so a program left stale by
// any kind of update shows up. Adding a known site replaces its rules.
TEST_F(WafProgramTest, SameDecisionsAsRuleByRuleAcrossUpdates) {
  expectSameDecisions("no sites");
  sites_.add(kFullSite, node_a_);
  sites_.add("shop.example", shop_a_);
  sites_.add("bare.example", bare_);
  expectSameDecisions("first rules");
  sites_.add("shop.example", shop_b_);
  expectSameDecisions("site updated");
  sites_.add(kFullSite, node_b_);
  expectSameDecisions("node rules updated");
  sites_.remove("shop.example");
  expectSameDecisions("site removed");
  // Takes the node's rules away by an update with an empty Config, the other route besides
  // remove().
  sites_.add(kFullSite, Config());
  expectSameDecisions("node rules gone");
}

TEST_F(WafProgramTest, UpdatesWhileRequestsRunEndInTheSameDecisions) {
  sites_.add(kFullSite, node_a_);
  sites_.add("shop.example", shop_a_);
  sites_.add("bare.example", bare_);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong_hand_backs{0};
  std::atomic<int> runs{0};
  std::vector<std::thread> workers;
  const std::vector<Request> table = requests();
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      // Each worker starts at its own index and steps by 7, which shares no factor with the
      // table's 300 entries, so it comes round to every request if it runs long enough.
      for (size_t i = static_cast<size_t>(w); !stop.load(); i = (i + 7) % table.size()) {
        FakeTransaction t;
        t.request.host = "shop.example";
        t.request.path = table[i].path;
        t.request.headers = {{"User-Agent", table[i].user_agent}};
        detector_.process(table[i].site, t);
        if (t.hand_backs != 1) wrong_hand_backs.fetch_add(1);
        runs.fetch_add(1);
      }
    });
  }
  // At least 60 rounds, and more until 1000 requests have run, so the updates overlap with
  // requests even when the workers are slow to start.
  for (int round = 0; round < 60 || runs.load() < 1000; ++round) {
    sites_.add("shop.example", round % 2 ? shop_a_ : shop_b_);
    if (round % 3 == 0) sites_.add(kFullSite, round % 2 ? node_a_ : node_b_);
    // bare.example is removed in rounds 0, 5, 10 and so on and returns two rounds later, so
    // requests meet it both with and without rules.
    if (round % 5 == 0) sites_.remove("bare.example");
    if (round % 5 == 2) sites_.add("bare.example", bare_);
  }
  stop.store(true);
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong_hand_backs.load(), 0);
  // Runs only after the join, since decide() relies on having the event list to itself. It checks
  // that the last rebuild published the rules now registered.
  expectSameDecisions("after the updates");
}

class UnguardedWafSitesTest : public WafSitesTest {
 protected:
  UnguardedWafSitesTest() : WafSitesTest(edgejson::node()) {}
};

// The custom rules are skipped at start-up, yet the site is still created for its managed rules.
// The request fits "agent-bad" and also lacks Accept; the serve type shows that the managed rule
// answered.
TEST_F(UnguardedWafSitesTest, CustomRulesNeedTheGuardSwitchManagedOnesDoNot) {
  EXPECT_FALSE(detector_.custom.has("a.example"));
  EXPECT_EQ(request("a.example", "bad", false).status, 403);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0][Event::kServeType], "firewall_rules");
}

class NodeSwitchWafSitesTest : public WafSitesTest {
 protected:
  // Static because it supplies the argument of the base constructor, before the object exists. The
  // guard switch stays on, so only the firewall switch can hold the rule back.
  static Json nodeWithRuleButFirewallOff() {
    Json node = firewall::testing::guardedNode();
    node["enable_firewall_node"] = false;
    node["WafNodeRules"].push_back(edgejson::customRule("node-block", R"(http.user_agent eq "evil")", 1));
    return node;
  }
  NodeSwitchWafSitesTest() : WafSitesTest(nodeWithRuleButFirewallOff()) {}
};

// other.example has no record, so only a node rule can block it. The switch stays off throughout:
// start-up honours it and leaves the rule out, while the callback for updated node rules loads the
// rule regardless.
TEST_F(NodeSwitchWafSitesTest, NodeRulesWaitForTheFirewallSwitchOnlyAtStartUp) {
  EXPECT_EQ(request("other.example", "evil").outcome, FakeTransaction::Outcome::kResumed);
  sites_.callback(tavrel::SecurityConfigType::kNodeRulesUpdated, "");
  EXPECT_EQ(request("other.example", "evil").status, 403);
}

}  // namespace
}  // namespace waf
