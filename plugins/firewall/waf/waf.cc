/*
 * Turns the control centre's rule records into per-site programs, runs each request through them
 * and carries out the action of the first rule that decides. Configurations built by Sites go to a
 * manager that creates a Reactor per name; the reactor registers its rules as watchers in the
 * detector's two registries, and a change there rebuilds the site's program. A request takes its
 * programs under a short lock and then runs without it: the node's custom rules, the site's custom
 * rules, the site's managed rules. Whichever way it ends, the transaction is resumed or blocked,
 * and a rule that decided also sends an event.
 */
#include "plugins/firewall/waf/waf.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/src/log_thinner.h"
#include "plugins/firewall/log.h"
#include "plugins/firewall/request_fields.h"

namespace waf {

namespace {

constexpr char kTag[] = "grellin_plugin";

// The debug line of a reaction, by action index: custom rules, managed rules.
constexpr std::array<const char*, 6> kCustomReactionText = {"[%s]托管挑战", "[%s]阻止", "[%s]JS挑战",
                                                            "[%s]允许",     "[%s]旁路", "[%s]旧版质询"};
constexpr std::array<const char*, 6> kManagedReactionText = {"[%s]托管质询", "[%s]阻止", "[%s]JS质询",
                                                             "[%s]允许",     "[%s]旁路", "[%s]旧版验证"};

}  // namespace

// Indexed by Action like the two tables above, so all three must keep the order of that enum. The
// text goes into the event's action field.
const std::array<std::string_view, 6> action_str = {"challenge", "block", "jschallenge", "allow", "bypass", "captcha"};

// Record codes are not Action indexes: code 0 means allow, while entry 0 of the table above is
// "challenge". Convert a code here before using it as an index.
Action getWafAction(int32_t code) {
  switch (code) {
    case 0:
      return kAllow;
    case 1:
      return kBlock;
    case 3:
      return kBypass;
    case 4:
      return kChallenge;
    case 5:
      return kJsChallenge;
    case 6:
      return kCaptcha;
    // Code 2 and unknown codes end here. Challenge does not let the request pass, so a code this
    // node does not know still stops what the rule matches.
    default:
      CDN_LOG(kDebug, kTag, "未知的waf_action: %d", code);
      return kChallenge;
  }
}

// The result is stored in ManagedRule::disabled, hence the negation.
bool getWafRuleEnable(bool enable) { return !enable; }

// The two actions that let a request continue; react() blocks on the others.
bool passes(Action action) { return action == kAllow || action == kBypass; }

// Finds the rule or appends one. A new rule starts switched off, so it cannot fire until
// addManaged fills it in.
ManagedRule& Config::operator[](ManagedId id) {
  for (ManagedRule& r : managed_rules_) {
    if (r.id == id) return r;
  }
  managed_rules_.push_back(ManagedRule{id, true, kBlock});
  return managed_rules_.back();
}

// Order matters here, because the first matching custom rule decides. A repeated name gets the
// existing entry back, so new contents keep the old place in the order.
CustomRule& Config::operator[](const std::string& name) {
  for (CustomRule& r : custom_rules_) {
    if (r.name == name) return r;
  }
  custom_rules_.push_back(CustomRule{name, "", "", kBlock, nullptr});
  return custom_rules_.back();
}

// Needed beside find(), which returns a default rule for an unknown identifier and so cannot show
// that it is absent.
bool Config::has(ManagedId id) const {
  return std::any_of(managed_rules_.begin(), managed_rules_.end(), [id](const ManagedRule& r) { return r.id == id; });
}

bool Config::has(const std::string& name) const {
  return std::any_of(custom_rules_.begin(), custom_rules_.end(),
                     [&name](const CustomRule& r) { return r.name == name; });
}

// Unlike operator[], this leaves the configuration unchanged and returns a copy. An unknown
// identifier gives a switched-off rule.
ManagedRule Config::find(ManagedId id) const {
  for (const ManagedRule& r : managed_rules_) {
    if (r.id == id) return r;
  }
  return ManagedRule{id, true, kBlock};
}

// The default for an unknown name carries no "off" mark, so callers ask has() first, as
// Reactor::handle does.
CustomRule Config::find(const std::string& name) const {
  for (const CustomRule& r : custom_rules_) {
    if (r.name == name) return r;
  }
  return CustomRule{name, "", "", kBlock, nullptr};
}

std::vector<ManagedId> Config::managedKeys() const {
  std::vector<ManagedId> keys;
  for (const ManagedRule& r : managed_rules_) keys.push_back(r.id);
  return keys;
}

std::vector<std::string> Config::customKeys() const {
  std::vector<std::string> keys;
  for (const CustomRule& r : custom_rules_) keys.push_back(r.name);
  return keys;
}

// An identifier without a row in rule_infos is refused and changes nothing. A rule that is
// switched off is still stored, with disabled set; a repeated record overwrites the earlier one.
bool Config::addManaged(const tavrel::ManagedRule& record) {
  auto known = std::find_if(rule_infos.begin(), rule_infos.end(),
                            [&](const RuleInfo& info) { return info.id == record.rule_id; });
  if (known == rule_infos.end()) return false;
  // The row number is the ManagedId, so rule_infos must keep the enum's order: the identifier in
  // row 14 becomes kOutOfProxyRange.
  ManagedRule& rule = (*this)[static_cast<ManagedId>(known - rule_infos.begin())];
  rule.disabled = getWafRuleEnable(record.enable);
  rule.action = getWafAction(record.action);
  return true;
}

// In contrast to managed rules, a custom rule that is switched off, or any while the guard is off,
// is not stored at all; false tells the caller so.
bool Config::addCustom(const tavrel::CustomRule& record, bool guard_enabled) {
  if (!record.enable || !guard_enabled) return false;
  CustomRule& rule = (*this)[record.rule_id];
  rule.expression = record.expression;
  rule.compiled = record.expr;
  rule.action = getWafAction(record.action);
  return true;
}

namespace {

// Whether the custom rule holds for the request.
inline bool ruleMatches(const CustomRule& rule, cdn_common::RequestVariables& variables) {
  // The compiled form wins when there is one. Otherwise the expression's text is handed over for
  // evaluation on each call.
  return rule.compiled ? rule.compiled->match(variables) : cdn_common::matchExpression(variables, rule.expression);
}

}  // namespace

// Passes the rule itself, so the reactor needs no lookup by name. As with the managed callback,
// true means the request goes on to the next rule and false that it has been dealt with.
bool CustomCallback::operator()(const std::string&, firewall::Transaction& transaction) const {
  return reactor->handle(*rule, transaction);
}

// Passes only the identifier: the reactor looks the rule up in its current configuration,
// including whether it is switched off.
bool ManagedCallback::operator()(const ManagedId& id, firewall::Transaction& transaction) const {
  return reactor->handle(id, transaction);
}

void CustomDetector::changed(const std::string& site) { owner_.rebuild(site); }
void ManagedDetector::changed(const std::string& site) { owner_.rebuild(site); }

// A site's custom rules, then its managed rules (the node's program: the
// node's custom rules), as the watcher lists held here had them. A custom
// rule is one flat entry: the rule (with its compiled expression) and its reactor
// at hand (the lists keep them alive), and for a rule that is comparisons of
// fields with literals joined by `and` or by `or` (one comparison, most
// often) those comparisons themselves. A rule whose expression is compiled
// but invalid can never match and has no entry.
struct Detector::Program {
  struct Custom {
    const CustomRule* rule;
    Reactor* reactor;
    // Not empty: the rule holds when all (or, without `all`, any) of these do.
    std::vector<cdn_common::RuleTree::Comparison> comparisons;
    bool all = true;

