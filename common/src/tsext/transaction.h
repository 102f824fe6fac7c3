#pragma once
// Transaction: a handle on one of the proxy's HTTP transactions, on the C
// API. It owns nothing (the proxy owns the transaction); copy it freely
// within the hook that received it; handlers take it by reference so
// that the layer sees whether it was handed back.
//
// Handing back: every hook handler ends by handing the transaction back to
// the proxy exactly once, with resume() (go on) or error() (answer the
// client with an error response: the status set by setStatusCode(), else
// the proxy's own, and the body set by setErrorBody(), else the proxy's).
//
// Thread safety: like the transaction, one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>

#include <ts/ts.h>

#include "common/src/tsext/http_header.h"

struct sockaddr;

namespace tsext {

class Transaction {
 public:
  // The proxy's time-outs of a transaction, in the order of their numbers.
  enum class Timeout { kDns = 0, kConnect = 1, kNoActivity = 2, kActive = 3 };

  // Who reenables the transaction when it is handed back: the proxy at
  // once, or the caller that made the handle (a shared hook continuation,
  // which runs the next step or reenables it itself; see ended()).
  enum class HandBack : uint8_t { kToProxy, kToCaller };

  explicit Transaction(TSHttpTxn txn, HandBack hand_back = HandBack::kToProxy)
      : txn_(txn), to_caller_(hand_back == HandBack::kToCaller) {}
  TSHttpTxn handle() const { return txn_; }

  void resume() {
    handed_back_ = true;
    if (!to_caller_) TSHttpTxnReenable(txn_, TS_EVENT_HTTP_CONTINUE);
  }
  void error() {
    handed_back_ = true;
    ended_ = true;
    if (!to_caller_) TSHttpTxnReenable(txn_, TS_EVENT_HTTP_ERROR);
  }
  // The body given as the error response's, then error().
  void error(std::string_view body);

  // The body (and its content type; the proxy's default when empty) of the
  // error response the proxy sends if the transaction ends in one.
  void setErrorBody(std::string_view body, std::string_view content_type = {});
  void setStatusCode(int status) { TSHttpTxnStatusSet(txn_, static_cast<TSHttpStatus>(status)); }
  bool configIntSet(TSOverridableConfigKey key, int64_t value) {
    return TSHttpTxnConfigIntSet(txn_, key, value) == TS_SUCCESS;
  }
  void setTimeout(Timeout type, int milliseconds);

  // The client's end and the proxy's end of the client connection.
  const sockaddr* clientAddress() const { return TSHttpTxnClientAddrGet(txn_); }
  const sockaddr* incomingAddress() const { return TSHttpTxnIncomingAddrGet(txn_); }
  bool isInternal() const { return TSHttpTxnIsInternal(txn_) != 0; }
  bool isWebsocket() const { return TSHttpTxnIsWebsocket(txn_) != 0; }

  // The transaction's headers; empty handles where the proxy has none yet.
  HttpHeader clientRequest() const;
  HttpHeader serverRequest() const;
  HttpHeader serverResponse() const;
  HttpHeader clientResponse() const;
  // The client request's URL as the client sent it, before remapping.
  Url pristineUrl() const;

  // Whether resume() or error() was called on this handle.
  bool handedBack() const { return handed_back_; }
  // Whether it was handed back with error().
  bool ended() const { return ended_; }

 private:
  TSHttpTxn txn_;
  bool to_caller_ = false;
  bool handed_back_ = false;
  bool ended_ = false;
};

}  // namespace tsext
