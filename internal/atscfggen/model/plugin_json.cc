/*
 * Renders the plug-in's configuration records as indented JSON, and derives the file names and
 * numeric codes that go with them. Each ToJson overload creates a printer, writes its keys in a
 * fixed order and hands the printer to Finish, which takes the text out. Protobuf parts inside a
 * record go through one shared helper, so they all print with the same options. The style argument
 * changes only HTML escaping and the final newline.
 */
#include "internal/atscfggen/model/plugin_json.h"

#include "pkg/xjson/printer.h"

namespace corvane::atscfggen::model::v1 {

namespace {

// Only kEscaped turns HTML escaping on; indentation is a tab for every style.
xjson::Printer NewPrinter(JsonFileStyle style) {
  return xjson::Printer({.indent = true, .indent_unit = "\t", .escape_html = style == JsonFileStyle::kEscaped});
}

// Ends the printing: the text is taken out of the printer, so call it once, after the outermost
// object is closed. Only kHostFile gets a trailing newline.
std::string Finish(xjson::Printer& p, JsonFileStyle style) {
  std::string out = p.Take();
  if (style == JsonFileStyle::kHostFile) out.push_back('\n');
  return out;
}

// Writes one message as a value, so inside an object the caller must have written the key just
// before.
void Embedded(xjson::Printer& p, const google::protobuf::Message& msg) {
  xjson::PrintMessage(p, msg, xjson::PluginProtoOptions());
}

template <typename Msg>
void EmbeddedList(xjson::Printer& p, const std::vector<Msg>& list) {
  p.BeginArray();
  for (const auto& m : list) Embedded(p, m);
  p.EndArray();
}

void Ints(xjson::Printer& p, const std::vector<int32_t>& list) {
  p.BeginArray();
  for (int32_t v : list) p.Int(v);
  p.EndArray();
}

// Keeps two cases apart: nullopt prints null, while a present but empty vector prints an empty
// array.
void PrintSettings(xjson::Printer& p, const std::optional<std::vector<SettingsMap>>& settings) {
  if (!settings) {
    p.Null();
    return;
  }
  p.BeginArray();
  for (const SettingsMap& map : *settings) {
    // std::map keeps its keys in byte order.
    p.BeginObject();
    for (const auto& [key, value] : map) {
      p.Key(key);
      // The lambda is instantiated once per alternative, and if constexpr discards the calls that
      // would not fit its type. Whatever is neither string nor bool lands in Int, so a new
      // alternative needs its own branch here.
      std::visit(
          [&p](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              p.String(v);
            } else if constexpr (std::is_same_v<T, bool>) {
              p.Bool(v);
            } else {
              p.Int(v);
            }
          },
          value);
    }
    p.EndObject();
  }
  p.EndArray();
}

}  // namespace

// Strips one leading "@.": "@.shop.example" becomes "shop.example", the same stem as the plain
// host. A lone "@" or an empty host passes through unchanged, since substr clamps to the length.
std::string HostFileStem(std::string_view host) {
  if (host.substr(0, 2) == "@.") host.remove_prefix(2);
  return std::string(host);
}

std::string HostJsonFileName(std::string_view host) { return HostFileStem(host) + ".json"; }

// The suffix keeps the security file beside the main one: "shop.example" gives
// "shop.example_sec.json" and "shop.example.json".
std::string HostSecurityJsonFileName(std::string_view host) { return HostFileStem(host) + "_sec.json"; }

// Zero is the code for allow, so it cannot also mean "no code"; unlisted values give nullopt and
// the caller has to decide. The codes skip 2, so they must not be derived from position.
std::optional<int32_t> ActionCode(NodeConfig::WAFRule::FirewallMatchOperation op) {
  using W = NodeConfig::WAFRule;
  switch (op) {
    case W::FirewallMatchOperationAllow:
      return 0;
    case W::FirewallMatchOperationBlock:
      return 1;
    case W::FirewallMatchOperationBypass:
      return 3;
    case W::FirewallMatchOperationChallenge:
      return 4;
    case W::FirewallMatchOperationJS:
      return 5;
    case W::FirewallMatchOperationCaptcha:
      return 6;
    default:
      return std::nullopt;
  }
}

