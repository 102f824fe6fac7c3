#pragma once
// The WAF plug-in's model: per site, custom rules (rule expressions) and
// managed rules (the 16 checks of checks.h), plus node-wide custom rules under
// the pseudo-site "full_site". A request runs through the node's custom
// rules, its site's custom rules, then its site's managed rules; the first
// rule in force that matches decides it and records one security event:
// "allow" and "bypass" let it through without further WAF rules, every other
// action answers 403.
//
//   Config            one site's rule set, built from the holder (Sites)
//   Reactor           firewall::Reactor<waf::Config>: one per site
//   Detector          the two watcher registries and the hook logic, which
//                     runs each site's rules from a flat program that the
//                     detector rebuilds whenever the site's watchers change
//   Sites             the site manager and the holder's WAF slot
//
// Thread safety: Detector::process and the reactors' handle() run on many
// transaction threads at once; Sites' operations on the configuration
// loader's thread (or the start-up thread), one at a time.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/src/lua_expr.h"
#include "plugins/firewall/event.h"
#include "plugins/firewall/framework.h"
#include "plugins/firewall/transaction.h"
#include "plugins/firewall/waf/checks.h"
#include "plugins/tavrel/config/global_config.h"

namespace waf {

inline constexpr char kFullSite[] = "full_site";

// WAF action index and its name in events.
enum Action : int32_t {
  kChallenge = 0,
  kBlock = 1,
  kJsChallenge = 2,
  kAllow = 3,
  kBypass = 4,
  kCaptcha = 5,
};
extern const std::array<std::string_view, 6> action_str;

// The agent's action codes: 0 allow, 1 block, 3 bypass, 4 challenge, 5 JS
// challenge, 6 captcha; anything else challenge.
Action getWafAction(int32_t code);
bool getWafRuleEnable(bool enable);
// Whether the action lets the request through.
bool passes(Action action);

struct ManagedRule {
  ManagedId id = kUserAgentMissOrEmpty;
  bool disabled = true;
  Action action = kBlock;
};

struct CustomRule {
  std::string name;
  std::string description;  // nothing fills it
  std::string expression;
  Action action = kBlock;
  std::shared_ptr<const cdn_common::LuaExpr> compiled;  // null: compiled on demand
};

class Config {
 public:
  ManagedRule& operator[](ManagedId id);
  CustomRule& operator[](const std::string& name);
  bool has(ManagedId id) const;
  bool has(const std::string& name) const;
  ManagedRule find(ManagedId id) const;
  CustomRule find(const std::string& name) const;
  std::vector<ManagedId> managedKeys() const;
  std::vector<std::string> customKeys() const;
  const std::vector<CustomRule>& customRules() const { return custom_rules_; }
  size_t managedRuleCount() const { return managed_rules_.size(); }
  size_t customRuleCount() const { return custom_rules_.size(); }

  // Record conversions (see Sites): unknown identifiers are skipped; custom
  // rules only when enabled and the node's guard switch is on.
  bool addManaged(const tavrel::ManagedRule& record);
  bool addCustom(const tavrel::CustomRule& record, bool guard_enabled);

 private:
  std::vector<ManagedRule> managed_rules_;
  std::vector<CustomRule> custom_rules_;
};

}  // namespace waf

namespace firewall {
template <>
class Reactor<waf::Config>;
}  // namespace firewall

namespace waf {

// The watchers' callbacks: true lets the request go on, false means the
// site's reactor has answered it. Plain function objects rather than
// std::function, so the detector's per-request walk calls them directly.
struct CustomCallback {
  std::shared_ptr<firewall::Reactor<Config>> reactor;
  std::shared_ptr<const CustomRule> rule;  // as the reactor registered it
  bool operator()(const std::string& name, firewall::Transaction& transaction) const;
};
struct ManagedCallback {
  std::shared_ptr<firewall::Reactor<Config>> reactor;
  bool operator()(const ManagedId& id, firewall::Transaction& transaction) const;
};
using CustomWatcher = firewall::Watcher<std::string, CustomCallback>;
using ManagedWatcher = firewall::Watcher<ManagedId, ManagedCallback>;

class Detector;

// The registries tell their detector when a site's watchers change, so that
// it rebuilds the site's rules as requests run them.
class CustomDetector : public firewall::Detector<CustomWatcher> {
 public:
  explicit CustomDetector(waf::Detector& owner) : owner_(owner) {}
  void startup() override {}
  void shutdown() override {}

 protected:
  void changed(const std::string& site) override;

