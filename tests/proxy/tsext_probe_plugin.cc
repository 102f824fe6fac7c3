// A test-only plug-in that drives our layer over the proxy's C API in a real
// proxy (tests/proxy/tsext_e2e_test.cc):
//   /probe/echo...  a server intercept (tsext::InterceptPlugin) that answers
//                   with the request body it read and how it was framed;
//   /probe/...      response headers X-Effective-Host (read before remapping)
//                   and X-Cache-Status from the transaction helpers; with "gzip" in the path the
//                   origin body goes through GzipDeflateTransformation at
//                   level 6 and the two byte counters are written to the
//                   diagnostics log when the transaction ends; with
//                   "gunzip" in the path the origin's gzip body goes
//                   through GzipInflateTransformation first; X-Request-View
//                   and X-Request-View-Url show what cdn_common's
//                   TsRequestView reads of the client request,
//                   X-Request-View-Url-Parts the pristine URL's text as
//                   tsext::Url puts it together from its parts,
//                   X-Request-View-Url-Appended as appendPristineUrl gives it.
//   /probe/stamps   two transaction plug-ins and the shared transaction
//                   hooks each append an X-Stamp field on the same hook
//                   (send-response), in the order they were added; the
//                   shared hooks' per-transaction state counts its calls.
//   /probe/attached...
//                   attached to transaction hooks on global hooks added
//                   after every plug-in has started: X-Attached tells
//                   whether per-transaction state was kept at post-remap
//                   ("kept N", with "keep" in the path) or not ("no state");
//                   other transactions never get the field.
//   /probe/...      X-Slot-At-Ports-Ready: whether the user slot of the
//                   transaction plug-ins was reserved ("reserved") or not
//                   ("missing") when the proxy opened its ports.
// With the plug-in argument "exhaust-slots" the module takes every
// transaction user slot left (keeping the names of its own transaction
// hooks) before it makes its global plug-in.

#include <atomic>
#include <cinttypes>
#include <cstring>
#include <string>

#include <ts/ts.h>

#include "common/src/ts_request_view.h"
#include "common/src/tsext/gzip_deflate_transformation.h"
#include "common/src/tsext/gzip_inflate_transformation.h"
#include "common/src/tsext/intercept_plugin.h"
#include "common/src/tsext/plugin.h"
#include "common/src/tsext/txn_ext.h"

namespace {

using tsext::Transaction;
using tsext::TransformationPlugin;

// The name of the user slot our layer keeps a transaction's plug-ins in.
constexpr char kTransactionPluginSlot[] = "tsext";
constexpr char kStampsSlot[] = "tsext_probe stamps";
constexpr char kAttachedStampsSlot[] = "tsext_probe attached stamps";

std::atomic<const char*> g_slot_at_ports_ready{"not yet"};

int onPortsReady(TSCont, TSEvent, void*) {
  int index = -1;
  const char* description = nullptr;
  const bool known = TSUserArgIndexNameLookup(TS_USER_ARGS_TXN, kTransactionPluginSlot, &index, &description) ==
                     TS_SUCCESS;
  g_slot_at_ports_ready = known ? "reserved" : "missing";
  return 0;
}

// Takes every transaction user slot left; the probe's own transaction hooks
// find theirs by name.
void exhaustTransactionSlots() {
  int index = -1;
  TSUserArgIndexReserve(TS_USER_ARGS_TXN, kStampsSlot, "probe", &index);
  TSUserArgIndexReserve(TS_USER_ARGS_TXN, kAttachedStampsSlot, "probe", &index);
  for (int i = 0;; ++i) {
    // The proxy keeps the name's pointer.
    const char* name = strdup(("tsext_probe filler " + std::to_string(i)).c_str());
    if (TSUserArgIndexReserve(TS_USER_ARGS_TXN, name, "probe", &index) != TS_SUCCESS) break;
  }
}

class EchoIntercept : public tsext::InterceptPlugin {
 public:
  explicit EchoIntercept(TSHttpTxn txn) : tsext::InterceptPlugin(txn, SERVER_INTERCEPT) {}
  ~EchoIntercept() override { detach(); }

