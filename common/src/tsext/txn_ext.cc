/*
 * Finds the host a transaction is addressed to and reads its cache lookup result. The URL's own
 * host wins, and the Host field is looked up only when the URL has none. Both string overloads end
 * in hostViewByEffectiveUrl and copy its view, so their result outlives the request.
 */
#include "common/src/tsext/txn_ext.h"

#include <ts/ts.h>

#include "common/src/tsext/http_header.h"

namespace tsext {

std::string_view hostViewByEffectiveUrl(const HttpHeader& request, const Url& url) {
  if (!request.valid()) return {};
  std::string_view host = url.host();
  if (!host.empty()) {
    // An IPv6 literal may be kept with its brackets.
    if (host.front() == '[') host = hostOfAuthority(host);
    return host;
  }
  TSMBuffer buf = request.buffer();
  TSMLoc loc = request.location();
  int length = 0;
  TSMLoc field = TSMimeHdrFieldFind(buf, loc, TS_MIME_FIELD_HOST, TS_MIME_LEN_HOST);
  if (field == TS_NULL_MLOC) return {};
  // The value lives in the header's heap; releasing the field's handle
  // leaves it in place.
  const char* value = TSMimeHdrFieldValueStringGet(buf, loc, field, -1, &length);
  std::string_view result;
  if (value != nullptr && length > 0) {
    result = hostOfAuthority(std::string_view(value, static_cast<std::size_t>(length)));
  }
  // Reached for an empty value too, so that a field handle, once found, is given back on every
  // path.
  TSHandleMLocRelease(buf, loc, field);
  return result;
}

std::string getHostByEffectiveUrl(const HttpHeader& request, const Url& url) {
  return std::string(hostViewByEffectiveUrl(request, url));
}

std::string getHostByEffectiveUrl(TSHttpTxn txn) {
  TSMBuffer buf = nullptr;
  TSMLoc loc = nullptr;
  if (TSHttpTxnClientReqGet(txn, &buf, &loc) != TS_SUCCESS) return {};
  const HttpHeader request(buf, loc);
  return getHostByEffectiveUrl(request, request.url());
}

int getCacheStatus(TSHttpTxn txn) {
  int status = 0;
  if (TSHttpTxnCacheLookupStatusGet(txn, &status) != TS_SUCCESS) return -1;
  return status;
}

}  // namespace tsext
