#include "plugins/tavrel/global_hook_plugin.h"

#include <sys/socket.h>

#include <shared_mutex>
#include <string>

#include <ts/ts.h>
#include <tscpp/api/ClientRequest.h>
#include <tscpp/api/HttpStatus.h>
#include <tscpp/api/Request.h>
#include <tscpp/api/Url.h>

#include "common/src/tsext/txn_ext.h"
#include "plugins/tavrel/config/config_rw_mutex.h"
#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/entry_hook_plugin.h"
#include "plugins/tavrel/request_policy.h"
#include "plugins/tavrel/session_registry.h"
#include "plugins/tavrel/tavrel_log.h"

namespace tavrel {

GlobalHookPlugin* g_plugin = nullptr;

// Internal transactions of the proxy pass through these hooks too.
GlobalHookPlugin::GlobalHookPlugin() : atscppapi::GlobalPlugin(false) {}

GlobalHookPlugin::~GlobalHookPlugin() = default;

void GlobalHookPlugin::registerHooks() {
  registerHook(HOOK_READ_REQUEST_HEADERS_PRE_REMAP);
  registerHook(HOOK_READ_REQUEST_HEADERS_POST_REMAP);
}

void GlobalHookPlugin::handleReadRequestHeadersPreRemap(atscppapi::Transaction& transaction) {
  TAVREL_DEBUG("GlobalHookPlugin::handleReadRequestHeadersPreRemap");
  auto txn = static_cast<TSHttpTxn>(transaction.getAtsHandle());
  const std::string host = tsext::getHostByEffectiveUrl(transaction);
  GlobalConfig& config = ConfigManager::getInstance();

  // One lookup under the configuration lock gives every per-host value this
  // hook needs; the copies stay valid whatever a reload does meanwhile.
  BandwidthLimit limit;
  int32_t ttl = 0;
  bool websocket_enabled = false;
  {
    std::shared_lock lock(g_config_rw_mutex);
    if (const HostConfig* record = config.getCurrentHostConfig(host)) {
      limit = record->bandwidth_limit;
      ttl = record->websocket.ttl;
      websocket_enabled = record->websocket.enable;
    }
  }
  if (limit.rate > 0) {
    int fd = -1;
    if (TSHttpTxnClientFdGet(txn, &fd) == TS_SUCCESS && fd >= 0) {
      const int mark = limit.mark;
      // An unmarked socket is still served, only not shaped.
      (void)setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    }
  }

  const WebsocketOutcome outcome = decideWebsocket(
      TSHttpTxnIsWebsocket(txn) != 0, [&] { return ttl; }, [&] { return websocket_enabled; });
  switch (outcome) {
    case WebsocketOutcome::kAllowUpgrade:
      transaction.configIntSet(tsext::kWebsocketTtlConfigKey, ttl);
      transaction.resume();
      return;
    case WebsocketOutcome::kDenyUpgrade:
      TAVREL_NOTE("Http enabled::Websocket access denied");
      transaction.setStatusCode(atscppapi::HTTP_STATUS_FORBIDDEN);
      transaction.error();
      return;
    case WebsocketOutcome::kDenyPlainHttp:
      TAVREL_NOTE("Websocket enabled::http access denied");
      transaction.setStatusCode(atscppapi::HTTP_STATUS_FORBIDDEN);
      transaction.error();
      return;
    case WebsocketOutcome::kAttachHandler: {
      auto* handler = new EntryHookPlugin(transaction, host);
      handler->attachPreRemap();
      transaction.addPlugin(handler);
      transaction.resume();
      return;
    }
  }
  transaction.resume();
}

void GlobalHookPlugin::handleReadRequestHeadersPostRemap(atscppapi::Transaction& transaction) {
  TAVREL_DEBUG("GlobalHookPlugin::handleReadRequestHeadersPostRemap");
  const std::string host = transaction.getClientRequest().getPristineUrl().getHost();
  registerHelper(transaction.getIncomingAddress(), transaction.getClientAddress(), host, false);
  transaction.resume();
}

}  // namespace tavrel
