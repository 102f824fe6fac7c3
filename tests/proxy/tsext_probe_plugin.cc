// A test-only plug-in that drives the class-library extensions in a real
// proxy (tests/proxy/tsext_e2e_test.cc):
//   /probe/echo...  a server intercept (tsext::InterceptPlugin) that answers
//                   with the request body it read and how it was framed;
//   /probe/...      response headers X-Effective-Host (read before remapping)
//                   and X-Cache-Status from the transaction helpers; with "gzip" in the path the
//                   origin body goes through GzipDeflateTransformation at
//                   level 6 and the two byte counters are written to the
//                   diagnostics log when the transaction ends.

#include <cinttypes>
#include <string>

#include <ts/ts.h>
#include <tscpp/api/GlobalPlugin.h>
#include <tscpp/api/Headers.h>
#include <tscpp/api/Request.h>
#include <tscpp/api/Response.h>
#include <tscpp/api/Transaction.h>
#include <tscpp/api/TransactionPlugin.h>
#include <tscpp/api/Url.h>

#include "common/src/tsext/gzip_deflate_transformation.h"
#include "common/src/tsext/intercept_plugin.h"
#include "common/src/tsext/txn_ext.h"

namespace {

using atscppapi::Transaction;

class EchoIntercept : public tsext::InterceptPlugin {
 public:
  explicit EchoIntercept(Transaction& transaction) : tsext::InterceptPlugin(transaction, SERVER_INTERCEPT) {}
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

class ProbeTransaction : public atscppapi::TransactionPlugin {
 public:
  // The effective URL's host is read before remapping, as tavrel_plugin
  // does (afterwards it is the origin's).
  ProbeTransaction(Transaction& transaction, bool gzip)
      : atscppapi::TransactionPlugin(transaction),
        gzip_(gzip),
        effective_host_(tsext::getHostByEffectiveUrl(transaction)) {
    registerHook(HOOK_READ_RESPONSE_HEADERS);
    registerHook(HOOK_SEND_RESPONSE_HEADERS);
  }
  ~ProbeTransaction() override {
    if (gzip_) TSNote("[tsext_probe] gzip counters in=%" PRId64 " out=%" PRId64, in_bytes_, out_bytes_);
  }

  void handleReadResponseHeaders(Transaction& transaction) override {
    if (gzip_ && transaction.getServerResponse().getStatusCode() == atscppapi::HTTP_STATUS_OK) {
      transaction.addPlugin(new tsext::transformations::GzipDeflateTransformation(
          transaction, atscppapi::TransformationPlugin::RESPONSE_TRANSFORMATION, 6, &in_bytes_, &out_bytes_));
      transaction.getServerResponse().getHeaders().set("Content-Encoding", "gzip");
    }
    transaction.resume();
  }

  void handleSendResponseHeaders(Transaction& transaction) override {
    atscppapi::Headers& headers = transaction.getClientResponse().getHeaders();
    headers.set("X-Effective-Host", effective_host_);
    headers.set("X-Cache-Status", std::to_string(tsext::getCacheStatus(transaction)));
    transaction.resume();
  }

 private:
  bool gzip_;
  std::string effective_host_;
  int64_t in_bytes_ = 0;
  int64_t out_bytes_ = 0;
};

class ProbeGlobal : public atscppapi::GlobalPlugin {
 public:
  ProbeGlobal() : atscppapi::GlobalPlugin(true) { registerHook(HOOK_READ_REQUEST_HEADERS_PRE_REMAP); }

  void handleReadRequestHeadersPreRemap(Transaction& transaction) override {
    const std::string path = transaction.getClientRequest().getUrl().getPath();
    if (path.rfind("probe/echo", 0) == 0) {
      transaction.addPlugin(new EchoIntercept(transaction));
    } else if (path.rfind("probe/", 0) == 0) {
      transaction.addPlugin(new ProbeTransaction(transaction, path.find("gzip") != std::string::npos));
    }
    transaction.resume();
  }
};

}  // namespace

void TSPluginInit(int, const char*[]) {
  if (!atscppapi::RegisterGlobalPlugin("tsext_probe", "test", "test@localhost")) return;
  new ProbeGlobal();
}
