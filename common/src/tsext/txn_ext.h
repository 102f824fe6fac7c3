#pragma once
// Transaction helpers that the proxy's C API lacks.
//
// - getHostByEffectiveUrl: the host of the transaction's effective URL (the
//   URL the proxy works with: the request URL's host, or for an origin-form
//   request the Host field's), without port or IPv6 brackets. Before
//   remapping that is the host the client asked for; after remapping it is
//   the origin's. Read from the request header directly: the effective URL
//   itself is never printed.
// - getCacheStatus: the cache lookup result as an integer (0 miss, 1 hit
//   stale, 2 hit fresh, 3 lookup skipped; -1 when the proxy has none yet).
// - kWebsocketTtlConfigKey: the overridable configuration key (85 in the
//   proxy this is built against) that a host's WebSocket time-to-live goes
//   to: the WebSocket no-activity time-out, in seconds.
//
// The origin-response body byte setter of some proxy builds does not exist
// in the stock proxy and has no sound equivalent (the proxy counts the
// origin's body bytes itself and offers only a getter,
// TSHttpTxnServerRespBodyBytesGet); it is therefore not offered here.
//
// Thread safety: like the transaction, one thread at a time.

#include <string>
#include <string_view>

#include <ts/apidefs.h>

#include "common/src/tsext/http_header.h"

namespace tsext {

inline constexpr TSOverridableConfigKey kWebsocketTtlConfigKey = TS_CONFIG_WEBSOCKET_NO_ACTIVITY_TIMEOUT;
static_assert(static_cast<int>(kWebsocketTtlConfigKey) == 85, "WebSocket time-to-live key moved in this proxy");

std::string getHostByEffectiveUrl(TSHttpTxn txn);
// The same from the client request and its URL that the caller holds.
std::string getHostByEffectiveUrl(const HttpHeader& request, const Url& url);
// The same without a copy: a view of the request's own text, valid until the
// request is changed.
std::string_view hostViewByEffectiveUrl(const HttpHeader& request, const Url& url);
int getCacheStatus(TSHttpTxn txn);

// The host of an authority text ("host", "host:port", "[v6]:port", as in a
// Host field): no port, no brackets; empty for a broken bracket. Pure, for
// tests and for getHostByEffectiveUrl.
std::string_view hostOfAuthority(std::string_view authority);

}  // namespace tsext
