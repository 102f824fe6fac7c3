#pragma once
// The per-site record of tavrel_plugin and the records it is made of.
//
// One HostConfig per "<host>.json" in the proxy's json/ folder, filled from
// that file and from "<host>_sec.json" by GlobalConfig's readers. The three
// plug-ins of a proxy process (tavrel, grellin, pulvane) read these records in
// place from the one holder, so every type here is a single definition shared
// by all of them: member order and types are part of that contract. Records
// are plain values (copying copies every string and list). Stored records are
// read under g_config_rw_mutex held shared and changed only under it held
// exclusively (see global_config.h).
//
// Units as stored: milliseconds for the origin connect time-out, bytes for
// size limits, kilobits per second for the bandwidth rate (the files give
// seconds, kilobytes and kilobytes per second).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugins/tavrel/config/rule_gate.h"

namespace cdn_common {
class LuaExpr;
}

namespace tavrel {

// A rule's expression compiled once at load (never null in a loaded rule; an
// invalid expression compiles to an object that never matches). Match it per
// request with expr->match(vars).
using CompiledExpression = std::shared_ptr<const cdn_common::LuaExpr>;

struct CacheInfo {
  int32_t ttl = 0;
  int32_t browser_ttl = 0;  // getBrowserTtl() reports a negative value as 0
  int32_t level = 0;
  int64_t max_size = 0;  // bytes
  bool always_online = false;
  bool development_mode = false;
  bool query_sort = false;  // no file key sets it: false for every host
};

struct CompressRules {
  bool enable = false;
  int32_t level = 0;
  int64_t min = 0;  // bytes
  int64_t max = 0;  // bytes
  std::string encoding_type;
  std::vector<std::string> content_types;
};

struct SpeedOptimization {
  bool prefetch = false;
  std::string auto_minify;  // kinds joined by ':', e.g. "css:js"
  CompressRules compression;
};

struct TrueClientIpHeader {
  bool enable = false;
  std::string value;
};

struct NetworkInfo {
  bool enable_redirect = false;
  bool enable_ipcountry = false;
  TrueClientIpHeader true_client_ip_header;
};

struct WebsocketInfo {
  bool enable = false;
  int32_t ttl = 0;
};

// A host's rate limit: the argument of the holder's bandwidth slot.
struct BandwidthLimit {
  int32_t rate = 0;  // Kbit/s; 0 = not limited
  int32_t mark = 0;  // packet mark and tc class, 1..9900; 0 = none held
  std::string nic;   // interface that serves the host; empty if not listed
};

struct PageRuleSettings {
  bool always_https = false;
  bool auto_https_rewrites = false;
  bool disable_perf = false;
  bool disable_security = false;
  bool ip_country_header = false;
  bool true_client_ip_header = false;
  bool origin_cache_control = false;
  bool server_side_excludes = false;
  bool has_browser_ttl = false;
  bool has_cache_level = false;
  bool has_security_level = false;
  bool has_auto_minify = false;
  bool has_forwarding_url = false;
  int32_t redirect_type = 0;
  int32_t browser_ttl = 0;
  int32_t cache_level = 0;
  int32_t security_level = 0;
  std::string suffix;
  std::string redirect_url;
};

struct PageRule {
  bool enable = false;
  std::string url_pattern;
  // Leading plain bytes of url_pattern (cdn_common::globLiteralPrefixLength),
  // set by the loader; 0 checks nothing before the full match.
  std::size_t literal_prefix = 0;
  PageRuleSettings settings;
};

// The texts are stored as the file gives them; the features decide what an
// action means.
struct UrlRewriteRule {
  bool enable = false;
  std::string expression;
  std::string path_action;
  std::string path;
  std::string query_action;
  std::string query;
  CompiledExpression expr;  // `expression`, compiled
  RuleGate gate;            // what `expression` needs of a request
};

struct HttpHeaderRule {
  std::string header;
  std::string value;
  std::string action;
};

struct RequestHeaderRule {
  bool enable = false;
  std::string expression;
  std::vector<HttpHeaderRule> request_headers;
  CompiledExpression expr;  // `expression`, compiled
  RuleGate gate;            // what `expression` needs of a request
};

struct ResponseHeaderRule {
  bool enable = false;
  std::string expression;
  std::vector<HttpHeaderRule> response_headers;
  CompiledExpression expr;  // `expression`, compiled
  RuleGate gate;            // what `expression` needs of a request
};

struct Rules {
  bool add_visitor_location = false;
  bool remove_visitor_ip = false;
  bool remove_x_powered_by = false;
  bool add_security_headers = false;
  // Counts as the agent wrote them; never compared with the lists.
  int32_t page_rules_count = 0;
  int32_t url_rewrite_rules_count = 0;
  int32_t request_headers_count = 0;
  int32_t response_headers_count = 0;
  std::vector<PageRule> page_rules;  // file order: the first match applies
  std::vector<UrlRewriteRule> url_rewrite_rules;
  std::vector<RequestHeaderRule> request_header_rules;
  std::vector<ResponseHeaderRule> response_header_rules;
};

struct Page {
  // Slots of HostConfig::pages. Statuses that match no type look in slot 9,
  // which is never filled, so they find no page.
  enum kCustomPageType : int32_t {
    k500ClassErrors = 0,
    k1000ClassErrors = 1,
    kAlwaysOnlineError = 2,
    kIpCountryBlock = 3,
    kWafBlock = 4,
    kCaptchaChallenge = 5,
    kManagedChallenge = 6,
    kRateLimitingError = 7,
    kProxyInArrears = 8,
    kUnknownPage = 9,
    kReservedPage = 10,
  };
  static constexpr std::size_t kSlotCount = 11;