  void consume(const std::string& data, RequestDataType type) override {
    if (type == REQUEST_HEADER) {
      header_ = data;
    } else {
      body_ += data;
    }
  }

  void handleInputComplete() override {
    const std::string method = header_.substr(0, header_.find(' '));
    produce("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\nX-Request-Method: " + method +
            "\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" + body_);
    setOutputComplete();
  }

 private:
  std::string header_;
  std::string body_;
};

class ProbeTransaction : public tsext::TransactionPlugin {
 public:
  // The effective URL's host is read before remapping, as tavrel_plugin
  // does (afterwards it is the origin's).
  ProbeTransaction(TSHttpTxn txn, bool gzip, bool gunzip)
      : tsext::TransactionPlugin(txn), gzip_(gzip), gunzip_(gunzip), effective_host_(tsext::getHostByEffectiveUrl(txn)) {
    registerHook(tsext::Hook::kReadResponseHeaders);
    registerHook(tsext::Hook::kSendResponseHeaders);
  }
  ~ProbeTransaction() override {
    if (gzip_) TSNote("[tsext_probe] gzip counters in=%" PRId64 " out=%" PRId64, in_bytes_, out_bytes_);
  }

  void handleReadResponseHeaders(Transaction& transaction) override {
    tsext::HttpHeader response = transaction.serverResponse();
    if (response.status() == 200) {
      if (gunzip_) {
        new tsext::transformations::GzipInflateTransformation(transaction.handle(),
                                                              TransformationPlugin::RESPONSE_TRANSFORMATION);
        response.eraseField("Content-Encoding");
      }
      if (gzip_) {
        new tsext::transformations::GzipDeflateTransformation(
            transaction.handle(), TransformationPlugin::RESPONSE_TRANSFORMATION, 6, &in_bytes_, &out_bytes_);
        response.setField("Content-Encoding", "gzip");
      }
    }
    transaction.resume();
  }

  void handleSendResponseHeaders(Transaction& transaction) override {
    tsext::HttpHeader headers = transaction.clientResponse();
    headers.setField("X-Effective-Host", effective_host_);
    headers.setField("X-Cache-Status", std::to_string(tsext::getCacheStatus(transaction.handle())));
    headers.setField("X-Slot-At-Ports-Ready", g_slot_at_ports_ready.load());
    const cdn_common::TsRequestView view(transaction.handle());
    const std::optional<std::string> probe = view.header("X-Probe");
    headers.setField("X-Request-View", std::to_string(view.method()) + "|" + std::to_string(view.httpVersion()) + "|" +
                                           view.pristineScheme() + "|" + view.pristineHost() + "|" +
                                           view.pristinePath() + "|" + view.pristineQuery() + "|" +
                                           probe.value_or("<none>") + "|" + view.clientAddress());
    headers.setField("X-Request-View-Url", view.pristineUrl());
    // The same text put together from the URL's parts, as request variables
    // read it ("<none>" when the parts do not give the proxy's length).
    std::string from_parts;
    if (!transaction.pristineUrl().appendFromParts(from_parts)) from_parts = "<none>";
    headers.setField("X-Request-View-Url-Parts", from_parts);
    std::string appended = "before:";
    view.appendPristineUrl(appended);
    headers.setField("X-Request-View-Url-Appended", appended.substr(7));
    transaction.resume();
  }

 private:
  bool gzip_;
  bool gunzip_;
  std::string effective_host_;
  int64_t in_bytes_ = 0;
  int64_t out_bytes_ = 0;
};

class StampTransaction : public tsext::TransactionPlugin {
 public:
  StampTransaction(TSHttpTxn txn, const char* label) : tsext::TransactionPlugin(txn), label_(label) {
    registerHook(tsext::Hook::kSendResponseHeaders);
  }

