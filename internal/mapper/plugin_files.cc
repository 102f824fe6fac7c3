/*
 * Builds the text of the JSON files in two steps: a record is first turned into a plain struct,
 * which model::ToJson then prints in the chosen layout. Host records pass through the default
 * converter, while node rules and traffic statistics are sorted and checked here. A node rule
 * without an action code fails the whole node file, whereas unusable traffic entries are left out
 * and listed. TrafficStatisticsJsonFile takes the result of BuildTrafficStatistics and decides
 * whether there is anything fit to write.
 */
#include "internal/mapper/plugin_files.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string_view>

#include "internal/global/errors.h"
#include "internal/mapper/converter.h"

namespace mapper {

namespace {

// The edge plug-in's domain check: at least two dot-separated labels, each 1
// to 63 characters of letters, digits, "-" and "*", not starting with "-";
// one trailing dot allowed.
bool IsPluginDomain(std::string_view name) {
  // Takes off one dot at most: "a.b." is checked as "a.b", while "a.b.." leaves "a.b.", whose last
  // label is empty, and fails. The view is local, so the caller's text keeps its dot.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  int labels = 0;
  while (true) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    // The empty test must come first, because front() on an empty view is undefined.
    if (label.empty() || label.size() > 63 || label.front() == '-') return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '*';
      if (!ok) return false;
    }
    ++labels;
    // Must leave before the next line: npos + 1 wraps to 0, nothing would be removed, and the loop
    // would never end.
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

// The 16-byte form of an address; IPv4 as IPv4-in-IPv6 so both forms compare
// equal. nullopt for a text that is no address.
std::optional<std::array<unsigned char, 16>> ParseAddress(const std::string& text) {
  std::array<unsigned char, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool IsDottedIPv4(const std::string& text) {
  in_addr v4;
  return inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

std::string OperationName(model::NodeConfig::WAFRule::FirewallMatchOperation op) {
  const auto* value = model::NodeConfig::WAFRule::FirewallMatchOperation_descriptor()->FindValueByNumber(op);
  // The descriptor returns null for a number the enum doesn't declare; the number itself is then
  // used, so 42 becomes "42".
  return value != nullptr ? value->name() : std::to_string(static_cast<int>(op));
}

// A node order without custom rules may still carry one rule with nothing set
// but its id; it stands for "no rule".
bool IsPlaceholderRule(const model::NodeConfig::WAFRule& rule) {
  return rule.name().empty() && rule.expression().empty() && rule.operation() == 0 && rule.property() == 0 &&
         !rule.is_enabled();
}

}  // namespace

std::string HostJsonFile(const model::ExtraSiteConfig& rendered) {
  auto record = DefaultConverter().ExtraSiteConfigJsonFrom(&rendered);
  // The record is dereferenced unchecked: nullopt stands for a null pointer, and the address of a
  // reference is never null.
  return model::ToJson(*record, model::JsonFileStyle::kHostFile);
}

std::string HostSecurityJsonFile(const model::ExtraSecurityConfig& rendered) {
  auto record = DefaultConverter().ExtraSecurityJsonFrom(&rendered);
  // Has to run before printing, since the converter leaves Status untouched.
  for (auto& rule : record->ManagedRules) rule.Status = true;
  return model::ToJson(*record, model::JsonFileStyle::kHostFile);
}

std::string DefaultSiteJsonFile() {
  // This layout ends with the closing brace, whereas the host file layout adds a newline after it.
  return model::ToJson(model::DefaultExtraSiteConfigJson(), model::JsonFileStyle::kEscaped);
}

xerrors::Result<model::ExtraNodeFirewallJson> NodeFirewallJsonFrom(const model::NodeConfig* node) {
  model::ExtraNodeFirewallJson out;
  if (node == nullptr) return out;
  out.EnableGuardNode = node->enable_guard_node();
  out.EnableBandwidthLimitNode = node->enable_bandwidth_limit_node();
  const auto& rules = node->waf_rules();
  // Must come before the conversion: operation 0 has no action code, so the placeholder would
  // otherwise be refused. It counts just when it is the sole rule; beside others it is converted
  // like them.
  if (rules.size() == 1 && IsPlaceholderRule(rules[0])) return out;

  // Pointers let the rules be ordered without copying them or changing the node. They point into
  // the node, which must stay unchanged until the loop ends.
  std::vector<const model::NodeConfig::WAFRule*> sorted;
  sorted.reserve(rules.size());
  for (const auto& rule : rules) sorted.push_back(&rule);
  // Stable, so rules with equal property keep their stored order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->property() < b->property(); });
  out.WafNodeRules.reserve(sorted.size());
  for (const auto* rule : sorted) {
    auto code = model::ActionCode(rule->operation());
    if (!code) {
      // One such rule refuses the whole result; the rules converted before it are discarded with
      // out.
      auto err = global::ErrorWithDescribe(global::ConfigNodeIllegal(), "不合法的防火墙操作");
      return global::AppendMetadata(err, "op", OperationName(rule->operation()));
    }
    out.WafNodeRules.push_back(model::WafNodeRule{
        .Enable = rule->is_enabled(), .RuleId = rule->id(), .Expression = rule->expression(), .Action = *code});
  }
  return out;
}

xerrors::Result<std::string> NodeJsonFile(const model::NodeConfig* node) {
  auto record = NodeFirewallJsonFrom(node);
  if (!record.ok()) return record.error();
  return model::ToJson(*record, model::JsonFileStyle::kHostFile);
}

TrafficStatistics BuildTrafficStatistics(const model::TrafficStatistic& stat,
                                         const std::vector<NetInterface>& interfaces) {
  TrafficStatistics out;

  for (int32_t port : stat.ports()) {
    // The cast keeps the value modulo 65536: 65617 becomes 81, and 65536 becomes 0 and is dropped.
    auto p = static_cast<uint16_t>(port);
    if (p == 0) {
      out.dropped.push_back("port " + std::to_string(port));
      continue;
    }
    out.record.ListenPorts.push_back(p);
  }
  std::sort(out.record.ListenPorts.begin(), out.record.ListenPorts.end());
  // Tested after the filter, so a list whose ports were all dropped gets 80 as well.
  if (out.record.ListenPorts.empty()) out.record.ListenPorts.push_back(80);

  std::vector<std::string> hosts;
  hosts.reserve(stat.domains_size());
  for (const auto& host : stat.domains()) {
    std::string stem = model::HostFileStem(host);
    if (!IsPluginDomain(stem)) {
      out.dropped.push_back("host " + host);
      continue;
    }
    hosts.push_back(std::move(stem));
  }
  std::sort(hosts.begin(), hosts.end());
  // unique removes equal neighbours only, so it relies on the sort above. "@.a.example" and
  // "a.example" share one stem and are kept once.
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  // Looks at the input, not at the names kept: a lone "localhost" is dropped, yet this stays
  // false.
  out.no_host_names = stat.domains().empty();

  std::vector<std::string> listen(stat.ips().begin(), stat.ips().end());
  std::sort(listen.begin(), listen.end());
  std::vector<std::optional<std::array<unsigned char, 16>>> parsed;
  parsed.reserve(listen.size());
  // parsed[i] belongs to listen[i], so the sort has to be finished before this loop.
  for (const auto& ip : listen) parsed.push_back(ParseAddress(ip));

  bool matched = false;
  std::set<std::string> dropped_addresses;
  for (const NetInterface& nic : interfaces) {
    // Such a name would collide with the ports' key of the file.
    if (nic.name == "ListenPorts") continue;
    for (const std::string& address : nic.addresses) {
      auto own = ParseAddress(address);
      if (!own) continue;
      for (size_t i = 0; i < listen.size(); ++i) {
        // Texts that don't parse are skipped first, so two unreadable entries never count as
        // equal.
        if (!parsed[i] || *parsed[i] != *own) continue;
        // Set before the form is checked: a matching IPv6 address counts as matched even though no
        // key is written for it.
        matched = true;
        // The edge plug-in takes only dotted IPv4 keys and stops on others.
        if (!IsDottedIPv4(listen[i])) {
          dropped_addresses.insert(listen[i]);
          continue;
        }
        // Creates the interface's entry on its first accepted address, so an interface without one
        // gets no key.
        out.record.Interfaces[nic.name][listen[i]] = hosts;
      }
    }
  }
  // Coming from a set, an address found on two interfaces is listed once.
  for (const auto& a : dropped_addresses) out.dropped.push_back("address " + a);
  out.no_matched_address = !matched;
  return out;
}

std::optional<std::string> TrafficStatisticsJsonFile(const TrafficStatistics& stats) {
  bool has_host = false;
  for (const auto& [nic, addresses] : stats.record.Interfaces) {
    // Addresses may be present with empty host lists, so the presence of an interface alone
    // doesn't make the file writable.
    for (const auto& [address, hosts] : addresses) has_host = has_host || !hosts.empty();
  }
  if (!has_host) return std::nullopt;
  return model::ToJson(stats.record, model::JsonFileStyle::kEscaped);
}

}  // namespace mapper
