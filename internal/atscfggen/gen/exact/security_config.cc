/*
 * Turns a site order into the security record that is stored for its domain. MakeExtraSecurity
 * fills in the challenge time and level, the referer list, then the DDoS, managed and firewall
 * rules, and returns at the first illegal value, so a caller gets a complete record or an error.
 * Enum numbers are checked before they are translated into the plug-ins' codes. Rules are sorted
 * through pointers, which leaves the site unchanged.
 */
#include "internal/atscfggen/gen/exact/security_config.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "api/corvane/v1/site_rules.h"
#include "internal/global/errors.h"

namespace atscfggen::exact {
namespace {

using corvane::v1::Site;
using Record = model::ExtraSecurityConfig;

xerrors::Error Illegal(const char* describe, xerrors::Metadata meta) {
  return global::ErrorWithDescribe(global::ConfigSiteIllegal().WithMetadata(std::move(meta)), describe);
}

// Proto3 enums can hold numbers that have no name, so a lookup is needed. Zero, the value of an
// unset field, is refused even if it is declared.
bool Declared(const google::protobuf::EnumDescriptor* type, int value) {
  return value != 0 && type->FindValueByNumber(value) != nullptr;
}

// The plug-ins' action codes of a DDoS or managed-rule action (1..7).
int32_t RuleAction(int op) { return op == 1 ? 0 : op == 2 ? 1 : op; }

// The codes are not the enum numbers, so they are spelled out. Unset and unknown operations give
// no value, which the caller turns into an error.
std::optional<int32_t> FirewallAction(Site::FirewallConfig::FirewallMatchOperation op) {
  switch (op) {
    case Site::FirewallConfig::FirewallMatchOperationAllow: return 0;
    case Site::FirewallConfig::FirewallMatchOperationBlock: return 1;
    case Site::FirewallConfig::FirewallMatchOperationBypass: return 3;
    case Site::FirewallConfig::FirewallMatchOperationChallenge: return 4;
    case Site::FirewallConfig::FirewallMatchOperationJS: return 5;
    case Site::FirewallConfig::FirewallMatchOperationCaptcha: return 6;
    default: return std::nullopt;
  }
}

// Returns pointers into `rules`, which must outlive the result and stay unmodified. Rules with
// equal keys keep their order in the list.
template <typename Rules, typename Key>
std::vector<const typename Rules::value_type*> SortedBy(const Rules& rules, Key key) {
  std::vector<const typename Rules::value_type*> out;
  for (const auto& r : rules) out.push_back(&r);
  std::stable_sort(out.begin(), out.end(), [&](const auto* a, const auto* b) { return key(*a) < key(*b); });
  return out;
}

}  // namespace

xerrors::Result<model::ExtraSecurityConfig> MakeExtraSecurity(const Site& site) {
  Record r;
  const auto& setting = site.security_setting();
  // Going through uint32_t keeps the low 32 bits: 4294967297 becomes 1.
  r.set_challenge_ttl(static_cast<int32_t>(static_cast<uint32_t>(setting.captcha_fresh())));
  const int level = setting.level();
  if (level < 1 || level > 5)
    return Illegal("不合法的安全等级",
                   {{"level", corvane::v1::EnumValueName(Site::SecuritySetting::SecurityLevel_descriptor(), level)},
                    {"id", site.id()},
                    {"domain", site.domain()}});
  // The order counts levels from 1 to 5, the record from 0 to 4.
  r.set_security_level(level - 1);

  const auto& link = site.anti_stealing_link_config();
  const int strategy = link.empty_referer_strategy();
  // Checked even when the link protection is off, so an unset strategy refuses the site either
  // way.
  if (strategy != 1 && strategy != 2)
    return Illegal("不合法的防盗链策略",
                   {{"enum", corvane::v1::EnumValueName(
                                 Site::AntiStealingLinkConfig::EmptyRefererStrategy_descriptor(), strategy)},
                    {"id", site.id()},
                    {"domain", site.domain()}});
  auto* acl = r.mutable_refereracl();
  acl->set_enable(link.enable_anti_stealing_link());
  // This is the disabled form: empty referers pass and both lists stay empty. The strategy and the
  // lists are applied only when protection is on.
  acl->set_allow_empty(true);
  if (link.enable_anti_stealing_link()) {
    acl->set_allow_empty(strategy == 1);
    acl->mutable_allowlist()->CopyFrom(link.white_list());
    acl->mutable_blocklist()->CopyFrom(link.black_list());
  }

  auto* l7 = r.mutable_ddos()->mutable_l7();
  for (const auto* rule : SortedBy(site.ddos_config().data(), [](const auto& x) { return x.priority(); })) {
    // All three enums are checked before an entry is added, so the switch and RuleAction below see
    // declared values only.
    if (!Declared(Site::DDosRule::Action_descriptor(), rule->op()) ||
        !Declared(Site::DDosRule::Sensitivity_descriptor(), rule->sensitivity()) ||
        !Declared(Site::DDosRule::State_descriptor(), rule->state()))
      return Illegal("不合法的DDOS枚举值", {{"id", rule->hash()}, {"site_id", site.id()}, {"domain", site.domain()}});
    auto* e = l7->Add();
    e->set_enable(rule->state() == Site::DDosRule::StateEnable);
    e->set_rule_id(rule->hash());
    // A default action sets the mark and leaves the action field unset; since Allow is code 0, the
    // number alone could not tell the two apart.
    if (rule->op() == Site::DDosRule::ActionDft) {
      e->set_use_dft_action(true);
    } else {
      // RuleAction maps 1 to 0 and 2 to 1 and leaves other numbers alone, so 7 stays 7.
      e->set_action(RuleAction(rule->op()));
    }
    switch (rule->sensitivity()) {
      case Site::DDosRule::SensitivityHigh: e->set_sensitivity(2); break;
      case Site::DDosRule::SensitivityMiddle: e->set_sensitivity(1); break;
      case Site::DDosRule::SensitivityLow: e->set_sensitivity(0); break;
      // Unset and unknown values were refused above, so what arrives here is a declared value
      // other than the three named.
      default: e->set_use_dft_sensitivity(true); break;
    }
    // Every rule gets the same three limits in this order, whatever its sensitivity.
    for (int32_t limit : {10000, 5000, 3000}) e->add_sensitivity_limit(limit);
  }

  for (const auto* rule : SortedBy(site.security_managed_rules().data(), [](const auto& x) { return x.priority(); })) {
    if (!Declared(Site::SecurityManagedRule::State_descriptor(), rule->state()) ||
        !Declared(Site::SecurityManagedRule::Action_descriptor(), rule->op()))
      return Illegal("不合法的托管规则枚举值", {{"id", rule->hash()}});
    auto* e = r.add_managedrules();
    e->set_rule_id(rule->hash());
    // State and action are resolved independently: a rule may take its state from the node and
    // still name its own action.
    if (rule->state() == Site::SecurityManagedRule::StateDefault) {
      e->set_use_dft_enable(true);
    } else {
      e->set_enable(rule->state() == Site::SecurityManagedRule::StateEnable);
    }
    if (rule->op() == Site::SecurityManagedRule::ActionDft) {
      e->set_use_dft_action(true);
    } else {
      e->set_action(RuleAction(rule->op()));
    }
  }

  for (const auto* rule : SortedBy(site.firewall_config().data(), [](const auto& x) { return x.property(); })) {
    // Disabled rules are skipped before their operation is looked at, so an illegal operation in
    // one does not refuse the site.
    if (!rule->is_enabled()) continue;
    auto action = FirewallAction(rule->operation());
    if (!action)
      return Illegal("不合法的防火墙操作",
                     {{"op", corvane::v1::EnumValueName(Site::FirewallConfig::FirewallMatchOperation_descriptor(),
                                                        rule->operation())},
                      {"id", rule->id()}});
    auto* e = r.add_customrules();
    // Constant, because disabled rules have already been left out.
    e->set_enable(true);
    e->set_rule_id(rule->id());
    e->set_expression(rule->expression());
    e->set_action(*action);
  }
  return r;
}

}  // namespace atscfggen::exact
