#pragma once
// Origin redirect following: reconciles an origin redirect (300-399) with
// the site's "follow redirects at the origin" switch.
//
//   on   a Location on the site's public host is turned towards the origin
//        host, and one on the origin host taken as it is; the proxy follows
//        it itself and the client never sees the redirect.
//   off  a Location on the origin host is turned towards the public host and
//        passed to the client.
//
// Only those two hosts are ever followed: a Location naming any other host,
// or a relative one, goes to the client unchanged, so an origin cannot send
// the edge to an address of its choice. Hosts compare without regard to
// case; path and query keep theirs. A Location that ends with "/" is never
// followed (it is handled as with following off).
//
// Thread safety: the EdgeTransaction overload takes the configuration lock
// shared; the other is pure.

#include <optional>
#include <string>
#include <string_view>

#include "plugins/tavrel/config/host_config.h"
#include "plugins/tavrel/edge_transaction.h"

namespace tavrel {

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

// Applies the decision in the read-response step: a followed redirect is
// handed to the proxy (true), a rewritten Location is set on the origin
// response, which the client gets.
bool processRedirect(EdgeTransaction& txn, const HostConfig& host);
bool processRedirect(EdgeTransaction& txn);

}  // namespace tavrel
