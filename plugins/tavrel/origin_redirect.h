#pragma once
// Origin redirect following: reconciles an origin redirect (300-399) with
// the site's "follow redirects at the origin" switch, by the decision that
// every edge plug-in shares (common/src/origin_reply.h: only the site's
// public host and its origin host are ever followed).
//
// Thread safety: the EdgeTransaction overload takes the configuration lock
// shared; the other is pure.

#include <optional>
#include <string>
#include <string_view>

#include "common/src/origin_reply.h"
#include "plugins/tavrel/config/host_config.h"
#include "plugins/tavrel/edge_transaction.h"

namespace tavrel {

// The decision is the common library's (common/src/origin_reply.h).
using cdn_common::decideRedirect;
using cdn_common::RedirectDecision;

// Applies the decision in the read-response step: a followed redirect is
// handed to the proxy (true), a rewritten Location is set on the origin
// response, which the client gets.
bool processRedirect(EdgeTransaction& txn, const HostConfig& host);
bool processRedirect(EdgeTransaction& txn);

}  // namespace tavrel