 private:
  waf::Detector& owner_;
};
class ManagedDetector : public firewall::Detector<ManagedWatcher> {
 public:
  explicit ManagedDetector(waf::Detector& owner) : owner_(owner) {}
  void startup() override {}
  void shutdown() override {}

 protected:
  void changed(const std::string& site) override;

 private:
  waf::Detector& owner_;
};

class Detector {
 public:
  Detector() : custom(*this), managed(*this) {}
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  void startup() { running_.exchange(true); }
  void shutdown() { running_.exchange(false); }
  bool running() const { return running_.load(); }

  // Evaluates the rules for the request's site (`site`: the key of its host
  // record, "" for none) and hands the transaction back exactly once.
  void process(const std::string& site, firewall::Transaction& transaction) const;

  CustomDetector custom;
  ManagedDetector managed;

 private:
  friend class CustomDetector;
  friend class ManagedDetector;
  // One site's rules (or the node's) in the order a request meets them:
  // built when the site's watchers change, immutable once published.
  struct Program;
  using ProgramPtr = std::shared_ptr<const Program>;

  // Rebuilds what `site` runs after its watchers changed.
  void rebuild(const std::string& site);
  // `node`: the node's rules ("full_site"), custom rules only.
  ProgramPtr makeProgram(const std::string& site, bool node) const;
  // What a request of `site` runs: the node's rules, then the site's (null
  // for "" and for a site without watchers).
  void programs(const std::string& site, ProgramPtr& node, ProgramPtr& own) const;

  std::atomic<bool> running_{false};
  // Held over a whole rebuild, so that the last rebuild publishes the
  // latest watchers; taken before the registries' locks and programs_mutex_.
  std::mutex rebuild_mutex_;
  // Guards programs_ and node_program_, only while a request copies its
  // programs or a rebuild swaps one in.
  mutable std::mutex programs_mutex_;
  std::unordered_map<std::string, ProgramPtr> programs_;
  ProgramPtr node_program_;
};

// Where reactions send their events (FirewallLog in the modules).
using EventSink = std::function<void(const firewall::Event&)>;

}  // namespace waf

namespace firewall {

template <>
class Reactor<waf::Config> : public ReactorBase<waf::Config, Reactor<waf::Config>> {
 public:
  static std::shared_ptr<Reactor> create(std::string site, waf::Detector& detector, waf::EventSink events);

  void enable();
  void disable();
  bool handle(const std::string& name, Transaction& transaction);
  bool handle(const waf::ManagedId& id, Transaction& transaction);
  // The custom rule's reaction with the rule at hand: its watcher carries
  // the rule it was registered with, so no lock is taken per request.
  bool handle(const waf::CustomRule& rule, Transaction& transaction);

  // What follows a custom rule's match: the reaction by its action (kept
  // out of the per-rule path, which nearly always finds no match). Returns
  // false.
  bool reactToMatch(const waf::CustomRule& rule, Transaction& transaction);

  static void setEvent(Event& event, const waf::ManagedRule& rule);
  static void setEvent(Event& event, const waf::CustomRule& rule);

 private:
  Reactor(std::string site, waf::Detector& detector, waf::EventSink events);
  // Hands the transaction back by the action and records the event.
  void react(waf::Action action, Event& event, Transaction& transaction);

  waf::Detector& detector_;
  waf::EventSink events_;
};

}  // namespace firewall

namespace waf {

using Reactor = firewall::Reactor<Config>;
using SiteManager = firewall::SiteManager<firewall::Site<Config>>;

class Sites {
 public:
  Sites(tavrel::GlobalConfig& holder, Detector& detector, EventSink events);

  // The WAF slot. Runs on the loader's thread, which holds the loader's
  // mutex (no host record changes meanwhile) and, for a removal, the
  // holder's lock exclusively: it reads the holder without taking its lock.
  void callback(tavrel::SecurityConfigType type, const std::string& host);
  // Start-up: "full_site" and every host record; reads under the holder's
  // lock held shared.
  int initWafSiteConfigure();
  // Creates the site when the manager does not know it yet.
  void updateWafSiteConfigure(const std::string& host);
  void updateWafNodeConfigure();

  SiteManager& manager() { return manager_; }

 private:
  Config hostConfig(const tavrel::HostConfig& record, bool log_updates) const;
  Config nodeConfig(bool require_firewall_switch) const;

  tavrel::GlobalConfig& holder_;
  SiteManager manager_;
};

}  // namespace waf
