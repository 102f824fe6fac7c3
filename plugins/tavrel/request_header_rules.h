#pragma once
// Request header rules: shape the request the proxy sends to the origin
// (send-request hook). In this order: the visitor-address headers
// (X-Forwarded-For, True-Client-IP), IPCountry and "Accept-Encoding:
// identity"; the host's custom request header rules; the request side of the
// managed transforms (visitor location headers, removal of the visitor
// address headers).
//
// True-Client-IP modes: "$standard_x_forwarded_for" and
// "$transparent_x_forwarded_for" give X-Forwarded-For the chain (the
// client's own field, else its address; "standard" appends the proxy's
// incoming address) while True-Client-IP carries the client connection's
// address alone, so a client cannot choose the address the origin trusts.
// "$random_x_forwarded_for" gives both the same two random addresses; any
// other mode text is written to both as it is.
//
// Thread safety: the EdgeTransaction overload takes the configuration lock
// shared; the HostConfig overload expects the caller to hold it.

#include <optional>
#include <vector>

#include "common/src/handlers.h"
#include "common/src/header_editor.h"
#include "common/src/request_view.h"
#include "plugins/tavrel/config/host_config.h"
#include "plugins/tavrel/edge_transaction.h"

namespace tavrel {

// Applies one matched rule's header actions: "remove" erases the first field
// of the name, "static" sets it; every other action ("dynamic", "preserve",
// ...) changes nothing.
void applyHeaderActions(cdn_common::HeaderEditor& header, const std::vector<HttpHeaderRule>& actions);

// Whether a rule's compiled expression holds for the request; a missing or
// failing expression is no match.
bool ruleMatches(const CompiledExpression& expr, const cdn_common::RequestView& request);
// The same over request variables that the rules of one step share, so each
// request field is read once for all of them.
bool ruleMatches(const CompiledExpression& expr, cdn_common::RequestVariables& vars);

// Calls `apply(rule)` for each enabled rule of `rules` (header and URL
// rewrite rules) whose expression holds for the request, in list order. A
// rule whose gate shuts the request out is not evaluated, and the request
// variables are read only once some rule gets past its gate. `apply` may
// change the client request (a URL rewrite does): the gates read the
// request's texts again after it.
template <typename Rule, typename Apply>
void forEachMatchingRule(const std::vector<Rule>& rules, const cdn_common::RequestView& request, Apply&& apply) {
  if (rules.empty()) return;
  GateSubject subject(request);
  std::optional<cdn_common::RequestVariables> vars;
  for (const Rule& rule : rules) {
    if (!rule.enable || !rule.gate.admits(subject)) continue;
    if (!vars) vars.emplace(request);
    if (ruleMatches(rule.expr, *vars)) {
      apply(rule);
      subject.forget();
    }
  }
}

void applyRequestHeaderRules(EdgeTransaction& txn, const HostConfig& host, const PageRuleSettings* rule);
void applyRequestHeaderRules(EdgeTransaction& txn, const PageRuleSettings* rule);

}  // namespace tavrel
