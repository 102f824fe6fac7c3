#include "common/src/tsext/plugin.h"

#include <exception>

#include "common/src/tsext/ts_log.h"

namespace tsext {
namespace {

constexpr char kTag[] = "cdn_common";

}  // namespace

namespace {

// Each hook point: our name, the proxy's hook and event, and its handler.
struct HookPoint {
  Hook hook;
  TSHttpHookID id;
  TSEvent event;
  void (HookHandlers::*handler)(Transaction&);
};

constexpr HookPoint kHookPoints[] = {
    {Hook::kReadRequestHeadersPreRemap, TS_HTTP_PRE_REMAP_HOOK, TS_EVENT_HTTP_PRE_REMAP,
     &HookHandlers::handleReadRequestHeadersPreRemap},
    {Hook::kReadRequestHeadersPostRemap, TS_HTTP_POST_REMAP_HOOK, TS_EVENT_HTTP_POST_REMAP,
     &HookHandlers::handleReadRequestHeadersPostRemap},
    {Hook::kSendRequestHeaders, TS_HTTP_SEND_REQUEST_HDR_HOOK, TS_EVENT_HTTP_SEND_REQUEST_HDR,
     &HookHandlers::handleSendRequestHeaders},
    {Hook::kReadResponseHeaders, TS_HTTP_READ_RESPONSE_HDR_HOOK, TS_EVENT_HTTP_READ_RESPONSE_HDR,
     &HookHandlers::handleReadResponseHeaders},
    {Hook::kSendResponseHeaders, TS_HTTP_SEND_RESPONSE_HDR_HOOK, TS_EVENT_HTTP_SEND_RESPONSE_HDR,
     &HookHandlers::handleSendResponseHeaders},
    {Hook::kOsDns, TS_HTTP_OS_DNS_HOOK, TS_EVENT_HTTP_OS_DNS, &HookHandlers::handleOsDns},
    {Hook::kReadRequestHeaders, TS_HTTP_READ_REQUEST_HDR_HOOK, TS_EVENT_HTTP_READ_REQUEST_HDR,
     &HookHandlers::handleReadRequestHeaders},
    {Hook::kReadCacheHeaders, TS_HTTP_READ_CACHE_HDR_HOOK, TS_EVENT_HTTP_READ_CACHE_HDR,
     &HookHandlers::handleReadCacheHeaders},
    {Hook::kCacheLookupComplete, TS_HTTP_CACHE_LOOKUP_COMPLETE_HOOK, TS_EVENT_HTTP_CACHE_LOOKUP_COMPLETE,
     &HookHandlers::handleReadCacheLookupComplete},
};

}  // namespace

TSHttpHookID hookId(Hook hook) {
  for (const HookPoint& point : kHookPoints) {
    if (point.hook == hook) return point.id;
  }
  return TS_HTTP_LAST_HOOK;
}

bool HookHandlers::dispatchHook(TSEvent event, TSHttpTxn txn) {
  const HookPoint* point = nullptr;
  for (const HookPoint& candidate : kHookPoints) {
    if (candidate.event == event) {
      point = &candidate;
      break;
    }
  }
  if (point == nullptr) return false;
  Transaction transaction(txn);
  try {
    (this->*point->handler)(transaction);
  } catch (const std::exception& e) {
    TSEXT_ERROR(kTag, "hook handler failed on event %d: %s", static_cast<int>(event), e.what());
  } catch (...) {
    TSEXT_ERROR(kTag, "hook handler failed on event %d", static_cast<int>(event));
  }
  if (!transaction.handedBack()) transaction.resume();
  return true;
}

GlobalPlugin::GlobalPlugin() : cont_(TSContCreate(&GlobalPlugin::dispatch, nullptr)) { TSContDataSet(cont_, this); }

GlobalPlugin::~GlobalPlugin() { TSContDestroy(cont_); }

void GlobalPlugin::registerHook(Hook hook) { TSHttpHookAdd(hookId(hook), cont_); }

int GlobalPlugin::dispatch(TSCont cont, TSEvent event, void* edata) {
  auto* plugin = static_cast<GlobalPlugin*>(TSContDataGet(cont));
  auto txn = static_cast<TSHttpTxn>(edata);
  if (!plugin->dispatchHook(event, txn)) TSHttpTxnReenable(txn, TS_EVENT_HTTP_CONTINUE);
  return 0;
}

TransactionPlugin::TransactionPlugin(TSHttpTxn txn) : txn_(txn), cont_(TSContCreate(&TransactionPlugin::dispatch, nullptr)) {
  TSContDataSet(cont_, this);
  TSHttpTxnHookAdd(txn_, TS_HTTP_TXN_CLOSE_HOOK, cont_);
}

TransactionPlugin::~TransactionPlugin() { TSContDestroy(cont_); }

void TransactionPlugin::registerHook(Hook hook) { TSHttpTxnHookAdd(txn_, hookId(hook), cont_); }

int TransactionPlugin::dispatch(TSCont cont, TSEvent event, void* edata) {
  auto* plugin = static_cast<TransactionPlugin*>(TSContDataGet(cont));
  auto txn = static_cast<TSHttpTxn>(edata);
  if (event == TS_EVENT_HTTP_TXN_CLOSE) {
    delete plugin;
    TSHttpTxnReenable(txn, TS_EVENT_HTTP_CONTINUE);
    return 0;
  }
  if (!plugin->dispatchHook(event, txn)) TSHttpTxnReenable(txn, TS_EVENT_HTTP_CONTINUE);
  return 0;
}

}  // namespace tsext
