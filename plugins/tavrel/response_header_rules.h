#pragma once
// Response header rules: shape the response that goes to the client
// (send-response hook), in this order: the host's custom response header
// rules, the response side of the managed transforms (removal of
// X-Powered-By, the security headers), and X-Cache-Status, written last on
// every response whatever the host's settings.
//
// Thread safety: the EdgeTransaction overload takes the configuration lock
// shared; the HostConfig overload expects the caller to hold it.

#include "plugins/tavrel/config/host_config.h"
#include "plugins/tavrel/edge_transaction.h"

namespace tavrel {

void applyResponseHeaderRules(EdgeTransaction& txn, const HostConfig& host);
void applyResponseHeaderRules(EdgeTransaction& txn);

}  // namespace tavrel
