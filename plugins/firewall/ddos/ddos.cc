/*
 * Counts requests per client address and rule, and blocks clients that go over a site's limit.
 * Sites turns configuration events into one Config per host and passes it to the manager, whose
 * factory makes a Reactor for a site. An enabled Reactor registers a watcher per configured rule
 * with the Detector; check runs those watchers for a request, and handle counts it and, over the
 * limit, answers 403 and adds a firewall rule for the address. A timer periodically drops the
 * counts together with those firewall rules.
 */
#include "plugins/firewall/ddos/ddos.h"

#include <algorithm>

#include "common/src/bot.h"
#include "common/src/log_thinner.h"
#include "common/src/plugin_log.h"

namespace ddos {

namespace {

constexpr char kTag[] = "pulvane_plugin";

}  // namespace

// Row order matters: buildConfig casts a row's index to Id, so the third row becomes Id 2, and
// handle uses an Id as an index here. Moving a row without changing the enum would attach limits
// to the wrong rule.
const std::array<RuleInfo, kIdCount> rule_infos = {{
    {"bebe01b8591121515bd9361ab31cae1f", "HTTP requests causing a high request rate to origin.",
     "该请求导致高回源率"},
    {"54e051efa9352f039a6f9c37fcfd84bd", "HTTP requests causing a high overall request rate (origin and cached).",
     "该请求导致高总请求率"},
    {"8273e17ba3eb4145aae4350d4c2e79df", "HTTP requests causing a high number of origin errors.",
     "该请求导致高回源错误率"},
    {"cdeff543db10667e9916efc39e2e9fae", "HTTP requests from known bad user agents.", "该请求触发UA黑名单"},
    {"202261cfa11edc6b63236d86bcc83090", "Global L7 attack mitigations.", "该请求被应用层攻击缓解机制拦截"},
    {"f65ca58b508fa9472095ccf16be4cf1d", "Global L3 attack mitigations.", "该请求被网络层攻击缓解机制拦截"},
    {"8b13e0e9cabe9140dd71522e1bb95389", "HTTP requests trying to impersonate browsers.", "该请求导致高爬虫率"},
}};

// Turns the setting into the highest count still allowed between two resets, so a larger setting
// is stricter: 0 gives 1000, 2 gives 300. Unknown values, such as 7, also get 300.
int32_t getDdosSensitivity(int32_t sensitivity) {
  switch (sensitivity) {
    case 0:
      return 1000;
    case 1:
      return 500;
    case 2:
      return 300;
    default:
      CDN_LOG(kDebug, kTag, "未知的ddos_sensitivity: %d", sensitivity);
      return 300;
  }
}

int32_t getDdosAction(int32_t action) {
  if (action >= 0 && action <= 3) return action;
  CDN_LOG(kDebug, kTag, "未知的ddos_action: %d", action);
  return 2;
}

bool Config::has(Id id) const {
  return std::any_of(rules_.begin(), rules_.end(), [id](const Rule& r) { return r.id == id; });
}

// Returns a copy. A missing id gives the same default that operator[] would insert, but stores
// nothing; callers that must tell the two cases apart ask has() first, as handle does.
Rule Config::find(Id id) const {
  for (const Rule& r : rules_) {
    if (r.id == id) return r;
  }
  return Rule{id, 1, 0};
}

// Finds or inserts, so a rule listed twice in a site's record ends up as one entry holding the
// later values.
Rule& Config::operator[](Id id) {
  for (Rule& r : rules_) {
    if (r.id == id) return r;
  }
  rules_.push_back(Rule{id, 1, 0});
  return rules_.back();
}

std::vector<Id> Config::keys() const {
  std::vector<Id> ids;
  ids.reserve(rules_.size());
  for (const Rule& r : rules_) ids.push_back(r.id);
  return ids;
}

Config buildConfig(const std::vector<tavrel::DdosRule>& rules, bool guard_enabled, const std::string& host) {
  Config config;
  for (const tavrel::DdosRule& rule : rules) {
    // With the guard off every rule is skipped and the result is an empty Config.
    if (!rule.enable || !guard_enabled) continue;
    auto known = std::find_if(rule_infos.begin(), rule_infos.end(),
                              [&](const RuleInfo& info) { return info.rule_id == rule.rule_id; });
    if (known == rule_infos.end()) continue;
    Rule& entry = config[static_cast<Id>(known - rule_infos.begin())];
    entry.threshold = getDdosSensitivity(rule.sensitivity);
    entry.action = getDdosAction(rule.action);
  }
  CDN_LOG(kNote, kTag, "[%s]DDOS规则 %zu 条", host.c_str(), config.count());
  return config;
}

// True lets the request through, also for an empty or unwatched site. Ids are tried in the order
// given and the first refusal ends the check, so later ids are not counted for that request.
bool Detector::check(std::initializer_list<Id> ids, const std::string& site,
                     firewall::Transaction& transaction) const {
  if (site.empty()) return true;
  Snapshot watchers = find(site);
  if (!watchers) return true;
  for (Id id : ids) {
    if (id == kBadUserAgent || id == kCrawlerRate) {
      // Without a User-Agent field these two rules are not counted at all; the crawler rule also
      // needs the request to be classed as some bot.
      if (!transaction.field(firewall::Transaction::Field::kUserAgent)) continue;
      if (id == kCrawlerRate && transaction.crawler() == firewall::Bot::kBotNone) continue;
    }
    for (const Watcher& watcher : *watchers) {
      if (watcher.key != id) continue;
      if (watcher.callback(id, transaction)) break;
      CDN_LOG_THINNED(kNote, kTag, "[%s]该请求被DDOS规则拦截", site.c_str());
      return false;
    }
  }
  return true;
}

// The factory lambda captures detector and model by reference, so both must outlive the manager;
// the timer factory is captured by value.
Sites::Sites(tavrel::GlobalConfig& holder, Detector& detector, firewall::iptables::Iptables& model,
             firewall::TimerFactory timers)
    : holder_(holder),
      manager_([&detector, &model, timers = std::move(timers)](const std::string& name) {
        return Reactor::create(name, detector, model, timers);
      }) {}

void Sites::callback(tavrel::SecurityConfigType type, const std::string& host) {
  switch (type) {
    case tavrel::SecurityConfigType::kAllSitesLoaded:
      initDdosSiteConfigure();
      break;
    case tavrel::SecurityConfigType::kSiteSecurityUpdated:
      updateDdosSiteConfigure(host);
      break;
    case tavrel::SecurityConfigType::kSiteDeleted:
      CDN_LOG(kNote, kTag, "[%s]开始删除ddos站点配置: %s", kTag, host.c_str());
      manager_.remove(host);
      CDN_LOG(kNote, kTag, "[%s]删除ddos站点配置完成: %s", kTag, host.c_str());
      break;
    default:
      break;
  }
}

void Sites::initDdosSiteConfigure() {
  // Built first, then handed to the manager: no holder data is read while
  // the manager's and sites' locks are held.
  std::vector<std::pair<std::string, Config>> configs;
  for (const auto& [key, record] : holder_.hosts_) {
    configs.emplace_back(key, buildConfig(record.ddos_rules, holder_.enable_guard_node, key));
  }
  for (const auto& [key, config] : configs) {
    manager_.add(key, config);
    CDN_LOG(kNote, kTag, "[%s]站点DDOS规则初始化完成", key.c_str());
  }
}

void Sites::updateDdosSiteConfigure(const std::string& host) {
  CDN_LOG(kNote, kTag, "[%s]开始更新ddos站点配置: %s", kTag, host.c_str());
  auto record = holder_.hosts_.find(host);
  // A host without a record leaves the manager as it is; removal goes through kSiteDeleted.
  if (record == holder_.hosts_.end()) return;
  const Config config = buildConfig(record->second.ddos_rules, holder_.enable_guard_node, host);
  manager_.add(host, config);
  CDN_LOG(kNote, kTag, "[%s]站点DDOS配置更新完成", host.c_str());
}

}  // namespace ddos

