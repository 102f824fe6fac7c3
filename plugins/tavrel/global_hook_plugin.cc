#include "plugins/tavrel/global_hook_plugin.h"

#include <sys/socket.h>

#include <shared_mutex>
#include <string_view>

#include <ts/ts.h>

#include "common/src/log_thinner.h"
#include "common/src/tsext/txn_ext.h"
#include "plugins/tavrel/config/config_rw_mutex.h"
#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/entry_hook_plugin.h"
#include "plugins/tavrel/request_policy.h"
#include "plugins/tavrel/session_registry.h"
#include "plugins/tavrel/tavrel_log.h"

namespace tavrel {

namespace {
constexpr int kForbidden = 403;
}  // namespace

GlobalHookPlugin* g_plugin = nullptr;

// Global hooks of the C API see the proxy's internal transactions too.
GlobalHookPlugin::GlobalHookPlugin() = default;

GlobalHookPlugin::~GlobalHookPlugin() = default;

void GlobalHookPlugin::registerHooks() {
  registerSharedHook(tsext::Hook::kReadRequestHeadersPreRemap);
  registerSharedHook(tsext::Hook::kReadRequestHeadersPostRemap);
}

void GlobalHookPlugin::handleReadRequestHeadersPreRemap(tsext::Transaction& transaction) {
  TAVREL_DEBUG("GlobalHookPlugin::handleReadRequestHeadersPreRemap");
  // One read of the client request serves the host lookup and the local
  // commands. The host is a view of the request's text, read before
  // anything changes the request.
  const tsext::HttpHeader request = transaction.clientRequest();
  const tsext::Url url = request.url();
  const std::string_view host = tsext::hostViewByEffectiveUrl(request, url);

  // One lookup under the configuration lock gives every per-host value this
  // hook and the handler's pre-remap step need; the copies stay valid
  // whatever a reload does meanwhile.
  HostRequestSettings settings;
  {
    std::shared_lock lock(g_config_rw_mutex);
    settings = readHostRequestSettings(ConfigManager::getInstance(), host);
  }
  if (settings.bandwidth_rate > 0) {
    int fd = -1;
    if (TSHttpTxnClientFdGet(transaction.handle(), &fd) == TS_SUCCESS && fd >= 0) {
      const int mark = settings.bandwidth_mark;
      // An unmarked socket is still served, only not shaped.
      (void)setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    }
  }

  const WebsocketOutcome outcome =
      decideWebsocket(transaction.isWebsocket(), [&] { return settings.websocket_ttl; },
                      [&] { return settings.websocket_enabled; });
  switch (outcome) {
    case WebsocketOutcome::kAllowUpgrade:
      transaction.configIntSet(tsext::kWebsocketTtlConfigKey, settings.websocket_ttl);
      transaction.resume();
      return;
    case WebsocketOutcome::kDenyUpgrade:
      CDN_LOG_THINNED(kNote, kTavrelTag, "Http enabled::Websocket access denied");
      transaction.setStatusCode(kForbidden);
      transaction.error();
      return;
    case WebsocketOutcome::kDenyPlainHttp:
      CDN_LOG_THINNED(kNote, kTavrelTag, "Websocket enabled::http access denied");
      transaction.setStatusCode(kForbidden);
      transaction.error();
      return;
    case WebsocketOutcome::kAttachHandler:
      // The handler's pre-remap step follows in the same hook; it hands the
      // transaction back.
      g_entry->runPreRemapStep(transaction, url, settings.arrears_page);
      return;
  }
  transaction.resume();
}

void GlobalHookPlugin::handleReadRequestHeadersPostRemap(tsext::Transaction& transaction) {
  TAVREL_DEBUG("GlobalHookPlugin::handleReadRequestHeadersPostRemap");
  const tsext::Url pristine = transaction.pristineUrl();
  registerHelper(transaction.incomingAddress(), transaction.clientAddress(), pristine.host(), false);
  transaction.resume();
}

}  // namespace tavrel