// Uses the same numbers as the overload for WAFRule; the enums are distinct types, so the argument
// selects the table. A change to a shared code has to be made in all three.
std::optional<int32_t> ActionCode(NodeConfig::WAFManagedStrategy::Action op) {
  using S = NodeConfig::WAFManagedStrategy;
  switch (op) {
    case S::ActionAllow:
      return 0;
    case S::ActionBlock:
      return 1;
    case S::ActionBypass:
      return 3;
    case S::ActionChallenge:
      return 4;
    case S::ActionJS:
      return 5;
    case S::ActionCaptcha:
      return 6;
    default:
      return std::nullopt;
  }
}

// Same codes again, plus 7 for the dynamic action, which the other two overloads do not list.
std::optional<int32_t> ActionCode(NodeConfig::DDOSManagedStrategy::Action op) {
  using S = NodeConfig::DDOSManagedStrategy;
  switch (op) {
    case S::ActionAllow:
      return 0;
    case S::ActionBlock:
      return 1;
    case S::ActionBypass:
      return 3;
    case S::ActionChallenge:
      return 4;
    case S::ActionJS:
      return 5;
    case S::ActionCaptcha:
      return 6;
    case S::ActionDynamic:
      return 7;
    default:
      return std::nullopt;
  }
}

// Higher numbers mean higher sensitivity. Low is 0, so an unlisted value is reported as nullopt
// instead of passing for low.
std::optional<int32_t> SensitivityCode(NodeConfig::DDOSManagedStrategy::Sensitivity sensitivity) {
  using S = NodeConfig::DDOSManagedStrategy;
  switch (sensitivity) {
    case S::SensitivityHigh:
      return 2;
    case S::SensitivityMiddle:
      return 1;
    case S::SensitivityLow:
      return 0;
    default:
      return std::nullopt;
  }
}

// Everything except the connect timeout keeps the value the struct itself starts with.
ExtraSiteConfigJson DefaultExtraSiteConfigJson() {
  ExtraSiteConfigJson record;
  record.OriginConnectTimeout = 30;
  return record;
}

std::string ToJson(const ExtraNodeFirewallJson& record, JsonFileStyle style) {
  xjson::Printer p = NewPrinter(style);
  p.BeginObject();
  p.Key("enable_guard_node").Bool(record.EnableGuardNode);
  p.Key("enable_bandwidth_limit_node").Bool(record.EnableBandwidthLimitNode);
  p.Key("enable_firewall_node").Bool(record.EnableFirewallNode);
  p.Key("WafNodeRules").BeginArray();
  for (const WafNodeRule& rule : record.WafNodeRules) {
    p.BeginObject();
    p.Key("enable").Bool(rule.Enable);
    p.Key("rule_id").String(rule.RuleId);
    p.Key("expression").String(rule.Expression);
    p.Key("action").Int(rule.Action);
    p.EndObject();
  }
  p.EndArray();
  p.EndObject();
  return Finish(p, style);
}

std::string ToJson(const ExtraSiteConfigJson& record, JsonFileStyle style) {
  xjson::Printer p = NewPrinter(style);
  p.BeginObject();
  p.Key("origin_host").String(record.OriginHost);
  p.Key("domain").String(record.Domain);
  p.Key("origin_connect_timeout").Int(record.OriginConnectTimeout);
  p.Key("bandwidth_limiting").Int(record.BandwidthLimiting);
  p.Key("in_arrears").Bool(record.InArrears);
  // The key and the Embedded call form one pair; nothing may be written between them.
  p.Key("Cache");
  Embedded(p, record.Cache);

  const auto& speed = record.SpeedOptimization;
  p.Key("SpeedOptimization").BeginObject();
  p.Key("prefetch").Bool(speed.Prefetch);
  p.Key("AutoMinify").String(speed.AutoMinify);
  p.Key("Compression");
  Embedded(p, speed.Compression);
  p.EndObject();

  const auto& network = record.Network;
  p.Key("Network").BeginObject();
  p.Key("enable_redirect").Bool(network.EnableRedirect);
  p.Key("enable_ipcountry").Bool(network.EnableIpcountry);
  p.Key("TrueClientIpHeader");
  Embedded(p, network.TrueClientIpHeader);
  p.EndObject();

  const auto& rules = record.Rules;
  p.Key("Rules").BeginObject();
  // Counts are printed as stored in the record, not computed from the lists written further down.
  p.Key("page_rules_count").Int(rules.PageRulesCount);
  p.Key("url_rewrite_rules_count").Int(rules.UrlRewriteRulesCount);
  p.Key("request_headers_count").Int(rules.RequestHeadersCount);
  p.Key("response_headers_count").Int(rules.ResponseHeadersCount);
  p.Key("add_visitor_location").Bool(rules.AddVisitorLocation);
  p.Key("remove_visitor_ip").Bool(rules.RemoveVisitorIp);
  p.Key("remove_x_powered_by").Bool(rules.RemoveXPoweredBy);
  p.Key("add_security_headers").Bool(rules.AddSecurityHeaders);
  p.Key("PageRules").BeginArray();
  for (const auto& rule : rules.PageRules) {
    p.BeginObject();
    p.Key("enable").Bool(rule.Enable);
    p.Key("url_pattern").String(rule.UrlPattern);
    p.Key("settings");
    PrintSettings(p, rule.Settings);
    p.EndObject();
  }
  p.EndArray();
  p.Key("UrlRewriteRules");
  EmbeddedList(p, rules.UrlRewriteRules);
  p.Key("RequestHeaderRules");
  EmbeddedList(p, rules.RequestHeaderRules);
  p.Key("ResponseHeaderRules");
  EmbeddedList(p, rules.ResponseHeaderRules);
  p.EndObject();

  p.Key("CustomPages");
  Embedded(p, record.CustomPages);
  p.Key("Security");
  Embedded(p, record.Security);
  p.Key("Websocket");
  Embedded(p, record.Websocket);
  p.EndObject();
  return Finish(p, style);
}

