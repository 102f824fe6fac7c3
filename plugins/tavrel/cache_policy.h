#pragma once
// Cache policy: the cache level of a request (post-remap), whether a 200
// origin reply may be stored (read-response) and the lifetime browsers are
// told (send-response). The proxy stores and serves; these steps only forbid
// storing, change the cache key and edit Cache-Control.
//
// Cache levels: 0 never stores, 1 stores nothing for a request with a query,
// 2 keys the cache on the URL without its query (all queries of a path share
// one object). Every other level, 3 and 4 included, changes nothing: the
// proxy's own key and rules apply. A host without a record reads level 0.
//
// Thread safety: the EdgeTransaction overloads take the configuration lock
// shared; the HostConfig overloads expect the caller to hold it.

#include <cstdint>

#include "plugins/tavrel/config/host_config.h"
#include "plugins/tavrel/edge_transaction.h"

namespace tavrel {

void setCacheLevel(EdgeTransaction& txn, const HostConfig& host, const PageRuleSettings* rule);
void setCacheLevel(EdgeTransaction& txn, const PageRuleSettings* rule);

// For a 200 reply: development mode, a byte-range reply, a reply without
// Content-Length (sent in chunks) and one longer than the host's size limit
// are not stored.
void setOriginResponseCacheable(EdgeTransaction& txn, const HostConfig& host);
void setOriginResponseCacheable(EdgeTransaction& txn);

// Raises the client response's max-age to the browser lifetime (the rule's
// when it has one, else the host's), or adds "Cache-Control: max-age=N" when
// the response has none. Only the max-age directive is replaced; the others
// (private, no-cache, ...) stay. A lifetime of 0 changes nothing.
void updateBrowserCacheTtl(EdgeTransaction& txn, const HostConfig& host, const PageRuleSettings* rule);
void updateBrowserCacheTtl(EdgeTransaction& txn, const PageRuleSettings* rule);

}  // namespace tavrel
