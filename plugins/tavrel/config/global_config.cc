/*
 * Looks up the record of a host, answers the getters from it, and keeps bandwidth marks and the
 * host index in step with the stored records. Host getters go through getCurrentHostConfig(),
 * which reuses the thread's last hit while the generation of g_config_rw_mutex stands. Getters
 * built on valueOf() lock for themselves and return a copy. Those that return references, and
 * inArrearsEnabled(), take no lock, so the caller must hold it shared for as long as it uses the
 * result. The mark and removal helpers expect the exclusive hold instead.
 */
#include "plugins/tavrel/config/global_config.h"

#include <chrono>
#include <shared_mutex>

#include "plugins/tavrel/config/json_read.h"

namespace tavrel {
namespace {

// A request for a host without a record is logged at most once per period:
// unknown Host headers come from clients, and a line per getter call per
// request would flood the proxy's logs.
constexpr std::chrono::seconds kMissLogInterval{10};

// Folds only the host, and only ASCII letters, so `name` must already be lower case: "LocalHost"
// equals "localhost", but no host would equal a name written "LocalHost".
bool equalsFolded(std::string_view host, std::string_view name) {
  if (host.size() != name.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return false;
  }
  return true;
}

}  // namespace

std::atomic<bool> g_config_initialized{false};

// A holder made or destroyed may reuse an address that a thread's last
// lookup remembers.
GlobalConfig::GlobalConfig() : clock_(&cdn_common::systemClock()), miss_log_(kMissLogInterval) {
  g_config_rw_mutex.noteChange();
}

GlobalConfig::~GlobalConfig() { g_config_rw_mutex.noteChange(); }

GlobalConfig& ConfigManager::getInstance() {
  // Never destroyed: at process exit the proxy's threads may still be running
  // transactions that read it.
  static GlobalConfig* const instance = new GlobalConfig();
  return *instance;
}

void GlobalConfig::setConfigDir(std::string dir) {
  // The folder is guarded by the load mutex and not by g_config_rw_mutex, so changing it does not
  // hold up readers of host records.
  std::lock_guard lock(load_mutex_);
  config_dir_ = std::move(dir);
}

void GlobalConfig::setClock(const cdn_common::Clock* clock) {
  // Null goes back to the system clock, so clock_ is never null and noteLookupMiss() can use it
  // unchecked. Only the pointer is kept, so a clock passed in must outlive its use here.
  clock_.store(clock ? clock : &cdn_common::systemClock());
}

// ---------------------------------------------------------------------------
// Lookup

namespace {

// The last host this thread found a record for. A transaction's hooks look
// the same host up several times (and so do the security plug-ins), mostly
// on one thread; while the lock's generation stands, the record found then
// is still the one the index would give.
struct LastLookup {
  // Tests make several holders in one process, so a remembered record counts only for the holder
  // it came from.
  const GlobalConfig* holder = nullptr;
  uint64_t generation = 0;
  std::string host;
  const HostConfig* record = nullptr;
};
// One per thread, so it is read and written without a lock of its own.
thread_local LastLookup t_last_lookup;

}  // namespace

// Takes no lock: the caller must hold g_config_rw_mutex, and the returned pointer is good only
// during that hold. Null means that there is no record for the host.
const HostConfig* GlobalConfig::getCurrentHostConfig(std::string_view host) const {
  if (host.empty()) return nullptr;
  LastLookup& last = t_last_lookup;
  // Read before the index is searched, and stored with the result. If another holder is made or
  // destroyed in between, the remembered value is already out of date and the next lookup searches
  // again, which is the harmless direction.
  const uint64_t generation = g_config_rw_mutex.generation();
  // The host is compared byte for byte, so "A.com" after "a.com" does not match here and goes to
  // the index.
  if (last.holder == this && last.generation == generation && last.host == host) return last.record;
  // These two names get null without a log line, even if the index has a record that would match
  // them. They are never remembered, so testing them after the shortcut costs the common case
  // nothing.
  if (equalsFolded(host, "localhost") || equalsFolded(host, "127.0.0.1")) return nullptr;
  // Only hits are remembered. A repeated miss searches the index again and reaches
  // noteLookupMiss(), so it is still counted.
  if (const HostConfig* found = host_index_.find(host)) {
    last.holder = this;
    last.generation = generation;
    last.host.assign(host);
    last.record = found;
    return found;
  }
  noteLookupMiss(host);
  return nullptr;
}

void GlobalConfig::noteLookupMiss(std::string_view host) const {
  uint64_t quiet = 0;
  // The limit is shared by all hosts of this holder: a miss for b.com three seconds after a logged
  // one for a.com writes nothing. `quiet` receives the number of misses passed over since, which
  // the second message reports.
  if (!miss_log_.admit(clock_.load(std::memory_order_relaxed)->now(), &quiet)) return;
  // The view need not end in a zero byte, which %s requires, so the text is copied; that happens
  // only for misses that are logged.
  const std::string text(host);
  TAVREL_LOG(kError, "未找到 [%s] host的配置信息", text.c_str());
  if (quiet > 0) {
    TAVREL_LOG(kNote, "此前另有%llu次未找到host的配置信息（日志已限频）", static_cast<unsigned long long>(quiet));
  }
}

// ---------------------------------------------------------------------------
// Getters

template <typename T, typename Get>
T GlobalConfig::valueOf(const std::string& host, Get get) const {
  // The hold lasts until the return value has been made, so nothing returned depends on the record
  // afterwards. A caller may already hold the lock shared, but not exclusively: lock_shared()
  // would then throw. A host without a record gives T{}, that is 0 or false, and not the value in
  // default_host_.
  std::shared_lock lock(g_config_rw_mutex);
  const HostConfig* config = getCurrentHostConfig(host);
  return config ? static_cast<T>(get(*config)) : T{};
}

namespace {
// Hands out a reference, so locking in here would be useless: the hold would end before the caller
// read anything. The fallback belongs to the holder, so for an unknown host the reference getters
// return its fields and never dangle while the holder lives.
const HostConfig& recordOrDefault(const GlobalConfig& self, const std::string& host) {
  const HostConfig* config = self.getCurrentHostConfig(host);
  return config ? *config : self.default_host_;
}
}  // namespace

const TrafficStatisticsConfig& GlobalConfig::getTrafficStatisticsConfig() const { return traffic_statistics_config_; }

bool GlobalConfig::inArrearsEnabled(const std::string& host) const {
  // Unlike the other bool getters this one does not lock, so call it inside an existing shared
  // hold. An unknown host counts as not in arrears.
  const HostConfig* config = getCurrentHostConfig(host);
  return config != nullptr && config->in_arrears;
}

const std::string& GlobalConfig::getAutoMinify(const std::string& host) const {
  // The reference points into the record, which a reload may replace or erase once the caller's
  // hold ends; copy the value if it is needed longer. The same goes for the reference getters
  // below.
  return recordOrDefault(*this, host).speed_optimization.auto_minify;
}
const CompressRules& GlobalConfig::getCompressRules(const std::string& host) const {
  return recordOrDefault(*this, host).speed_optimization.compression;
}
const TrueClientIpHeader& GlobalConfig::getTrueClientIpHeader(const std::string& host) const {
  return recordOrDefault(*this, host).network.true_client_ip_header;
}
const std::vector<PageRule>& GlobalConfig::getPageRules(const std::string& host) const {
  return recordOrDefault(*this, host).rules.page_rules;
}
const std::vector<UrlRewriteRule>& GlobalConfig::getUrlRewriteRules(const std::string& host) const {
  return recordOrDefault(*this, host).rules.url_rewrite_rules;
}
const std::vector<RequestHeaderRule>& GlobalConfig::getCustomRequestHeaderRules(const std::string& host) const {
  return recordOrDefault(*this, host).rules.request_header_rules;
}
const std::vector<ResponseHeaderRule>& GlobalConfig::getCustomResponseHeaderRules(const std::string& host) const {
  return recordOrDefault(*this, host).rules.response_header_rules;
}
const std::vector<Page>& GlobalConfig::getCustomPages(const std::string& host) const {
  return recordOrDefault(*this, host).pages;
}
const std::vector<std::string>& GlobalConfig::getRefererAllowList(const std::string& host) const {
  return recordOrDefault(*this, host).referer_allow_list;
}
const std::vector<std::string>& GlobalConfig::getRefererBlockList(const std::string& host) const {
  return recordOrDefault(*this, host).referer_block_list;
}
const std::vector<DdosRule>& GlobalConfig::getDDosRules(const std::string& host) const {
  return recordOrDefault(*this, host).ddos_rules;
}
const std::vector<ManagedRule>& GlobalConfig::getManagedRules(const std::string& host) const {
  return recordOrDefault(*this, host).managed_rules;
}
const std::vector<CustomRule>& GlobalConfig::getCustomRules(const std::string& host) const {
  return recordOrDefault(*this, host).custom_rules;
}

int32_t GlobalConfig::getOriginConnectTimeout(const std::string& host) const {
  // An unknown host gives 0, which a caller can't tell from a record whose timeout is 0.
  return valueOf<int32_t>(host, [](const HostConfig& c) { return c.origin_connect_timeout; });
}
bool GlobalConfig::urlNormalizationEnabled(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.url_normalization; });
}
int32_t GlobalConfig::getCacheTtl(const std::string& host) const {
  return valueOf<int32_t>(host, [](const HostConfig& c) { return c.cache.ttl; });
}
int32_t GlobalConfig::getBrowserTtl(const std::string& host) const {
  // A negative value is reported as 0, so -1 becomes 0 and 30 stays 30; the record itself keeps
  // the negative number. getCacheTtl() passes its value through unchanged.
  return valueOf<int32_t>(host, [](const HostConfig& c) { return c.cache.browser_ttl < 0 ? 0 : c.cache.browser_ttl; });
}
int32_t GlobalConfig::getCacheLevel(const std::string& host) const {
  return valueOf<int32_t>(host, [](const HostConfig& c) { return c.cache.level; });
}
int64_t GlobalConfig::getCacheFileSizeLimit(const std::string& host) const {
  return valueOf<int64_t>(host, [](const HostConfig& c) { return c.cache.max_size; });
}
bool GlobalConfig::alwaysOnlineEnabled(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.cache.always_online; });
}
bool GlobalConfig::developmentModeEnabled(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.cache.development_mode; });
}
bool GlobalConfig::querySortEnabled(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.cache.query_sort; });
}
bool GlobalConfig::prefetchEnabled(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.speed_optimization.prefetch; });
}
bool GlobalConfig::compressEnabled(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.speed_optimization.compression.enable; });
}
bool GlobalConfig::redirectEnabled(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.network.enable_redirect; });
}
bool GlobalConfig::ipCountryHeaderEnabled(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.network.enable_ipcountry; });
}
bool GlobalConfig::websocketEnabled(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.websocket.enable; });
}
int32_t GlobalConfig::getWebsocketTtl(const std::string& host) const {
  return valueOf<int32_t>(host, [](const HostConfig& c) { return c.websocket.ttl; });
}
BandwidthLimit GlobalConfig::getBandwidthLimiting(const std::string& host) const {
  // Rate and mark are copied under one hold, so they belong together. After the hold the host may
  // be removed and its mark given to another host, so don't keep the copy for long.
  return valueOf<BandwidthLimit>(host, [](const HostConfig& c) { return c.bandwidth_limit; });
}
bool GlobalConfig::addVisitorLocationEnabled(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.rules.add_visitor_location; });
}
bool GlobalConfig::removeVisitorIpEnabled(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.rules.remove_visitor_ip; });
}
bool GlobalConfig::removeXPoweredByEnabled(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.rules.remove_x_powered_by; });
}
bool GlobalConfig::addSecurityHeadersEnabled(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.rules.add_security_headers; });
}
bool GlobalConfig::originErrorPagesEnabled(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.enable_origin_error_pages; });
}
int32_t GlobalConfig::getSecurityLevel(const std::string& host) const {
  return valueOf<int32_t>(host, [](const HostConfig& c) { return c.security_level; });
}
int32_t GlobalConfig::getChallengeTtl(const std::string& host) const {
  return valueOf<int32_t>(host, [](const HostConfig& c) { return c.challenge_ttl; });
}
bool GlobalConfig::refererAclEnable(const std::string& host) const {
  return valueOf<bool>(host, [](const HostConfig& c) { return c.referer_acl_enable; });
}
bool GlobalConfig::refererEmptyEnable(const std::string& host) const {
  // For an unknown host both this and refererAclEnable() are false, so read this one only when the
  // access list is enabled.
  return valueOf<bool>(host, [](const HostConfig& c) { return c.referer_allow_empty; });
}

