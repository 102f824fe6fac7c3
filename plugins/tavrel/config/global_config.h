#pragma once
// The edge configuration holder of the proxy process.
//
// GlobalConfig holds what tavrel_plugin loads from the agent's JSON files in
// the proxy's json/ folder: one HostConfig per site, the node switches and
// node WAF rules, the traffic statistics configuration, and three callback
// slots through which the loader tells the bandwidth limiter (tavrel), the
// DDoS plug-in (pulvane) and the WAF plug-in (grellin) what changed.
//
// One instance per process, shared by three plug-ins
// ----------------------------------------------------
// The proxy dlopen()s each plug-in with RTLD_NOW in local scope, so a symbol
// that one plug-in defines is invisible to the others: a function-local
// static compiled into each plug-in would give each its own holder. The
// process-wide objects (this holder and its lock, the Lua state and the
// IP-location database of the common library) are therefore defined only in
// one shared library, libtavrel_shared.so, which all three plug-ins link.
// The dynamic loader maps one copy per process (one soname), and every plug-in
// binds to it. The library is installed next to the plug-ins and found
// through their rpath $ORIGIN. Plug-ins must reach this code only through
// that library (never link tavrel_config_pic or the common library's static
// archive as well), or they would carry private copies again. Unit tests link
// the instrumented static variant, tavrel_config, instead.
//
// Thread safety
// -------------
// g_config_rw_mutex guards the contents (hosts_, default_host_, next_mark_,
// traffic_statistics_config_, the node switches and rules). Transactions,
// the traffic statistics threads and the security plug-ins hold it shared
// while they read; value getters take it themselves, reference getters and
// getCurrentHostConfig() require the caller to hold it shared until done with
// the reference. Loads run through parseLocalConfigFiles, which holds
// load_mutex_ for the whole load (the parse* readers assume it is held; tests
// call them directly on a private holder); files are parsed without the rw
// lock, which is taken exclusively only to store finished values. The bandwidth slot and the
// removal calls of the DDoS and WAF slots run while the loader holds the rw
// lock exclusively: slot functions must not take it or call a value getter.
// Lock order: load_mutex_, then g_config_rw_mutex.

#include <atomic>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/src/clock.h"
#include "common/src/log_thinner.h"
#include "plugins/tavrel/config/config_rw_mutex.h"
#include "plugins/tavrel/config/host_config.h"
#include "plugins/tavrel/config/host_index.h"

namespace tavrel {

// Change kinds passed to the DDoS and WAF slots.
enum class SecurityConfigType : int32_t {
  kAllSitesLoaded = 0,       // the first full load has finished; host empty
  kSiteSecurityUpdated = 1,  // a host's security file was (re)loaded
  kNodeRulesUpdated = 2,     // the node file was reloaded; host empty
  kSiteDeleted = 3,          // a host's record was removed
};

// Change kinds passed to the bandwidth slot.
enum class SetBandwidthLimitType : int32_t {
  kLimitAdd = 0,     // a host gets a limit
  kLimitChange = 1,  // a limited host's rate changes
  kLimitDelete = 2,  // a host's limit is removed (the old limit is passed)
};

using BandwidthCallback = void (*)(const BandwidthLimit& limit, const SetBandwidthLimitType& type);
using SecurityCallback = void (*)(const SecurityConfigType& type, const std::string& host);

// Result of one file reader: ("ok", true) or (failure text, false).
using ParseResult = std::pair<std::string, bool>;

// Highest packet mark; marks are 1..kMaxBandwidthMark.
inline constexpr uint32_t kMaxBandwidthMark = 9900;

class GlobalConfig {
 public:
  GlobalConfig();
  ~GlobalConfig();
  GlobalConfig(const GlobalConfig&) = delete;
  GlobalConfig& operator=(const GlobalConfig&) = delete;

  // --- Seams to the proxy (set by tavrel_plugin's start-up, before loading).
  // The proxy's configuration folder (TSConfigDirGet()); the loader reads
  // "<dir>/json/". Default ".".
  void setConfigDir(std::string dir);
  // The clock that spaces out repeated lookup-miss log lines. Default
  // cdn_common::systemClock(). The clock must outlive the holder.
  void setClock(const cdn_common::Clock* clock);