    // The outer != acts as exclusive or: value "GET" against literal "GET" gives true, and with
    // negated set true != true gives false.
    static bool holds(const cdn_common::RuleTree::Comparison& c, cdn_common::RequestVariables& variables) {
      return (variables.value(c.variable) == *c.literal) != c.negated;
    }
    bool matches(cdn_common::RequestVariables& variables) const {
      if (!comparisons.empty()) {
        for (const auto& c : comparisons) {
          // One test serves both junctions. With `and` the first comparison that fails returns
          // false; with `or` the first that holds returns true. If the loop runs out, the answer
          // is `all`: true for `and`, false for `or`.
          if (holds(c, variables) != all) return !all;
        }
        return all;
      }
      return ruleMatches(*rule, variables);
    }
  };
  // Must be held as long as the entries in custom, whose raw pointers lead into these watchers.
  CustomDetector::Snapshot watchers;
  ManagedDetector::Snapshot managed;  // the node's program has none
  std::vector<Custom> custom;
};

// Builds a program from the registries' present snapshots without touching the published ones.
// Entries keep the watchers' order, which decides between rules that both match.
Detector::ProgramPtr Detector::makeProgram(const std::string& site, bool node) const {
  auto program = std::make_shared<Program>();
  program->watchers = custom.find(site);
  if (!node) program->managed = managed.find(site);
  if (program->watchers) {
    for (const CustomWatcher& watcher : *program->watchers) {
      const CustomRule& rule = *watcher.callback.rule;
      if (rule.compiled && !rule.compiled->valid()) continue;
      Program::Custom entry{&rule, watcher.callback.reactor.get(), {}, true};
      // A rule without a compiled form, or one that is no plain junction, leaves comparisons
      // empty, and matches() then evaluates the whole expression.
      if (auto junction = rule.compiled ? rule.compiled->junction() : std::nullopt) {
        entry.comparisons = std::move(junction->comparisons);
        entry.all = junction->all;
      }
      program->custom.push_back(std::move(entry));
    }
  }
  return program;
}

void Detector::rebuild(const std::string& site) {
  if (site.empty()) return;  // a request without a site runs the node's rules only
  // Held from reading the registries to publishing. Otherwise two rebuilds of one site could
  // finish in reverse order and leave the older program in place. Requests do not take this mutex,
  // so they do not wait while a program is built.
  std::lock_guard order(rebuild_mutex_);
  ProgramPtr node = site == kFullSite ? makeProgram(site, true) : nullptr;
  // Null when neither registry has anything for the site; its entry is then erased below.
  ProgramPtr own = custom.has(site) || managed.has(site) ? makeProgram(site, false) : nullptr;
  // The programs replaced go after the lock: the last of one may hold the
  // last owner of a reactor.
  ProgramPtr old_node, old_own;
  // Taken after rebuild_mutex_, and declared after the old programs so that it is released before
  // they are destroyed.
  std::lock_guard lock(programs_mutex_);
  if (site == kFullSite) {
    old_node = std::move(node_program_);
    node_program_ = std::move(node);
  }
  auto it = programs_.find(site);
  if (it != programs_.end()) {
    old_own = std::move(it->second);
    if (own) {
      it->second = std::move(own);
    } else {
      programs_.erase(it);
    }
  } else if (own) {
    programs_.emplace(site, std::move(own));
  }
}

// Copies the pointers under the lock, so a request keeps its programs alive while a rebuild
// replaces them. `own` is left as it was when the site has none, so the caller passes it in null.
void Detector::programs(const std::string& site, ProgramPtr& node, ProgramPtr& own) const {
  std::lock_guard lock(programs_mutex_);
  node = node_program_;
  if (site.empty()) return;
  auto it = programs_.find(site);
  if (it != programs_.end()) own = it->second;
}

void Detector::process(const std::string& site, firewall::Transaction& transaction) const {
  // The host for the log lines, read when a line is written.
  auto host = [&transaction] { return transaction.pristineHost(); };
  FIREWALL_DEBUG(kTag, "[%s]收到一条HTTP请求,版本 %s,方法 %s,路径 %s,参数 %s", host().c_str(),
                 firewall::versionName(transaction.httpVersion(), "未知版本"),
                 firewall::methodName(transaction.method(), "未知方法"),
                 transaction.pristinePath().c_str(), transaction.pristineQuery().c_str());
  ProgramPtr node, own;
  programs(site, node, own);
  // A rule that does not match (nearly every one) costs its test and
  // nothing else. The lines of a match are thinned: any client repeats them.
  auto runCustom = [&](const Program& program) {
    cdn_common::RequestVariables& variables = transaction.variables();
    for (const Program::Custom& entry : program.custom) {
      if (!entry.matches(variables)) continue;
      // The match is already established, so this skips handle(), which would evaluate the
      // expression a second time.
      entry.reactor->reactToMatch(*entry.rule, transaction);
      // False for an allowing rule too: it has resumed the request, and the remaining rules,
      // managed checks included, are skipped.
      return false;
    }
    return true;
  };
  if (node && !runCustom(*node)) {
    CDN_LOG_THINNED(kNote, kTag, "[%s]HTTP请求被全局WAF自定义规则阻止", host().c_str());
    return;
  }
  if (own && !runCustom(*own)) {
    CDN_LOG_THINNED(kNote, kTag, "[%s]HTTP请求被站点WAF自定义规则阻止", host().c_str());
    return;
  }
  if (own && own->managed) {
    for (const ManagedWatcher& watcher : *own->managed) {
      // The check comes first and the rule's configuration is consulted only when it fires. A rule
      // that is switched off then answers true, and the loop moves on.
      if (!handler[watcher.key](transaction)) continue;
      if (!watcher.callback(watcher.key, transaction)) {
        CDN_LOG_THINNED(kNote, kTag, "[%s]HTTP请求被WAF托管规则阻止", host().c_str());
        return;
      }
    }
  }
  FIREWALL_DEBUG(kTag, "[%s]自定义和托管规则都没有匹配,放行HTTP请求", host().c_str());
  // Reached only when no rule has dealt with the request; those paths returned above, so the
  // transaction is not handed back twice.
  transaction.resume();
}

// The factory keeps a reference to the detector, which must therefore outlive this object, and
// gives each reactor its own copy of the event sink.
Sites::Sites(tavrel::GlobalConfig& holder, Detector& detector, EventSink events)
    : holder_(holder), manager_([&detector, events = std::move(events)](const std::string& name) {
        return Reactor::create(name, detector, events);
      }) {}

// Builds a complete configuration, not a difference to the previous one. The guard switch applies
// to the custom rules only. With log_updates each record gets its own log line; without it, only
// the totals are written.
Config Sites::hostConfig(const tavrel::HostConfig& record, bool log_updates) const {
  Config config;
  const char* host = record.host.c_str();
  for (const tavrel::ManagedRule& rule : record.managed_rules) {
    config.addManaged(rule);
    if (log_updates) {
      CDN_LOG(kNote, kTag, "[%s]更新waf_rule_id:%s, action:%d", host, rule.rule_id.c_str(),
              static_cast<int>(getWafAction(rule.action)));
    }
  }
  for (const tavrel::CustomRule& rule : record.custom_rules) {
    const bool taken = config.addCustom(rule, holder_.enable_guard_node);
    if (!log_updates) continue;
    if (taken) {
      CDN_LOG(kNote, kTag, "[%s]更新custom_name:%s, rule:%s, action:%d", host, rule.rule_id.c_str(),
              rule.expression.c_str(), static_cast<int>(getWafAction(rule.action)));
    } else {
      CDN_LOG(kNote, kTag, "[%s]更新custom_rule enable false, rule_name:%s", host, rule.rule_id.c_str());
    }
  }
  CDN_LOG(kNote, kTag, "[%s]托管规则 %zu 条,自定义规则 %zu 条", host, config.managedRuleCount(),
          config.customRuleCount());
  return config;
}

// With require_firewall_switch set and the node's firewall off, the result is an empty
// configuration. The guard switch is applied to each rule in either case.
Config Sites::nodeConfig(bool require_firewall_switch) const {
  Config config;
  if (require_firewall_switch && !holder_.enable_firewall_node) return config;
  for (const tavrel::CustomRule& rule : holder_.waf_node_rules_) config.addCustom(rule, holder_.enable_guard_node);
  return config;
}

int Sites::initWafSiteConfigure() {
  CDN_LOG(kNote, kTag, "开始初始化站点WAF配置");
  Config node;
  std::vector<std::pair<std::string, Config>> sites;
  {
    // The records are turned into configurations of their own under the shared lock. The manager
    // gets them after its release, so registering rules and rebuilding programs does not hold up
    // writers of the configuration.
    std::shared_lock lock(tavrel::g_config_rw_mutex);
    node = nodeConfig(true);
    for (const auto& [key, record] : holder_.hosts_) sites.emplace_back(key, hostConfig(record, false));
  }
  CDN_LOG(kNote, kTag, "全局WAF自定义规则 %zu 条", node.customRuleCount());
  manager_.add(kFullSite, node);
  CDN_LOG(kNote, kTag, "初始化全局WAF自定义规则完成");
  for (const auto& [key, config] : sites) {
    manager_.add(key, config);
    CDN_LOG(kNote, kTag, "[%s]站点初始化完成", key.c_str());
  }
  return 0;
}

void Sites::updateWafSiteConfigure(const std::string& host) {
  CDN_LOG(kNote, kTag, "开始更新站点WAF配置");
  auto record = holder_.hosts_.find(host);
  // A host without a record is left alone; removal has its own notice, kSiteDeleted.
  if (record == holder_.hosts_.end()) return;
  manager_.add(host, hostConfig(record->second, true));
  CDN_LOG(kNote, kTag, "[%s]站点配置更新完成", host.c_str());
}

void Sites::updateWafNodeConfigure() {
  const Config node = nodeConfig(false);
  CDN_LOG(kNote, kTag, "[%s]托管规则 %zu 条,自定义规则 %zu 条", kFullSite, node.managedRuleCount(),
          node.customRuleCount());
  manager_.add(kFullSite, node);
  CDN_LOG(kNote, kTag, "[%s]站点配置更新完成", kFullSite);
}

// The host matters for the two site notices only, since the node's rules are stored under
// kFullSite. Other notices change nothing here.
void Sites::callback(tavrel::SecurityConfigType type, const std::string& host) {
  switch (type) {
    case tavrel::SecurityConfigType::kSiteSecurityUpdated:
      updateWafSiteConfigure(host);
      break;
    case tavrel::SecurityConfigType::kNodeRulesUpdated:
      updateWafNodeConfigure();
      break;
    case tavrel::SecurityConfigType::kSiteDeleted:
      CDN_LOG(kNote, kTag, "[%s]开始删除waf站点配置", host.c_str());
      manager_.remove(host);
      break;
    default:
      break;
  }
}

}  // namespace waf