std::string ToJson(const ExtraSecurityConfigJson& record, JsonFileStyle style) {
  xjson::Printer p = NewPrinter(style);
  p.BeginObject();
  p.Key("security_level").Int(record.SecurityLevel);
  p.Key("challenge_ttl").Int(record.ChallengeTtl);

  const auto& acl = record.RefererACL;
  p.Key("RefererACL").BeginObject();
  p.Key("enable").Bool(acl.Enable);
  p.Key("AllowList").Strings(acl.AllowList);
  p.Key("BlockList").Strings(acl.BlockList);
  p.Key("allow_empty").Bool(acl.AllowEmpty);
  p.EndObject();

  p.Key("DDos").BeginObject();
  p.Key("L7").BeginArray();
  for (const auto& rule : record.DDos.L7) {
    p.BeginObject();
    p.Key("enable").Bool(rule.Enable);
    p.Key("rule_id").String(rule.RuleId);
    p.Key("action").Int(rule.Action);
    p.Key("sensitivity").Int(rule.Sensitivity);
    p.Key("sensitivity_limit");
    Ints(p, rule.SensitivityLimit);
    p.EndObject();
  }
  p.EndArray();
  p.EndObject();

  p.Key("ManagedRules").BeginArray();
  for (const auto& rule : record.ManagedRules) {
    p.BeginObject();
    p.Key("enable").Bool(rule.Enable);
    p.Key("status").Bool(rule.Status);
    p.Key("rule_id").String(rule.RuleId);
    p.Key("action").Int(rule.Action);
    p.EndObject();
  }
  p.EndArray();

  p.Key("CustomRules");
  EmbeddedList(p, record.CustomRules);
  p.EndObject();
  return Finish(p, style);
}

// Interface names and the fixed key "ListenPorts" share one object level, and the ports are
// slotted in at their sorted place. This relies on Interfaces being iterated in ascending byte
// order: with "Bond0" and "eth0" the output runs Bond0, ListenPorts, eth0, because 'B' < 'L' <
// 'e'.
std::string ToJson(const TrafficStatisticsJson& record, JsonFileStyle style) {
  static constexpr std::string_view kPorts = "ListenPorts";
  xjson::Printer p = NewPrinter(style);
  p.BeginObject();
  bool ports_written = false;
  auto write_ports = [&] {
    p.Key(kPorts);
    Ints(p, record.ListenPorts);
    ports_written = true;
  };
  for (const auto& [nic, addresses] : record.Interfaces) {
    // An interface of that name would make the key ambiguous for the reader.
    if (nic == kPorts) continue;
    // The first name sorting after the key triggers the ports; the flag prevents a second write
    // for later names.
    if (!ports_written && std::string_view(nic) > kPorts) write_ports();
    p.Key(nic).BeginObject();
    for (const auto& [address, hosts] : addresses) p.Key(address).Strings(hosts);
    p.EndObject();
  }
  // Reached with the flag unset when there are no interfaces or all names sort before the key, so
  // the ports come last and the key is present in every output.
  if (!ports_written) write_ports();
  p.EndObject();
  return Finish(p, style);
}

}  // namespace corvane::atscfggen::model::v1
