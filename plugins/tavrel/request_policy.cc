/*
 * Turns a host's record and a page rule's settings into plain values that the request hooks can
 * act on. The host functions make one lookup and copy out what they need, so the results stay
 * usable after the lock is released. pageRuleRedirects and pageRuleRedirect test the same
 * conditions and have to change together: a yes from the first must mean a redirect from the
 * second.
 */
#include "plugins/tavrel/request_policy.h"

namespace tavrel {

namespace {

std::optional<std::string> arrearsPageOf(const HostConfig* record) {
  if (record == nullptr || !record->in_arrears) return std::nullopt;
  const std::vector<Page>& pages = record->pages;
  // The list may be shorter than the enum; a slot at index n needs at least n + 1 entries,
  // otherwise the host counts as having no page.
  if (pages.size() <= static_cast<std::size_t>(Page::kProxyInArrears)) return std::nullopt;
  const std::string& page = pages[Page::kProxyInArrears].page;
  if (page.empty()) return std::nullopt;
  return page;
}

}  // namespace

std::optional<std::string> arrearsPage(const GlobalConfig& config, std::string_view host) {
  // One lookup for both the switch and the page (the caller holds the lock).
  return arrearsPageOf(config.getCurrentHostConfig(host));
}

HostRequestSettings readHostRequestSettings(const GlobalConfig& config, std::string_view host) {
  HostRequestSettings settings;
  const HostConfig* record = config.getCurrentHostConfig(host);
  if (record == nullptr) return settings;
  settings.bandwidth_rate = record->bandwidth_limit.rate;
  settings.bandwidth_mark = record->bandwidth_limit.mark;
  settings.websocket_ttl = record->websocket.ttl;
  settings.websocket_enabled = record->websocket.enable;
  settings.arrears_page = arrearsPageOf(record);
  return settings;
}

bool pageRuleRedirects(const PageRuleSettings* settings, const std::string& pristine_scheme) {
  if (settings == nullptr) return false;
  if (settings->always_https && pristine_scheme == "http") return true;
  return settings->has_forwarding_url;
}

std::optional<PageRuleRedirect> pageRuleRedirect(const PageRuleSettings* settings,
                                                 const std::string& pristine_scheme,
                                                 const std::string& pristine_url) {
  if (settings == nullptr) return std::nullopt;
  // Tested before the forwarding URL, so a plain request with both settings goes to HTTPS first.
  // The size test keeps substr(7) from throwing on a shorter text.
  if (settings->always_https && pristine_scheme == "http") {
    // The pristine URL of an "http" request starts with "http://".
    std::string location = pristine_url.size() >= 7 ? "https://" + pristine_url.substr(7) : "https://";
    return PageRuleRedirect{301, "Moved Permanently", std::move(location)};
  }
  if (settings->has_forwarding_url) {
    // Only 301 is kept; other types, such as 307 or 0, become 302.
    if (settings->redirect_type == 301) return PageRuleRedirect{301, "Moved Permanently", settings->redirect_url};
    return PageRuleRedirect{302, "Moved Temporarily", settings->redirect_url};
  }
  return std::nullopt;
}

}  // namespace tavrel