  // --- Loading (serialised by load_mutex_; never call with the rw lock held).
  //
  // The one entry point: the full load at start-up (empty query) and every
  // "_update_config" request (its raw query string, e.g.
  // "file=a.example.com&file=a.example.com_sec&file=node"). Returns the reply
  // document that "_update_config" sends, compact-dumped (dump() gives keys
  // in sorted order): {"status":"ok"} or {"reason":"...","status":"fail"}.
  // A broken node or traffic statistics file is a fatal log at start-up
  // (the holder's first load, whatever became of it) and a "fail" reply
  // (running configuration kept) at every later call; a broken host file
  // fails that host alone, and the reply lists every failure.
  nlohmann::json parseLocalConfigFiles(const std::string& query);

  // "<folder>node.json". `at_startup` decides whether a failure is a fatal log
  // (start-up) or an error line and a failure result (reload). Nothing is
  // stored unless the whole file was read.
  ParseResult parseNodeFileConfig(const std::string& path, bool at_startup);
  // "<folder>traffic_statistics.json"; failures as for the node file.
  ParseResult parseTrafficStatisticsConfig(const std::string& path, bool at_startup);
  // "<folder><host>.json": builds a fresh record and replaces the host's.
  ParseResult parseHostBaseConfigFile(const std::string& dir, const std::string& file);
  // "<folder><host>_sec.json": replaces the security members of the host's
  // stored record.
  ParseResult parseHostSecurityConfigFile(const std::string& dir, const std::string& file);

  // Section readers of the host files. Each fills its members of `config`
  // from the parsed document and throws nlohmann::json::exception on a
  // missing key or a value of the wrong type. All but parseMiscRules do
  // nothing for a record whose host is empty.
  void parseMiscRules(const nlohmann::json& doc, HostConfig& config) const;
  void parseCacheInfo(const nlohmann::json& doc, HostConfig& config) const;
  void parseSpeedOptimization(const nlohmann::json& doc, HostConfig& config) const;
  void parseNetworkInfo(const nlohmann::json& doc, HostConfig& config) const;
  void parseWebsocketInfo(const nlohmann::json& doc, HostConfig& config) const;
  void parseBandwidthLimitInfo(const nlohmann::json& doc, HostConfig& config) const;
  void parseRulesInfo(const nlohmann::json& doc, HostConfig& config) const;
  void parseCustomPages(const nlohmann::json& doc, HostConfig& config) const;
  void parseSecurityMiscRules(const nlohmann::json& doc, HostConfig& config) const;
  void parseAntiStealingLinkRules(const nlohmann::json& doc, HostConfig& config) const;
  void parseDdosRules(const nlohmann::json& doc, HostConfig& config) const;
  void parseManagedRules(const nlohmann::json& doc, HostConfig& config) const;
  void parseCustomRules(const nlohmann::json& doc, HostConfig& config) const;

  // --- Lookup. Caller holds g_config_rw_mutex (shared is enough) while it
  // uses the result. Null for an empty host, for "localhost" and "127.0.0.1"
  // (any case), and for a host that no record's pattern matches (logged).
  // Among several matching patterns, a plain name wins over a wildcard, and
  // a longer "*suffix" over a shorter one.
  const HostConfig* getCurrentHostConfig(std::string_view host) const;

  // --- Reference getters: no lock taken; the caller holds g_config_rw_mutex
  // shared from before the call until it is done with the reference. A host
  // without a record gets the members of the empty default record.
  const TrafficStatisticsConfig& getTrafficStatisticsConfig() const;
  const std::string& getAutoMinify(const std::string& host) const;
  const CompressRules& getCompressRules(const std::string& host) const;
  const TrueClientIpHeader& getTrueClientIpHeader(const std::string& host) const;
  const std::vector<PageRule>& getPageRules(const std::string& host) const;
  const std::vector<UrlRewriteRule>& getUrlRewriteRules(const std::string& host) const;
  const std::vector<RequestHeaderRule>& getCustomRequestHeaderRules(const std::string& host) const;
  const std::vector<ResponseHeaderRule>& getCustomResponseHeaderRules(const std::string& host) const;
  const std::vector<Page>& getCustomPages(const std::string& host) const;
  const std::vector<std::string>& getRefererAllowList(const std::string& host) const;
  const std::vector<std::string>& getRefererBlockList(const std::string& host) const;
  const std::vector<DdosRule>& getDDosRules(const std::string& host) const;
  const std::vector<ManagedRule>& getManagedRules(const std::string& host) const;
  const std::vector<CustomRule>& getCustomRules(const std::string& host) const;
  // Also no lock (a value, but read under the caller's hold).
  bool inArrearsEnabled(const std::string& host) const;

