/* The least a plug-in with global hooks costs the proxy on a cache hit: the
 * floor that proxy_hit_bench measures the edge plug-ins against. It registers
 * one global continuation on the pre-remap, post-remap and send-response hook
 * points, as the edge plug-ins do, and does nothing but add X-Cache-Status
 * (the cache lookup's status, in the edge plug-ins' words) to the client
 * response. Not installed: a benchmark fixture only. */
#include <string.h>
#include <ts/ts.h>

#define PLUGIN_NAME "floor_plugin"

static const char* cache_status_text(TSHttpTxn txn) {
  int status = -1;
  if (TSHttpTxnCacheLookupStatusGet(txn, &status) != TS_SUCCESS) return "UNKNOWN";
  switch (status) {
    case TS_CACHE_LOOKUP_MISS:
      return "MISS";
    case TS_CACHE_LOOKUP_HIT_STALE:
      return "HIT_STALE";
    case TS_CACHE_LOOKUP_HIT_FRESH:
      return "HIT_FRESH";
    case TS_CACHE_LOOKUP_SKIPPED:
      return "LOOKUP_SKIPPED";
    default:
      return "UNKNOWN";
  }
}

static void add_cache_status(TSHttpTxn txn) {
  TSMBuffer buf;
  TSMLoc hdr;
  if (TSHttpTxnClientRespGet(txn, &buf, &hdr) != TS_SUCCESS) return;
  TSMLoc field;
  if (TSMimeHdrFieldCreateNamed(buf, hdr, "X-Cache-Status", 14, &field) == TS_SUCCESS) {
    const char* text = cache_status_text(txn);
    TSMimeHdrFieldValueStringInsert(buf, hdr, field, -1, text, (int)strlen(text));
    TSMimeHdrFieldAppend(buf, hdr, field);
    TSHandleMLocRelease(buf, hdr, field);
  }
  TSHandleMLocRelease(buf, TS_NULL_MLOC, hdr);
}

static int on_hook(TSCont contp, TSEvent event, void* edata) {
  (void)contp;
  TSHttpTxn txn = (TSHttpTxn)edata;
  if (event == TS_EVENT_HTTP_SEND_RESPONSE_HDR) add_cache_status(txn);
  TSHttpTxnReenable(txn, TS_EVENT_HTTP_CONTINUE);
  return 0;
}

void TSPluginInit(int argc, const char* argv[]) {
  (void)argc;
  (void)argv;
  TSPluginRegistrationInfo info;
  info.plugin_name = PLUGIN_NAME;
  info.vendor_name = "bench";
  info.support_email = "edge-support@localhost";
  if (TSPluginRegister(&info) != TS_SUCCESS) {
    TSError("[%s] registration refused", PLUGIN_NAME);
    return;
  }
  TSCont cont = TSContCreate(on_hook, NULL);
  TSHttpHookAdd(TS_HTTP_PRE_REMAP_HOOK, cont);
  TSHttpHookAdd(TS_HTTP_POST_REMAP_HOOK, cont);
  TSHttpHookAdd(TS_HTTP_SEND_RESPONSE_HDR_HOOK, cont);
}
