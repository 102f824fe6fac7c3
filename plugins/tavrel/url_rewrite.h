#pragma once
// URL rewrite: every enabled rule of the host whose expression holds for
// the request replaces the effective URL's path ("static" path_action) and/or
// query ("static" query_action); later rules overwrite earlier ones. Any
// other action ("preserve", "dynamic", "Static"...) changes nothing. The
// expressions read the pristine URL, so a rewrite does not change which
// later rules match. Query sorting follows; it is off for every host, so it
// leaves the URL as it is.
//
// Thread safety: the EdgeTransaction overload takes the configuration lock
// shared; the other expects the caller to hold it.

#include <vector>

#include "plugins/tavrel/config/host_config.h"
#include "plugins/tavrel/edge_transaction.h"

namespace tavrel {

void rewriteUrl(EdgeTransaction& txn, const std::vector<UrlRewriteRule>& rules);
void rewriteUrl(EdgeTransaction& txn);

}  // namespace tavrel
