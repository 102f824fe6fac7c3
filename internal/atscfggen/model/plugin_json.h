#pragma once
// Records of the plug-ins' JSON files in the proxy's json/ folder, and their
// encoding. They are never stored: the converters build them from the model
// records of types.proto and the render writes them with ToJson.
//
// Every member of a record is always written (the edge plug-in requires every
// key and refuses a null where it reads an object or a list), in declaration
// order, with integers as bare numbers. Where a record embeds a message of
// types.proto (ExtraSiteConfig.Cache, ExtraSecurityConfig.CustomRule, ...),
// that message is written by reflection under its schema field names. The
// only null ever written is the "settings" of a page rule without settings,
// which the plug-in reads as an empty list.
//
// Plain values; no shared state.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/atscfggen/model/types.pb.h"

namespace corvane::atscfggen::model::v1 {

// File names of the folder.
inline constexpr std::string_view kNodeJsonFile = "node.json";
inline constexpr std::string_view kTrafficStatisticsJsonFile = "traffic_statistics.json";
// The default site record is written under both names at every start.
inline constexpr std::array<std::string_view, 2> kDefaultSiteJsonFiles = {"localhost.json", "127.0.0.1.json"};

// A host name that begins with "@." stands for the apex of its zone; its files
// and its entry in traffic_statistics.json carry the name without those two
// characters.
std::string HostFileStem(std::string_view host);
std::string HostJsonFileName(std::string_view host);          // <host>.json
std::string HostSecurityJsonFileName(std::string_view host);  // <host>_sec.json

// Plug-in action codes: 0 allow, 1 block, 3 bypass, 4 challenge, 5 JS
// challenge, 6 captcha, 7 dynamic (DDoS only); 2 is never used. nullopt for a
// value without a code (the zero placeholders and unknown numbers).
std::optional<int32_t> ActionCode(NodeConfig::WAFRule::FirewallMatchOperation op);
std::optional<int32_t> ActionCode(NodeConfig::WAFManagedStrategy::Action op);
std::optional<int32_t> ActionCode(NodeConfig::DDOSManagedStrategy::Action op);
// Sensitivity codes: 0 low, 1 middle, 2 high.
std::optional<int32_t> SensitivityCode(NodeConfig::DDOSManagedStrategy::Sensitivity sensitivity);

// The thresholds of the three sensitivity codes, in code order.
inline constexpr std::array<int32_t, 3> kSensitivityLimits = {10000, 5000, 3000};

// ---- node.json --------------------------------------------------------------

struct WafNodeRule {
  bool Enable = false;
  std::string RuleId;
  std::string Expression;
  int32_t Action = 0;
};

struct ExtraNodeFirewallJson {
  bool EnableGuardNode = false;
  bool EnableBandwidthLimitNode = false;
  bool EnableFirewallNode = true;
  std::vector<WafNodeRule> WafNodeRules;
};

// ---- <host>.json, localhost.json, 127.0.0.1.json ----------------------------

// One page-rule setting: "type" and the keys of its kind, written sorted by key.
using SettingValue = std::variant<std::string, int64_t, bool>;
using SettingsMap = std::map<std::string, SettingValue>;

struct ExtraSiteConfigSpeedOptimizationJson {
  bool Prefetch = false;
  std::string AutoMinify;
  ExtraSiteConfig::SpeedOptimization::CompressionTy Compression;
};

struct ExtraSiteConfigNetworkJson {
  bool EnableRedirect = false;
  bool EnableIpcountry = false;
  ExtraSiteConfig::Network::TrueClientIpHeader TrueClientIpHeader;
};

struct ExtraSiteConfigRulePageRuleOptimizationJson {
  bool Enable = false;
  std::string UrlPattern;
  // nullopt is written as null: a rule without settings.
  std::optional<std::vector<SettingsMap>> Settings;
};

struct ExtraSiteConfigRuleJson {
  int64_t PageRulesCount = 0;
  int64_t UrlRewriteRulesCount = 0;
  int64_t RequestHeadersCount = 0;
  int64_t ResponseHeadersCount = 0;
  bool AddVisitorLocation = false;
  bool RemoveVisitorIp = false;
  bool RemoveXPoweredBy = false;
  bool AddSecurityHeaders = false;
  std::vector<ExtraSiteConfigRulePageRuleOptimizationJson> PageRules;
  std::vector<ExtraSiteConfig::Rule::UrlRewriteRule> UrlRewriteRules;
  std::vector<ExtraSiteConfig::Rule::RequestHeaderRule> RequestHeaderRules;
  std::vector<ExtraSiteConfig::Rule::ResponseHeaderRule> ResponseHeaderRules;
};

struct ExtraSiteConfigJson {
  std::string OriginHost;
  std::string Domain;
  int64_t OriginConnectTimeout = 0;
  int64_t BandwidthLimiting = 0;
  bool InArrears = false;
  ExtraSiteConfig::Cache Cache;
  ExtraSiteConfigSpeedOptimizationJson SpeedOptimization;
  ExtraSiteConfigNetworkJson Network;
  ExtraSiteConfigRuleJson Rules;
  ExtraSiteConfig::CustomPage CustomPages;
  ExtraSiteConfig::Security Security;
  ExtraSiteConfig::Websocket Websocket;
};

// The default site record: origin_connect_timeout 30, everything else empty.
ExtraSiteConfigJson DefaultExtraSiteConfigJson();

// ---- <host>_sec.json --------------------------------------------------------

struct ExtraSecurityConfigXRefererACLJson {
  bool Enable = false;
  std::vector<std::string> AllowList;
  std::vector<std::string> BlockList;
  bool AllowEmpty = false;
};

struct ExtraSecurityConfigXDDOSXL7Json {
  bool Enable = false;
  std::string RuleId;
  int32_t Action = 0;
  int32_t Sensitivity = 0;
  std::vector<int32_t> SensitivityLimit;
};

struct ExtraSecurityConfigXDDOSJson {
  std::vector<ExtraSecurityConfigXDDOSXL7Json> L7;
};

struct ExtraSecurityConfigManagedRuleJson {
  bool Enable = false;
  bool Status = false;
  std::string RuleId;
  int32_t Action = 0;
};

struct ExtraSecurityConfigJson {
  int32_t SecurityLevel = 0;
  int32_t ChallengeTtl = 0;
  ExtraSecurityConfigXRefererACLJson RefererACL;
  ExtraSecurityConfigXDDOSJson DDos;
  std::vector<ExtraSecurityConfigManagedRuleJson> ManagedRules;
  std::vector<ExtraSecurityConfig::CustomRule> CustomRules;
};

// ---- traffic_statistics.json ------------------------------------------------

struct TrafficStatisticsJson {
  std::vector<int32_t> ListenPorts;
  // Interface name -> listen address -> served host names.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> Interfaces;
};

// ---- encoding ---------------------------------------------------------------

enum class JsonFileStyle {
  // node.json, <host>.json, <host>_sec.json: <, > and & as they are, and a
  // line feed after the closing brace.
  kHostFile,
  // localhost.json, 127.0.0.1.json, traffic_statistics.json: <, > and &
  // escaped, nothing after the closing brace.
  kEscaped,
};

std::string ToJson(const ExtraNodeFirewallJson& record, JsonFileStyle style = JsonFileStyle::kHostFile);
std::string ToJson(const ExtraSiteConfigJson& record, JsonFileStyle style = JsonFileStyle::kHostFile);
std::string ToJson(const ExtraSecurityConfigJson& record, JsonFileStyle style = JsonFileStyle::kHostFile);
// Members sorted by key: "ListenPorts" stands among the interface names.
std::string ToJson(const TrafficStatisticsJson& record, JsonFileStyle style = JsonFileStyle::kEscaped);

}  // namespace corvane::atscfggen::model::v1