  void handleSendResponseHeaders(Transaction& transaction) override {
    transaction.clientResponse().appendField("X-Stamp", label_);
    transaction.resume();
  }

 private:
  const char* label_;
};

struct StampState {
  int calls = 0;
};

class SharedStamps : public tsext::TransactionHooks<StampState> {
 public:
  SharedStamps() : tsext::TransactionHooks<StampState>(kStampsSlot) {}

  void handleReadRequestHeadersPostRemap(Transaction& transaction) override {
    ++keepState(transaction.handle()).calls;
    transaction.resume();
  }
  void handleSendResponseHeaders(Transaction& transaction) override {
    const StampState* state = stateOf(transaction.handle());
    const int calls = state != nullptr ? state->calls + 1 : 0;
    transaction.clientResponse().appendField("X-Stamp", "shared " + std::to_string(calls));
    transaction.resume();
  }
};

class AttachedStamps : public tsext::TransactionHooks<StampState> {
 public:
  AttachedStamps() : tsext::TransactionHooks<StampState>(kAttachedStampsSlot) {
    registerHookAfterPlugins(tsext::Hook::kReadRequestHeadersPostRemap);
    registerHookAfterPlugins(tsext::Hook::kSendResponseHeaders);
  }

  void handleReadRequestHeadersPostRemap(Transaction& transaction) override {
    if (std::string(transaction.clientRequest().url().path()).find("keep") != std::string::npos) {
      ++keepState(transaction.handle()).calls;
    }
    transaction.resume();
  }
  void handleSendResponseHeaders(Transaction& transaction) override {
    const StampState* state = stateOf(transaction.handle());
    transaction.clientResponse().appendField(
        "X-Attached", state != nullptr ? "kept " + std::to_string(state->calls) : std::string("no state"));
    transaction.resume();
  }
};

class ProbeGlobal : public tsext::GlobalPlugin {
 public:
  ProbeGlobal() { registerHook(tsext::Hook::kReadRequestHeadersPreRemap); }

  void handleReadRequestHeadersPreRemap(Transaction& transaction) override {
    if (transaction.isInternal()) {
      transaction.resume();
      return;
    }
    const std::string path(transaction.clientRequest().url().path());
    if (path.rfind("probe/attached", 0) == 0) {
      attached_.attach(transaction.handle());
      attached_.attach(transaction.handle());  // once is enough; twice does nothing more
    } else if (path.rfind("probe/stamps", 0) == 0) {
      new StampTransaction(transaction.handle(), "first");
      new StampTransaction(transaction.handle(), "second");
      stamps_.addHook(transaction.handle(), tsext::Hook::kReadRequestHeadersPostRemap);
      stamps_.addHook(transaction.handle(), tsext::Hook::kSendResponseHeaders);
    } else if (path.rfind("probe/echo", 0) == 0) {
      new EchoIntercept(transaction.handle());
    } else if (path.rfind("probe/", 0) == 0) {
      new ProbeTransaction(transaction.handle(), path.find("gzip") != std::string::npos,
                           path.find("gunzip") != std::string::npos);
    }
    transaction.resume();
  }

 private:
  SharedStamps stamps_;
  AttachedStamps attached_;
};

}  // namespace

void TSPluginInit(int argc, const char* argv[]) {
  const TSPluginRegistrationInfo info{"tsext_probe", "test", "test@localhost"};
  if (TSPluginRegister(&info) != TS_SUCCESS) return;
  if (argc > 1 && std::strcmp(argv[1], "exhaust-slots") == 0) exhaustTransactionSlots();
  new ProbeGlobal();
  TSLifecycleHookAdd(TS_LIFECYCLE_PORTS_READY_HOOK, TSContCreate(&onPortsReady, nullptr));
}