namespace firewall {

// enable() calls shared_from_this(), which throws unless a shared_ptr owns the object, so reactors
// are made through this function.
std::shared_ptr<Reactor<waf::Config>> Reactor<waf::Config>::create(std::string site, waf::Detector& detector,
                                                                   waf::EventSink events) {
  return std::shared_ptr<Reactor>(new Reactor(std::move(site), detector, std::move(events)));
}

Reactor<waf::Config>::Reactor(std::string site, waf::Detector& detector, waf::EventSink events)
    : ReactorBase(std::move(site)), detector_(detector), events_(std::move(events)) {}

void Reactor<waf::Config>::enable() {
  // Rules and identifiers are copied in one call and so belong to the same state of the
  // configuration. The registration that follows works on the copies.
  auto [rules, ids] = withConfig([](const waf::Config& config) {
    return std::make_pair(config.customRules(), config.managedKeys());
  });
  std::shared_ptr<Reactor> self = shared_from_this();
  // Each registry takes the site's watchers at once, so the site's rules are
  // rebuilt once per registry, not once per rule.
  std::vector<waf::CustomWatcher> custom;
  custom.reserve(rules.size());
  for (const waf::CustomRule& rule : rules) {
    // The rule gets a constant copy of its own, which programs can point at whatever later happens
    // to the configuration. The watcher also owns the reactor through self, so the reactor lives
    // at least until its watchers are gone.
    custom.push_back(waf::CustomWatcher{site(), rule.name, {self, std::make_shared<const waf::CustomRule>(rule)}});
  }
  detector_.custom.watch(custom);
  std::vector<waf::ManagedWatcher> managed;
  managed.reserve(ids.size());
  // Switched-off rules are registered as well: their checks run, and handle() drops the result.
  for (waf::ManagedId id : ids) managed.push_back(waf::ManagedWatcher{site(), id, {self}});
  detector_.managed.watch(managed);
}

// Releases the registries' hold on this reactor. A request already running on an older program can
// still call it, because that program keeps its own snapshot of the watchers.
void Reactor<waf::Config>::disable() {
  detector_.custom.unwatch(site());
  detector_.managed.unwatch(site());
}

void Reactor<waf::Config>::setEvent(Event& event, const waf::ManagedRule& rule) {
  const waf::RuleInfo& info = waf::rule_infos[rule.id];
  event[Event::kRayId] = std::string(info.id);
  event[Event::kRuleId] = std::string(info.id);
  event[Event::kRuleName] = std::string(info.description);
  event[Event::kServeType] = "firewall_rules";
  event[Event::kTriggeringCondition] = std::string(info.description);
}

// A custom rule has no row in rule_infos, so its name serves as both identifiers and its
// description as both texts.
void Reactor<waf::Config>::setEvent(Event& event, const waf::CustomRule& rule) {
  event[Event::kRayId] = rule.name;
  event[Event::kRuleId] = rule.name;
  event[Event::kRuleName] = rule.description;
  event[Event::kServeType] = "custom_rules";
  event[Event::kTriggeringCondition] = rule.description;
}

void Reactor<waf::Config>::react(waf::Action action, Event& event, Transaction& transaction) {
  // The request's fields are read before the transaction is handed back.
  event[Event::kTimestamp] = nowMillisText();
  event[Event::kAction] = std::string(waf::action_str[action]);
  event[Event::kResult] = "success";
  setRequestFields(event, transaction);
  // Allow and bypass resume the request; each other action answers with status 403. The difference
  // between those remains visible in the event's action field.
  if (waf::passes(action)) {
    transaction.resume();
  } else {
    transaction.block(403);
  }
  // The sink may be empty, in which case the event is dropped. It is called after the transaction
  // is handed back, so the request does not wait for it.
  if (events_) events_(event);
}

// The rule is copied out, so matching and reacting happen outside withConfig. A name that is no
// longer configured counts as no match.
bool Reactor<waf::Config>::handle(const std::string& name, Transaction& transaction) {
  std::optional<waf::CustomRule> held = withConfig([&](const waf::Config& config) {
    return config.has(name) ? std::optional<waf::CustomRule>(config.find(name)) : std::nullopt;
  });
  return held ? handle(*held, transaction) : true;
}

bool Reactor<waf::Config>::handle(const waf::CustomRule& rule, Transaction& transaction) {
  return waf::ruleMatches(rule, transaction.variables()) ? reactToMatch(rule, transaction) : true;
}

// Kept out of line and marked cold because few requests get here, which keeps the matching loop in
// process() small. The caller must have established the match; the result is false whatever the
// action.
[[gnu::noinline, gnu::cold]] bool Reactor<waf::Config>::reactToMatch(const waf::CustomRule& rule,
                                                                    Transaction& transaction) {
  CDN_LOG_THINNED(kNote, "grellin_plugin", "[%s] %s 自定义规则匹配成功", transaction.pristineHost().c_str(),
                  rule.name.c_str());
  FIREWALL_DEBUG("grellin_plugin", waf::kCustomReactionText[rule.action], site().c_str());
  Event event;
  setEvent(event, rule);
  react(rule.action, event, transaction);
  // The transaction is handed back: the host is the one the event took.
  CDN_LOG_THINNED(kNote, "grellin_plugin", "[%s]WAF自定义安全事件日志已上报", event[Event::kDomain].c_str());
  return false;
}

bool Reactor<waf::Config>::handle(const waf::ManagedId& id, Transaction& transaction) {
  std::optional<waf::ManagedRule> held = withConfig([&](const waf::Config& config) {
    // Read from the current configuration at the time of the request, unlike a custom rule, which
    // was fixed when its watcher was made. An identifier no longer present is treated like a rule
    // switched off.
    return config.has(id) ? std::optional<waf::ManagedRule>(config.find(id)) : std::nullopt;
  });
  // A rule switched off is not triggered, whatever its check found.
  if (!held || held->disabled) return true;
  // log_name is a string_view and need not end in a NUL, so it is copied into a string for %s.
  CDN_LOG_THINNED(kNote, "grellin_plugin", "[%s] %s WAF托管规则被触发", transaction.pristineHost().c_str(),
                  std::string(waf::rule_infos[id].log_name).c_str());
  const waf::ManagedRule& rule = *held;
  FIREWALL_DEBUG("grellin_plugin", waf::kManagedReactionText[rule.action], site().c_str());
  Event event;
  setEvent(event, rule);
  react(rule.action, event, transaction);
  CDN_LOG_THINNED(kNote, "grellin_plugin", "[%s]WAF托管安全事件已上报", site().c_str());
  return false;
}

}  // namespace firewall
