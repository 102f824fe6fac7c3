#pragma once
// Referer control (hotlink protection), the first post-remap step: with the
// check on for the host and on this node, a request without a usable
// Referer passes when the host allows empty referers, and one with a
// referer passes only when the referer URL's host is on the allow list
// (case-insensitive globs). The block list only adds a debug line.
//
// Thread safety: the EdgeTransaction overload takes the configuration lock
// shared; the other is pure.

#include <string>
#include <string_view>

#include "common/src/request_view.h"
#include "plugins/tavrel/config/host_config.h"
#include "plugins/tavrel/edge_transaction.h"

namespace tavrel {

// The host of an absolute URL ("scheme://[user@]host[:port]/..."), "" for
// anything else.
std::string refererHost(std::string_view referer);

// True lets the request through.
bool antiStealingLink(const cdn_common::RequestView& request, const HostConfig& host, bool guard_node);
bool antiStealingLink(const EdgeTransaction& txn);

}  // namespace tavrel
