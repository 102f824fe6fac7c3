#pragma once
// Page rules: the first enabled rule of a host whose URL pattern matches the
// request picks the settings that override the site's own for that request.
// EntryHookPlugin matches once, in post-remap, and keeps the private copy for
// the rest of the transaction (a reload does not touch it).
//
// Thread safety: matchPageRules(txn) takes the configuration lock shared;
// the list overload is pure.

#include <memory>
#include <string_view>
#include <vector>

#include "plugins/tavrel/config/host_config.h"
#include "plugins/tavrel/edge_transaction.h"

namespace tavrel {

// Subject "<host>/<path>" (pristine host and path, no query), matched as a
// case-insensitive glob against each enabled rule's pattern in list order;
// null when none matches.
std::shared_ptr<PageRuleSettings> matchPageRules(const std::vector<PageRule>& rules, std::string_view host,
                                                 std::string_view path);
std::shared_ptr<PageRuleSettings> matchPageRules(const EdgeTransaction& txn);

}  // namespace tavrel
