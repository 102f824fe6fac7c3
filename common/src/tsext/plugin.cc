#include "common/src/tsext/plugin.h"

#include <exception>

#include "common/src/tsext/ts_log.h"

namespace tsext {
namespace {

constexpr char kTag[] = "cdn_common";

}  // namespace

TSHttpHookID hookId(Hook hook) {
  switch (hook) {
    case Hook::kReadRequestHeadersPreRemap:
      return TS_HTTP_PRE_REMAP_HOOK;
    case Hook::kReadRequestHeadersPostRemap:
      return TS_HTTP_POST_REMAP_HOOK;
    case Hook::kSendRequestHeaders:
      return TS_HTTP_SEND_REQUEST_HDR_HOOK;
    case Hook::kReadResponseHeaders:
      return TS_HTTP_READ_RESPONSE_HDR_HOOK;
    case Hook::kSendResponseHeaders:
      return TS_HTTP_SEND_RESPONSE_HDR_HOOK;
    case Hook::kOsDns:
      return TS_HTTP_OS_DNS_HOOK;
    case Hook::kReadRequestHeaders:
      return TS_HTTP_READ_REQUEST_HDR_HOOK;
    case Hook::kReadCacheHeaders:
      return TS_HTTP_READ_CACHE_HDR_HOOK;
    case Hook::kCacheLookupComplete:
      return TS_HTTP_CACHE_LOOKUP_COMPLETE_HOOK;
  }
  return TS_HTTP_LAST_HOOK;
}

bool HookHandlers::dispatchHook(TSEvent event, TSHttpTxn txn) {
  Transaction transaction(txn);
  try {
    switch (event) {
      case TS_EVENT_HTTP_PRE_REMAP:
        handleReadRequestHeadersPreRemap(transaction);
        return true;
      case TS_EVENT_HTTP_POST_REMAP:
        handleReadRequestHeadersPostRemap(transaction);
        return true;
      case TS_EVENT_HTTP_SEND_REQUEST_HDR:
        handleSendRequestHeaders(transaction);
        return true;
      case TS_EVENT_HTTP_READ_RESPONSE_HDR:
        handleReadResponseHeaders(transaction);
        return true;
      case TS_EVENT_HTTP_SEND_RESPONSE_HDR:
        handleSendResponseHeaders(transaction);
        return true;
      case TS_EVENT_HTTP_OS_DNS:
        handleOsDns(transaction);
        return true;
      case TS_EVENT_HTTP_READ_REQUEST_HDR:
        handleReadRequestHeaders(transaction);
        return true;
      case TS_EVENT_HTTP_READ_CACHE_HDR:
        handleReadCacheHeaders(transaction);
        return true;
      case TS_EVENT_HTTP_CACHE_LOOKUP_COMPLETE:
        handleReadCacheLookupComplete(transaction);
        return true;
      default:
        return false;
    }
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
