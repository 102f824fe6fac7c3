/*
 * Replaces the effective path or query with the fixed value of each matching rule whose action is
 * exactly "static".
 */
#include "plugins/tavrel/url_rewrite.h"

#include "plugins/tavrel/host_lookup.h"
#include "plugins/tavrel/request_header_rules.h"

namespace tavrel {

void rewriteUrl(EdgeTransaction& txn, const std::vector<UrlRewriteRule>& rules) {
  TXN_DEBUG(txn, "进入URL重写流程");
  // A later match overwrites an earlier one, and an empty static value clears the part.
  forEachMatchingRule(rules, txn.request(), [&](const UrlRewriteRule& rule) {
    if (rule.path_action == "static") txn.setEffectivePath(rule.path);
    if (rule.query_action == "static") txn.setEffectiveQuery(rule.query);
  });
  TXN_DEBUG(txn, "进入URL排序流程");
}

void rewriteUrl(EdgeTransaction& txn) {
  withHostConfig(txn.request().pristineHost(), [&](const GlobalConfig&, const HostConfig& host) {
    rewriteUrl(txn, host.rules.url_rewrite_rules);
  });
}

}  // namespace tavrel
