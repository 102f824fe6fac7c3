#pragma once
// withHostConfig: runs a site feature over the record of one host, under the
// shared configuration lock, so the feature reads plain members and a reload
// waits until it is done. A host without a record reads as an empty record
// (every switch off, every number 0), as the holder's value getters answer.
//
// `host` is read only for the lookup, before `fn` runs, so it may be a view
// of request text that `fn` changes.
//
// Thread safety: any transaction thread; `fn` must not take the lock again
// exclusively.

#include <shared_mutex>
#include <string_view>

#include "plugins/tavrel/config/global_config.h"

namespace tavrel {

inline const HostConfig& emptyHostConfig() {
  static const HostConfig kEmpty;
  return kEmpty;
}

template <typename Fn>
auto withHostConfig(std::string_view host, Fn&& fn) {
  std::shared_lock lock(g_config_rw_mutex);
  const GlobalConfig& config = ConfigManager::getInstance();
  const HostConfig* record = config.getCurrentHostConfig(host);
  return fn(config, record ? *record : emptyHostConfig());
}

}  // namespace tavrel

// Log lines of the site features, through the common library's log seam so
// the features run in unit tests without the proxy. Debug lines are only
// formatted while the gate says debugging is on: the module installs the
// proxy's debug-tag test (ts_edge_transaction.cc); without a gate (unit
// tests) they always are.
#include <atomic>

#include "common/src/plugin_log.h"
#include "plugins/tavrel/tavrel_log.h"

namespace tavrel {
using SiteDebugGate = bool (*)();
inline std::atomic<SiteDebugGate> g_site_debug_gate{nullptr};
inline bool siteDebugOn() {
  const SiteDebugGate gate = g_site_debug_gate.load(std::memory_order_relaxed);
  return gate == nullptr || gate();
}
}  // namespace tavrel

#define SITE_DEBUG(...) SITE_DEBUG_IF(::tavrel::siteDebugOn(), __VA_ARGS__)
// A feature that has the transaction asks it (EdgeTransaction::debugOn()),
// which asks the gate once per hook.
#define TXN_DEBUG(txn, ...) SITE_DEBUG_IF((txn).debugOn(), __VA_ARGS__)
#define SITE_DEBUG_IF(on, ...)                                   \
  do {                                                           \
    if (on) CDN_LOG(kDebug, ::tavrel::kTavrelTag, __VA_ARGS__); \
  } while (0)
#define SITE_WARN(...) CDN_LOG(kWarn, ::tavrel::kTavrelTag, __VA_ARGS__)
#define SITE_ERROR(...) CDN_LOG(kError, ::tavrel::kTavrelTag, __VA_ARGS__)