  std::string type;
  std::string page;  // empty: no custom page of this kind
};

struct DdosRule {
  bool enable = false;
  std::string rule_id;
  int32_t action = 0;
  int32_t sensitivity = 0;
  std::array<int32_t, 3> sensitivity_limit{};
};

struct ManagedRule {
  bool enable = false;
  std::string rule_id;
  int32_t action = 0;
};

struct CustomRule {
  bool enable = false;
  std::string rule_id;
  std::string expression;
  int32_t action = 0;
  CompiledExpression expr;  // `expression`, compiled
};

struct HostConfig {
  std::string host;  // the host pattern; equal to the holder's map key
  int32_t origin_connect_timeout = 0;  // milliseconds
  bool in_arrears = false;
  // No file key sets it; URL normalisation runs only where it is true.
  bool url_normalization = false;
  CacheInfo cache;
  SpeedOptimization speed_optimization;
  NetworkInfo network;
  WebsocketInfo websocket;
  BandwidthLimit bandwidth_limit;
  Rules rules;
  bool enable_origin_error_pages = false;
  std::vector<Page> pages;  // Page::kSlotCount slots once a base file was read
  // Security members, from "<host>_sec.json".
  int32_t security_level = 0;
  int32_t challenge_ttl = 0;
  bool referer_acl_enable = false;
  bool referer_allow_empty = false;
  std::vector<std::string> referer_allow_list;
  std::vector<std::string> referer_block_list;
  std::vector<DdosRule> ddos_rules;
  std::vector<ManagedRule> managed_rules;
  std::vector<CustomRule> custom_rules;
};

// The traffic statistics file: ports, interfaces, their IPv4 addresses and the
// domains served on them.
struct TrafficStatisticsConfig {
  std::vector<std::string> domains;  // unique, ascending byte order
  std::vector<std::string> nics;     // ascending byte order
  std::vector<uint16_t> listen_ports;  // unique, ascending
  std::unordered_multimap<std::string, std::string> nic_ips;      // nic -> IPv4
  std::unordered_multimap<std::string, std::string> nic_domains;  // nic -> domain
};

}  // namespace tavrel