// ---------------------------------------------------------------------------
// Bandwidth marks (called with g_config_rw_mutex held exclusively)

uint32_t GlobalConfig::takeFreeMark() {
  // Searches onward from the last mark handed out, so a freed mark is reused as late as possible.
  // Marks run from 1 to the maximum: with a maximum of 9900 and next_mark_ at 9899, it tries 9900
  // and then 1. After one full round without a free mark it returns 0, which means no mark.
  for (uint32_t tried = 0; tried < kMaxBandwidthMark; ++tried) {
    next_mark_ = next_mark_ >= kMaxBandwidthMark ? 1 : next_mark_ + 1;
    // The bit is only tested, not set, so this call alone does not reserve the mark; next_mark_
    // has moved on, though, and the next search starts behind it.
    if (!marks_in_use_.test(next_mark_)) return next_mark_;
  }
  return 0;
}

// `fresh` is about to replace `old`, which is null for a new host. The old record must still be
// intact here, because both its mark and its rate are read.
void GlobalConfig::assignMarkAndNotify(HostConfig& fresh, const HostConfig* old) {
  BandwidthLimit& limit = fresh.bandwidth_limit;
  // The mark is carried over even when the new rate is 0, so a host whose limit is switched off
  // and later on again gets the same mark.
  if (old != nullptr) limit.mark = old->bandwidth_limit.mark;
  // A host takes a mark the first time it is stored with a limit and keeps it
  // while its record stays, so only limited hosts use up the 9900 marks.
  if (limit.rate > 0 && limit.mark == 0) {
    limit.mark = static_cast<int32_t>(takeFreeMark());
    // The record keeps its rate with mark 0 and counts as not limited below. As the mark is still
    // 0, the next time the host is stored a free one is looked for again.
    if (limit.mark == 0) {
      TAVREL_LOG(kError, "[%s]没有空闲的限速标记（%u个均被占用），该域名暂不限速", fresh.host.c_str(),
                 kMaxBandwidthMark);
    }
  }

  // Only a limit with a mark exists in the traffic-control queues.
  const bool was_limited = old != nullptr && old->bandwidth_limit.rate > 0 && old->bandwidth_limit.mark > 0;
  // By rate, with a mark present: 0 to 100 is an add, 100 to 200 a change, 200 to 0 a delete, and
  // 100 to 100 calls nothing.
  const bool now_limited = limit.rate > 0 && limit.mark > 0;
  // The callback runs under the exclusive hold, so it must not call a getter that locks; it gets
  // the limit as an argument instead. Marks are assigned above even when no callback is set.
  if (bandwidth_callback_ != nullptr) {
    if (!was_limited && now_limited) {
      bandwidth_callback_(limit, SetBandwidthLimitType::kLimitAdd);
    } else if (was_limited && now_limited && old->bandwidth_limit.rate != limit.rate) {
      bandwidth_callback_(limit, SetBandwidthLimitType::kLimitChange);
    } else if (was_limited && !now_limited) {
      // Passes the old limit, because the new one no longer has the rate that was in force.
      bandwidth_callback_(old->bandwidth_limit, SetBandwidthLimitType::kLimitDelete);
    }
  }
}

