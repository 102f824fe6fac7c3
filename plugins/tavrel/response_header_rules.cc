/*
 * Works on the client response's headers in place, through the transaction's header editor. The
 * overload without a HostConfig finds the host by the request's pristine host and calls the other
 * one from inside the lookup callback, so the host record is not used once that callback has
 * returned. Each later step is applied on top of what the earlier ones left.
 */
#include "plugins/tavrel/response_header_rules.h"

#include <string_view>

#include "plugins/tavrel/host_lookup.h"
#include "plugins/tavrel/request_header_rules.h"

namespace tavrel {
namespace {

std::string_view cacheStatusText(CacheLookup lookup) {
  switch (lookup) {
    case CacheLookup::kMiss:
      return "MISS";
    case CacheLookup::kHitStale:
      return "HIT_STALE";
    case CacheLookup::kHitFresh:
      return "HIT_FRESH";
    case CacheLookup::kSkipped:
      return "LOOKUP_SKIPPED";
    case CacheLookup::kNone:
      break;
  }
  // kNone ends here, as does a value outside the enumeration; with no default label, a compiler
  // can warn about an enumerator left out of the switch.
  return "UNKNOWN";
}

}  // namespace

void applyResponseHeaderRules(EdgeTransaction& txn, const HostConfig& host) {
  cdn_common::HeaderEditor& response = txn.clientResponse();
  TXN_DEBUG(txn, "进入自定义HTTP响应头流程");
  forEachMatchingRule(host.rules.response_header_rules, txn.request(),
                      [&](const ResponseHeaderRule& r) { applyHeaderActions(response, r.response_headers); });
  TXN_DEBUG(txn, "执行托管转换的响应头功能");
  if (host.rules.remove_x_powered_by) response.eraseAllFields("X-Powered-By");
  if (host.rules.add_security_headers) {
    response.setField("X-Content-Type-Options", "nosniff");
    response.setField("X-XSS-Protection", "1; mode=block");
    response.setField("X-Frame-Options", "SAMEORIGIN");
    response.setField("Referrer-Policy", "same-origin");
    response.setField("Expect-CT", "max-age=86400, enforce");
  }
  TXN_DEBUG(txn, "添加辅助调试的响应头");
  response.setField("X-Cache-Status", cacheStatusText(txn.cacheLookup()));
}

void applyResponseHeaderRules(EdgeTransaction& txn) {
  withHostConfig(txn.request().pristineHost(),
                 [&](const GlobalConfig&, const HostConfig& host) { applyResponseHeaderRules(txn, host); });
}

}  // namespace tavrel
