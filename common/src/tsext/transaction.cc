/*
 * Wraps the proxy's C calls on one transaction. The four header accessors differ only in the
 * getter they pass to one helper, and a getter that fails yields an empty handle. Text for an
 * error response is first copied into memory that the proxy may free, and it has to be set before
 * the transaction is handed back.
 */
#include "common/src/tsext/transaction.h"

namespace tsext {
namespace {

using HeaderGetter = TSReturnCode (*)(TSHttpTxn, TSMBuffer*, TSMLoc*);

HttpHeader header(TSHttpTxn txn, HeaderGetter get) {
  TSMBuffer buf = nullptr;
  TSMLoc loc = nullptr;
  if (get(txn, &buf, &loc) != TS_SUCCESS) return {};
  return HttpHeader(buf, loc);
}

// The proxy frees what it is given with TSfree.
char* copyForProxy(std::string_view text) {
  // The extra byte is for the terminator, which string_view::copy does not write. The body length
  // passed to the proxy leaves it out: "abc" takes 4 bytes here and is set with length 3.
  char* copy = static_cast<char*>(TSmalloc(text.size() + 1));
  text.copy(copy, text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace

void Transaction::error(std::string_view body) {
  // The body goes first, because error() may reenable the transaction and the handle must not be
  // used after that.
  setErrorBody(body);
  error();
}

void Transaction::setErrorBody(std::string_view body, std::string_view content_type) {
  TSHttpTxnErrorBodySet(txn_, copyForProxy(body), body.size(),
                        content_type.empty() ? nullptr : copyForProxy(content_type));
}

void Transaction::setTimeout(Timeout type, int milliseconds) {
  switch (type) {
    case Timeout::kDns:
      TSHttpTxnDNSTimeoutSet(txn_, milliseconds);
      break;
    case Timeout::kConnect:
      TSHttpTxnConnectTimeoutSet(txn_, milliseconds);
      break;
    case Timeout::kNoActivity:
      TSHttpTxnNoActivityTimeoutSet(txn_, milliseconds);
      break;
    case Timeout::kActive:
      TSHttpTxnActiveTimeoutSet(txn_, milliseconds);
      break;
  }
}

HttpHeader Transaction::clientRequest() const { return header(txn_, &TSHttpTxnClientReqGet); }
HttpHeader Transaction::serverRequest() const { return header(txn_, &TSHttpTxnServerReqGet); }
HttpHeader Transaction::serverResponse() const { return header(txn_, &TSHttpTxnServerRespGet); }
HttpHeader Transaction::clientResponse() const { return header(txn_, &TSHttpTxnClientRespGet); }

Url Transaction::pristineUrl() const {
  TSMBuffer buf = nullptr;
  TSMLoc loc = nullptr;
  if (TSHttpTxnPristineUrlGet(txn_, &buf, &loc) != TS_SUCCESS) return {};
  return Url(buf, loc);
}

}  // namespace tsext
