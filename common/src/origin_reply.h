#pragma once
// Decisions over an origin's reply that every edge plug-in makes the same
// way: whether the origin sent a compressed body, and what to do with an
// origin redirect for a site's "follow redirects at the origin" switch.
//
// Redirect following:
//   on   a Location on the site's public host is turned towards the origin
//        host, and one on the origin host taken as it is; the proxy follows
//        it itself and the client never sees the redirect.
//   off  a Location on the origin host is turned towards the public host and
//        passed to the client.
// Only those two hosts are ever followed: a Location naming any other host,
// or a relative one, goes to the client unchanged, so an origin cannot send
// the edge to an address of its choice. Hosts compare without regard to
// case; path and query keep theirs. A Location that ends with "/" is never
// followed (it is handled as with following off).
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace cdn_common {

enum class OriginEncoding { kIdentity, kGzip, kOther };

// From the first value of the origin's Content-Encoding: "gzip" anywhere in
// it is gzip; "deflate", "compress" or "br" anywhere is another encoding
// (case-sensitive substrings, so x-gzip and brotli count); anything else is
// an unencoded body.
OriginEncoding originEncoding(std::string_view content_encoding);

// 300 to 399, but a 304 answers a conditional request and redirects nowhere.
bool isRedirectStatus(int status);

struct RedirectDecision {
  bool follow = false;      // the proxy fetches `location` itself
  std::string location;     // the URL to follow, or the client's new Location
  bool rewritten = false;   // (not following) Location was changed
};

// `public_host`: the client's (pristine) host; `origin_host` and
// `origin_port`: the remapped ones (a Location on the public host without a
// port is followed to the origin's port). nullopt: not a redirect, or
// nothing to do.
std::optional<RedirectDecision> decideRedirect(int status, std::string_view location, std::string_view public_host,
                                               std::string_view origin_host, int origin_port, bool following);

}  // namespace cdn_common