namespace firewall {

std::shared_ptr<Reactor<ddos::Config>> Reactor<ddos::Config>::create(std::string site, ddos::Detector& detector,
                                                                     iptables::Iptables& model, TimerFactory timers) {
  return std::shared_ptr<Reactor>(new Reactor(std::move(site), detector, model, std::move(timers)));
}

Reactor<ddos::Config>::Reactor(std::string site, ddos::Detector& detector, iptables::Iptables& model,
                               TimerFactory timers)
    : ReactorBase(std::move(site)), detector_(detector), model_(model), timers_(std::move(timers)) {}

Reactor<ddos::Config>::~Reactor() {
  timer_.reset();  // stops the ticks first
  resetCounts();
}

// Each watcher holds a strong pointer, so the reactor lives at least as long as its watchers do.
// The timer gets a weak one, because the reactor owns timer_ and a strong pointer there would keep
// it alive through its own member.
void Reactor<ddos::Config>::enable() {
  if (!timer_ && timers_) {
    std::weak_ptr<Reactor> self = weak_from_this();
    timer_ = timers_(ddos::kPeriod, [self] {
      if (auto reactor = self.lock()) reactor->tick();
    });
  }
  const std::vector<ddos::Id> ids = withConfig([](const ddos::Config& config) { return config.keys(); });
  std::shared_ptr<Reactor> self = shared_from_this();
  for (ddos::Id id : ids) {
    detector_.watch(ddos::Watcher{site(), id, [self](ddos::Id key, Transaction& transaction) {
                                    return self->handle(key, transaction);
                                  }});
  }
}

// The timer stays in place, so a later enable reuses it instead of making another.
void Reactor<ddos::Config>::disable() {
  resetCounts();
  detector_.unwatch(site());
}

void Reactor<ddos::Config>::tick() { resetCounts(); }

// Takes the whole map out inside withConfig and removes the firewall rules after it returns. del
// is called for each counted address, blocked or not, so a reset also lifts the blocks.
void Reactor<ddos::Config>::resetCounts() {
  std::unordered_map<std::string, std::shared_ptr<ddos::RateStat>> ended;
  withConfig([&](const ddos::Config&) { ended.swap(rates_); });
  for (const auto& entry : ended) model_.del(iptables::blockRule(entry.first));
}

size_t Reactor<ddos::Config>::clients() const {
  return withConfig([this](const ddos::Config&) { return rates_.size(); });
}

// True means pass. With a threshold of 300, a count of 300 passes and 301 is refused. A rule that
// is missing from the current config, or has threshold 0, passes without creating an entry in
// rates_.
bool Reactor<ddos::Config>::handle(ddos::Id id, Transaction& transaction) {
  const std::string address = transaction.clientAddress();
  int32_t threshold = 0;
  std::shared_ptr<ddos::RateStat> stat = withConfig([&](const ddos::Config& config) {
    std::shared_ptr<ddos::RateStat> found;
    if (!config.has(id)) return found;
    threshold = config.find(id).threshold;
    if (threshold == 0) return found;
    auto& slot = rates_[address];
    if (!slot) slot = std::make_shared<ddos::RateStat>();
    // The shared pointer keeps the counter valid after withConfig returns, even if a reset swaps
    // rates_ away in the meantime.
    found = slot;
    return found;
  });
  if (!stat) return true;
  const uint64_t count = stat->increment(id);
  if (count <= static_cast<uint64_t>(threshold)) return true;
  // The lines of each blocked request are thinned, or the log would grow with
  // the attack being blocked; the line of an address put on the block list
  // stays whole (once per address and period).
  const char* site_name = site().c_str();
  CDN_LOG_THINNED(kNote, "pulvane_plugin", "[%s]DDOS规则 %s 匹配成功,客户端IP %s", site_name,
                  std::string(ddos::rule_infos[id].match_text).c_str(), address.c_str());
  if (model_.appendIfAbsent(iptables::blockRule(address))) {
    CDN_LOG(kNote, "pulvane_plugin", "[%s]%s 被加入防火墙拦截名单", site_name, address.c_str());
  }
  transaction.block(403);
  CDN_LOG_THINNED(kNote, "pulvane_plugin", "[%s]设置HTTP状态码403", site_name);
  return false;
}

}  // namespace firewall
