#pragma once
// The DDoS plug-in's model: per site and client address it counts the
// requests each of the site's rules covers, answers 403 to a client whose
// count passes the rule's threshold within the current ten-second period, and
// records the block in the packet-filter rule model. Every ten seconds a
// site's reactor lifts its blocks and empties its rate table.
//
//   Config / Rule     a site's rules, built from its host record (buildConfig)
//   Reactor           firewall::Reactor<ddos::Config>: one per site
//   Detector          the registry of the sites' watchers and the hook logic
//   Sites             the site manager and the holder's DDoS slot
//
// Thread safety: Detector::check and Reactor::handle run on many transaction
// threads at once; Sites' operations run on the configuration loader's
// thread (one at a time); ticks run on the proxy's event threads.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "plugins/firewall/framework.h"
#include "plugins/firewall/iptables.h"
#include "plugins/firewall/periodic_timer.h"
#include "plugins/firewall/transaction.h"
#include "plugins/tavrel/config/global_config.h"

namespace ddos {

enum Id : int32_t {
  kOriginRate = 0,
  kRequestRate = 1,
  kOriginErrorRate = 2,
  kBadUserAgent = 3,
  kL7Mitigation = 4,
  kL3Mitigation = 5,
  kCrawlerRate = 6,
};
inline constexpr size_t kIdCount = 7;

struct RuleInfo {
  std::string_view rule_id;      // as the security file names it
  std::string_view description;  // appears in no output
  std::string_view match_text;   // the match message
};
extern const std::array<RuleInfo, kIdCount> rule_infos;

inline constexpr std::chrono::milliseconds kPeriod{10000};

// Thresholds by sensitivity code 0, 1, 2 (unknown codes: 300).
int32_t getDdosSensitivity(int32_t sensitivity);
// Action codes 0..3 kept; anything else 2. Kept in the rule, never acted on.
int32_t getDdosAction(int32_t action);

struct Rule {
  Id id = kOriginRate;
  int32_t action = 1;
  int32_t threshold = 0;
};

class Config {
 public:
  size_t count() const { return rules_.size(); }
  bool has(Id id) const;
  // Callers ask has() first.
  Rule find(Id id) const;
  // The rule with the id, appended as {id, 1, 0} when absent.
  Rule& operator[](Id id);
  void clear() { rules_.clear(); }
  std::vector<Id> keys() const;

 private:
  std::vector<Rule> rules_;
};

// A host record's rules: enabled rules with a known identifier, taken only
// when the node's guard switch is on. The rules' "sensitivity_limit" lists
// are not used: the sensitivity code alone sets the threshold.
Config buildConfig(const std::vector<tavrel::DdosRule>& rules, bool guard_enabled, const std::string& host);

using Callback = std::function<bool(Id, firewall::Transaction&)>;
using Watcher = firewall::Watcher<Id, Callback>;

class Detector : public firewall::Detector<Watcher> {
 public:
  void startup() override { enabled_.store(true); }
  void shutdown() override { enabled_.store(false); }
  bool enabled() const { return enabled_.load(); }

  // Runs the site's watchers for each id in order; false when one answered
  // the transaction (the caller must not resume it). Ids 3 and 6 count only
  // requests with a User-Agent, 6 only a crawler's.
  bool check(std::initializer_list<Id> ids, const std::string& site, firewall::Transaction& transaction) const;

 private:
  std::atomic<bool> enabled_{false};
};

// Per-client counters of one period.
class RateStat {
 public:
  uint64_t increment(Id id) { return counts_[id].fetch_add(1, std::memory_order_relaxed) + 1; }
  uint64_t rate(Id id) const { return counts_[id].load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kIdCount> counts_{};
};

}  // namespace ddos

namespace firewall {

template <>
class Reactor<ddos::Config> : public ReactorBase<ddos::Config, Reactor<ddos::Config>> {
 public:
  static std::shared_ptr<Reactor> create(std::string site, ddos::Detector& detector, iptables::Iptables& model,
                                         TimerFactory timers);
  ~Reactor();

  // Starts the ten-second timer when not yet running; registers the watchers.
  void enable();
  // Lifts the blocks, empties the rate table, withdraws the watchers.
  void disable();
  // True when the transaction may proceed; false when it was answered 403.
  bool handle(ddos::Id id, Transaction& transaction);
  // The end of a counting period.
  void tick();

  // Clients in the rate table (tests).
  size_t clients() const;

 private:
  Reactor(std::string site, ddos::Detector& detector, iptables::Iptables& model, TimerFactory timers);
  void resetCounts();

  ddos::Detector& detector_;
  iptables::Iptables& model_;
  TimerFactory timers_;
  std::unique_ptr<PeriodicTimer> timer_;  // guarded by the site's mutex
  // Guarded by the reactor's lock (withConfig).
  mutable std::unordered_map<std::string, std::shared_ptr<ddos::RateStat>> rates_;
};

}  // namespace firewall

namespace ddos {

using Reactor = firewall::Reactor<Config>;
using SiteManager = firewall::SiteManager<firewall::Site<Config>>;

// The DDoS side of the configuration holder: builds and replaces the sites'
// rule sets when the loader calls the DDoS slot.
class Sites {
 public:
  Sites(tavrel::GlobalConfig& holder, Detector& detector, firewall::iptables::Iptables& model,
        firewall::TimerFactory timers);

  // The DDoS slot. Runs on the loader's thread, which holds the loader's
  // mutex (so no host record changes meanwhile) and, for a removal, the
  // holder's lock exclusively: it reads the holder without taking its lock.
  void callback(tavrel::SecurityConfigType type, const std::string& host);
  void initDdosSiteConfigure();
  // Creates the site when the manager does not know it yet.
  void updateDdosSiteConfigure(const std::string& host);

  SiteManager& manager() { return manager_; }

 private:
  tavrel::GlobalConfig& holder_;
  SiteManager manager_;
};

}  // namespace ddos
