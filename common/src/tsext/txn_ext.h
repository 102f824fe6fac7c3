#pragma once
// Transaction helpers that the stock class library of the proxy lacks.
//
// - getHostByEffectiveUrl: the host of the transaction's effective URL (the
//   URL the proxy works with: scheme and host from the Host field for an
//   origin-form request), without port. Before remapping that is the host
//   the client asked for; after remapping it is the origin's.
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

#include <ts/apidefs.h>

namespace atscppapi {
class Transaction;
}

namespace tsext {

inline constexpr TSOverridableConfigKey kWebsocketTtlConfigKey = TS_CONFIG_WEBSOCKET_NO_ACTIVITY_TIMEOUT;
static_assert(static_cast<int>(kWebsocketTtlConfigKey) == 85, "WebSocket time-to-live key moved in this proxy");

std::string getHostByEffectiveUrl(atscppapi::Transaction& transaction);
int getCacheStatus(atscppapi::Transaction& transaction);

// Host part of an absolute URL text ("scheme://[userinfo@]host[:port]/..."),
// IPv6 literals without their brackets; empty when there is none. Pure, for
// tests and for getHostByEffectiveUrl.
std::string hostOfUrl(const std::string& url);

}  // namespace tsext
