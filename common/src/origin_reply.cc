/*
 * Sorts an origin's Content-Encoding into three kinds and decides who handles a redirect: the
 * proxy, or the client with the Location as sent or with its host replaced. decideRedirect checks
 * the status, has splitLocation cut the URL into scheme, host and rest, compares the host with the
 * two known ones, and lets join rebuild the URL around the chosen authority. The functions share
 * no state and need no order of calls.
 */
#include "common/src/origin_reply.h"

#include "common/src/ascii_fold.h"

namespace cdn_common {
namespace {

constexpr int kNotModified = 304;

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

OriginEncoding originEncoding(std::string_view content_encoding) {
  // Tested first, so a value naming both gzip and br gives kGzip.
  if (content_encoding.find("gzip") != std::string_view::npos) return OriginEncoding::kGzip;
  for (std::string_view other : {"deflate", "compress", "br"}) {
    if (content_encoding.find(other) != std::string_view::npos) return OriginEncoding::kOther;
  }
  return OriginEncoding::kIdentity;
}

bool isRedirectStatus(int status) { return status >= 300 && status <= 399 && status != kNotModified; }

std::optional<RedirectDecision> decideRedirect(int status, std::string_view location, std::string_view public_host,
                                               std::string_view origin_host, int origin_port, bool following) {
  if (!isRedirectStatus(status)) return std::nullopt;
  const std::optional<AbsoluteLocation> parts = splitLocation(location);
  if (!parts) return std::nullopt;  // relative: the client resolves it against the public host
  // Both flags are true when the site and its origin share a host name; the Location then keeps
  // its host, whether followed or passed on.
  const bool on_public = equalsFolded(parts->host, public_host);
  const bool on_origin = !origin_host.empty() && equalsFolded(parts->host, origin_host);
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

}  // namespace cdn_common