  // --- Value getters: take g_config_rw_mutex shared themselves; 0 or false
  // for a host without a record.
  int32_t getOriginConnectTimeout(const std::string& host) const;
  bool urlNormalizationEnabled(const std::string& host) const;
  int32_t getCacheTtl(const std::string& host) const;
  int32_t getBrowserTtl(const std::string& host) const;  // negative -> 0
  int32_t getCacheLevel(const std::string& host) const;
  int64_t getCacheFileSizeLimit(const std::string& host) const;
  bool alwaysOnlineEnabled(const std::string& host) const;
  bool developmentModeEnabled(const std::string& host) const;
  bool querySortEnabled(const std::string& host) const;
  bool prefetchEnabled(const std::string& host) const;
  bool compressEnabled(const std::string& host) const;
  bool redirectEnabled(const std::string& host) const;
  bool ipCountryHeaderEnabled(const std::string& host) const;
  bool websocketEnabled(const std::string& host) const;
  int32_t getWebsocketTtl(const std::string& host) const;
  BandwidthLimit getBandwidthLimiting(const std::string& host) const;
  bool addVisitorLocationEnabled(const std::string& host) const;
  bool removeVisitorIpEnabled(const std::string& host) const;
  bool removeXPoweredByEnabled(const std::string& host) const;
  bool addSecurityHeadersEnabled(const std::string& host) const;
  bool originErrorPagesEnabled(const std::string& host) const;
  int32_t getSecurityLevel(const std::string& host) const;
  int32_t getChallengeTtl(const std::string& host) const;
  bool refererAclEnable(const std::string& host) const;
  bool refererEmptyEnable(const std::string& host) const;

  // --- Contents. The security plug-ins read these in place (under the rw
  // lock) and fill their slots directly; the order is part of the contract.
  std::unordered_map<std::string, HostConfig> hosts_;  // key: host pattern
  std::mutex load_mutex_;                              // serialises loads
  HostConfig default_host_;                            // never filled
  uint32_t next_mark_ = 0;                             // last mark handed out
  TrafficStatisticsConfig traffic_statistics_config_;
  bool enable_bandwidth_limit_node = false;
  bool enable_guard_node = false;
  bool enable_firewall_node = false;
  std::vector<CustomRule> waf_node_rules_;

 private:
  template <typename T, typename Get>
  T valueOf(const std::string& host, Get get) const;
  void noteLookupMiss(std::string_view host) const;

  // Under the exclusive rw lock: the mark bookkeeping and slot calls of one
  // host record being stored. `old` is the record it replaces, or null.
  void assignMarkAndNotify(HostConfig& fresh, const HostConfig* old);
  uint32_t takeFreeMark();
  void removeHostLocked(std::unordered_map<std::string, HostConfig>::iterator it);
  // DDoS slot, then WAF slot; nothing they throw reaches the caller.
  void callSecuritySlots(SecurityConfigType type, const std::string& host) const;
  static void callSlot(SecurityCallback slot, SecurityConfigType type, const std::string& host);
  ParseResult parseHostBaseConfigFile(const std::string& dir, const std::string& file, bool keep_security);

  // Marks held by stored records; a held mark is never handed out again.
  std::bitset<kMaxBandwidthMark + 1> marks_in_use_;
  // Fast lookup over hosts_ (plain names, "*suffix" patterns, the rest).
  HostIndex host_index_;
  // Domain -> interface, first entry of nic_domains for each domain.
  std::unordered_map<std::string, std::string> domain_nic_;
  std::string config_dir_ = ".";  // guarded by load_mutex_
  bool first_load_done_ = false;  // guarded by load_mutex_; set by the first load, failed or not
  std::atomic<const cdn_common::Clock*> clock_;
  mutable cdn_common::LogThinner miss_log_;

 public:
  // The three slots come last, in this order. Null until filled; callers
  // test for null. Filled at plug-in start-up before transactions run.
  BandwidthCallback bandwidth_callback_ = nullptr;  // tavrel traffic statistics
  SecurityCallback ddos_callback_ = nullptr;        // pulvane_plugin
  SecurityCallback waf_callback_ = nullptr;         // grellin_plugin
};

// Set once the first full load has run to its end; never cleared.
extern std::atomic<bool> g_config_initialized;

class ConfigManager {
 public:
  // The process's one holder, built on first use by whichever plug-in asks
  // first and destroyed at process exit.
  static GlobalConfig& getInstance();
};

}  // namespace tavrel
