#pragma once
// The decisions the request hooks make themselves, apart from the proxy so
// they are tested on their own: the per-host WebSocket policy of the global
// pre-remap hook, the in-arrears page and the page-rule redirects of the
// per-transaction handler.
//
// Thread safety: pure functions; arrearsPage() reads the holder, so its
// caller holds g_config_rw_mutex shared.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/config/host_config.h"

namespace tavrel {

enum class WebsocketOutcome {
  kAllowUpgrade,    // WebSocket allowed: pass the host's ttl on, no handler
  kDenyUpgrade,     // WebSocket to a host that does not allow it: 403
  kDenyPlainHttp,   // plain HTTP to a WebSocket host: 403
  kAttachHandler,   // plain HTTP to an HTTP host: attach EntryHookPlugin
};

// `ttl` and `enabled` are read lazily and in this order: a WebSocket request
// reads the ttl, and the switch only when the ttl is above 0; a plain
// request reads the switch alone.
template <typename TtlFn, typename EnabledFn>
WebsocketOutcome decideWebsocket(bool is_websocket, TtlFn&& ttl, EnabledFn&& enabled) {
  if (is_websocket) {
    if (ttl() > 0 && enabled()) return WebsocketOutcome::kAllowUpgrade;
    return WebsocketOutcome::kDenyUpgrade;
  }
  return enabled() ? WebsocketOutcome::kDenyPlainHttp : WebsocketOutcome::kAttachHandler;
}

// The page a host in arrears is answered with, when it has one.
std::optional<std::string> arrearsPage(const GlobalConfig& config, std::string_view host);

// Everything the request hooks read of a host's record before remapping,
// copied in one lookup so that a request takes the configuration lock once:
// the global pre-remap hook's bandwidth mark and WebSocket policy and the
// handler's in-arrears page. (The origin time-out is read after remapping,
// with the site's other post-remap settings.) The defaults are a host's
// without a record. The caller holds g_config_rw_mutex shared.
struct HostRequestSettings {
  int32_t bandwidth_rate = 0;  // of the host's BandwidthLimit
  int32_t bandwidth_mark = 0;
  int32_t websocket_ttl = 0;
  bool websocket_enabled = false;
  std::optional<std::string> arrears_page;
};
HostRequestSettings readHostRequestSettings(const GlobalConfig& config, std::string_view host);

// A redirect that a page rule turns the client response into.
struct PageRuleRedirect {
  int status = 0;
  std::string reason;
  std::string location;
};

// Whether the post-remap step hands the transaction to the proxy's error
// path so that the send-response step can write a page-rule redirect.
bool pageRuleRedirects(const PageRuleSettings* settings, const std::string& pristine_scheme);

// The redirect the send-response step writes: "always HTTPS" for a request
// whose pristine scheme is "http" (the URL with "http://" turned into
// "https://", 301), otherwise a forwarding URL (301 when redirect_type is
// 301, else 302).
std::optional<PageRuleRedirect> pageRuleRedirect(const PageRuleSettings* settings,
                                                 const std::string& pristine_scheme,
                                                 const std::string& pristine_url);

}  // namespace tavrel
