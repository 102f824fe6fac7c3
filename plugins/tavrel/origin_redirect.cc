/*
 * Settles what happens to a redirect reply from the origin. One processRedirect looks up the host
 * record under the lock and calls the other, which asks decideRedirect and applies the answer: the
 * proxy follows the redirect itself, or the client gets it, with a corrected Location where
 * needed. Only the first case returns true.
 */
#include "plugins/tavrel/origin_redirect.h"

#include "plugins/tavrel/host_lookup.h"

namespace tavrel {

bool processRedirect(EdgeTransaction& txn, const HostConfig& host) {
  cdn_common::HeaderEditor& response = txn.serverResponse();
  const int status = response.status();
  if (!cdn_common::isRedirectStatus(status)) return false;
  TXN_DEBUG(txn, "进入回源跟随处理流程");
  if (!response.hasField("Location")) {
    TXN_DEBUG(txn, "回源跟随时未找到Location：%s, 状态码：%d", txn.effectiveUrl().c_str(), status);
    return false;
  }
  const std::string location = response.firstValue("Location");
  const std::optional<RedirectDecision> decision = decideRedirect(
      status, location, txn.request().pristineHost(), txn.effectiveHost(), txn.effectivePort(),
      host.network.enable_redirect);
  // Without a decision the reply stays as the origin sent it, for example with a relative Location
  // such as /login.
  if (!decision) return false;
  if (decision->follow) {
    TXN_DEBUG(txn, "回源跟随已启用，内部重定向到%s", decision->location.c_str());
    txn.redirectTo(decision->location);
    return true;
  }
  if (decision->rewritten) {
    TXN_DEBUG(txn, "回源跟随未启用，回源域名需要替换为外部HOST: %s", decision->location.c_str());
    response.setField("Location", decision->location);
  }
  TXN_DEBUG(txn, "回源跟随未启用，客户端会重定向到%s", decision->location.c_str());
  return false;
}

bool processRedirect(EdgeTransaction& txn) {
  return withHostConfig(txn.request().pristineHost(),
                        [&](const GlobalConfig&, const HostConfig& host) { return processRedirect(txn, host); });
}

}  // namespace tavrel