void GlobalConfig::removeHostLocked(std::unordered_map<std::string, HostConfig>::iterator it) {
  // Read first, since erasing destroys the record that holds it.
  const int32_t mark = it->second.bandwidth_limit.mark;
  // Mark 0 means that the host never got one, so there is no bit to free; the upper bound keeps
  // the index inside the set.
  if (mark > 0 && static_cast<uint32_t>(mark) <= kMaxBandwidthMark) marks_in_use_.reset(mark);
  // From here until the index is rebuilt, it may still point to the destroyed record; the
  // exclusive hold keeps readers out meanwhile.
  hosts_.erase(it);
  // Removals are rare; rebuilding keeps the index simple and exact when two
  // patterns fold to the same text.
  host_index_.clear();
  // The index stores addresses of the map's values. These stay put when an unordered_map rehashes
  // or other entries are erased, so only the removal of a record itself makes its pointer invalid.
  for (auto& [key, config] : hosts_) host_index_.add(key, &config);
  // lock() has already raised the count, but the writer's own thread may have looked up this host
  // since then and remembered it under the new count. Raising it again after the erase discards
  // that pointer too.
  g_config_rw_mutex.noteChange();
}

void GlobalConfig::callSlot(SecurityCallback slot, SecurityConfigType type, const std::string& host) {
  // An empty slot means that no plug-in has registered, which is not an error.
  if (slot == nullptr) return;
  // The slots belong to the security plug-ins; nothing they throw may reach
  // the proxy through the loader.
  try {
    slot(type, host);
  } catch (const std::exception& e) {
    TAVREL_LOG(kError, "安全插件回调出错，type: %d, host: %s, what(): %s", static_cast<int>(type), host.c_str(),
               e.what());
  } catch (...) {
    // Something thrown that is not a std::exception has no text to quote, so only the type and
    // host are logged.
    TAVREL_LOG(kError, "安全插件回调出错，type: %d, host: %s", static_cast<int>(type), host.c_str());
  }
}

void GlobalConfig::callSecuritySlots(SecurityConfigType type, const std::string& host) const {
  // Both slots get the same event, one after the other. callSlot() swallows exceptions, so a
  // failure in the first does not keep the second from being told.
  callSlot(ddos_callback_, type, host);
  callSlot(waf_callback_, type, host);
}

}  // namespace tavrel
