#include "plugins/tavrel/origin_redirect.h"

#include "common/src/ascii_fold.h"
#include "plugins/tavrel/host_lookup.h"

namespace tavrel {
namespace {

constexpr int kNotModified = 304;

// 300 to 399, but a 304 answers a conditional request and redirects nowhere.
bool isRedirectStatus(int status) { return status >= 300 && status <= 399 && status != kNotModified; }

// An absolute Location cut into "scheme://", host and the rest (":port/..."
// or "/..."); nullopt for a relative one or one with user information.
struct AbsoluteLocation {
  std::string_view scheme;  // with "://"
  std::string_view host;
  std::string_view rest;
};

std::optional<AbsoluteLocation> splitLocation(std::string_view location) {
  const size_t sep = location.find("://");
  if (sep == std::string_view::npos || sep == 0 || location.substr(0, sep).find_first_of("/?#") != std::string_view::npos) {
    return std::nullopt;
  }
  const size_t host_start = sep + 3;
  const size_t host_end = location.find_first_of(":/?#@", host_start);
  const std::string_view host =
      location.substr(host_start, host_end == std::string_view::npos ? std::string_view::npos : host_end - host_start);
  if (host.empty()) return std::nullopt;
  std::string_view rest = host_end == std::string_view::npos ? std::string_view() : location.substr(host_end);
  if (!rest.empty() && rest.front() == '@') return std::nullopt;
  return AbsoluteLocation{location.substr(0, host_start), host, rest};
}

std::string join(const AbsoluteLocation& l, std::string_view host) {
  std::string out(l.scheme);
  out += host;
  // A bare scheme and host gets its "/".
  if (l.rest.empty()) {
    out += '/';
  } else {
    out += l.rest;
  }
  return out;
}

}  // namespace

std::optional<RedirectDecision> decideRedirect(int status, std::string_view location, std::string_view public_host,
                                               std::string_view origin_host, int origin_port, bool following) {
  if (!isRedirectStatus(status)) return std::nullopt;
  const std::optional<AbsoluteLocation> parts = splitLocation(location);
  if (!parts) return std::nullopt;  // relative: the client resolves it against the public host
  const bool on_public = cdn_common::equalsFolded(parts->host, public_host);
  const bool on_origin = !origin_host.empty() && cdn_common::equalsFolded(parts->host, origin_host);
  const bool ends_with_slash = !location.empty() && location.back() == '/';
  if (following && !ends_with_slash && (on_public || on_origin)) {
    if (on_origin) return RedirectDecision{true, join(*parts, parts->host), false};
    std::string authority(origin_host);
    const int default_port = parts->scheme == "https://" ? 443 : 80;
    const bool names_port = !parts->rest.empty() && parts->rest.front() == ':';
    if (!names_port && origin_port > 0 && origin_port != default_port) authority += ":" + std::to_string(origin_port);
    return RedirectDecision{true, join(*parts, authority), false};
  }
  if (on_origin && !on_public) return RedirectDecision{false, join(*parts, public_host), true};
  return RedirectDecision{false, std::string(location), false};
}

bool processRedirect(EdgeTransaction& txn, const HostConfig& host) {
  cdn_common::HeaderEditor& response = txn.serverResponse();
  const int status = response.status();
  if (!isRedirectStatus(status)) return false;
  SITE_DEBUG("进入回源跟随处理流程");
  if (!response.hasField("Location")) {
    SITE_DEBUG("回源跟随时未找到Location：%s, 状态码：%d", txn.effectiveUrl().c_str(), status);
    return false;
  }
  const std::string location = response.firstValue("Location");
  const std::optional<RedirectDecision> decision = decideRedirect(
      status, location, txn.request().pristineHost(), txn.effectiveHost(), txn.effectivePort(),
      host.network.enable_redirect);
  if (!decision) return false;
  if (decision->follow) {
    SITE_DEBUG("回源跟随已启用，内部重定向到%s", decision->location.c_str());
    txn.redirectTo(decision->location);
    return true;
  }
  if (decision->rewritten) {
    SITE_DEBUG("回源跟随未启用，回源域名需要替换为外部HOST: %s", decision->location.c_str());
    response.setField("Location", decision->location);
  }
  SITE_DEBUG("回源跟随未启用，客户端会重定向到%s", decision->location.c_str());
  return false;
}

bool processRedirect(EdgeTransaction& txn) {
  return withHostConfig(txn.request().pristineHost(),
                        [&](const GlobalConfig&, const HostConfig& host) { return processRedirect(txn, host); });
}

}  // namespace tavrel
