#pragma once
// httpsrv: the agent's HTTP server. It carries the control API (service Node,
// node_http.h) and the upload route of the upload store (under "/dl") on the
// listening socket `http.listenAddr`, which the start-up obtains through the
// graceful-upgrade handle and hands over already listening.
//
// Every Node call runs, in this order: the token check on the request head (a
// caller without the token is refused with 404 "not found" before its body is
// read, through the logging and the selector with an empty request), body
// decoding (a failure is answered at once), request logging, the operation selector (selector.h: the token
// check for Update and SetConnectionConfig; for the fourteen other
// operations the refusal unless "corvane_qx_allow_call_reject_method" is
// true, and then the token check as well), the operation. Errors go to the
// encoder `withReasonCode`. The upload route passes neither the logging nor
// the selector; it has its own access log (`http.accessLog`).
//
// As a supervised service the server serves until its context ends, then
// stops accepting and returns when every request in progress has finished.
//
// Thread safety: requests are served concurrently; Serve runs once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/logkit/logkit.h"
#include "internal/conf/entity.h"
#include "internal/httpsrv/dl/dl.h"
#include "internal/httpsrv/middlewares/auth.h"
#include "internal/httpsrv/node_http.h"
#include "internal/httpsrv/server.h"
#include "pkg/velmarch/service.h"

namespace httpsrv {

class HTTPWrapper final : public velmarch::Service {
 public:
  explicit HTTPWrapper(std::unique_ptr<Server> inner, logkit::Logger logger);
  xerrors::Error Serve(const xsync::Context& ctx) override;
  // The address the server listens on.
  std::string Address() const { return inner_->Address(); }
  // Server::StopAccepting, Server::Busy and Server::AwaitHeld, for a
  // graceful hand-over.
  void StopAccepting() { inner_->StopAccepting(); }
  size_t Busy() const { return inner_->Busy(); }
  void AwaitHeld(std::chrono::steady_clock::time_point deadline, const std::function<size_t()>& exempt) {
    inner_->AwaitHeld(deadline, exempt);
  }

 private:
  std::unique_ptr<Server> inner_;
  logkit::Logger logger_;
};

// Builds the server on `listener` (a listening socket the server takes
// over). Cannot fail.
std::shared_ptr<HTTPWrapper> New(const entity::HttpConfiguration& http, logkit::Logger logger, int listener,
                                 std::shared_ptr<dl::FileServer> upload, std::shared_ptr<NodeHTTPServer> service,
                                 std::shared_ptr<middlewares::Auth> auth);

// The error encoder: the structured form of `err`, "reason_code" for the
// reasons of NodeErrorReason, the "CODEC" rewrite to "Bad Request Data", and
// the body {"code","reason","message","metadata"} with the code as status.
ErrorEncoder withReasonCode(logkit::Logger logger);

// The request-logging middleware: one entry per call ("kind", "component",
// "operation", "args" without secrets, "code", "reason", "stack",
// "latency"), info on success, error on failure. "args" and "stack" are cut
// to 4 KiB with a marker, and addresses in them lose their passwords.
middleware::Middleware ServerLogging(logkit::Logger logger);

// The request in protobuf text form with the secret fields left out (the
// access token, the broker URL, the BBR token and a TLS private key), the
// password of every address in a text field hidden, cut to 4 KiB.
std::string RedactedArgs(const google::protobuf::Message& req);

}  // namespace httpsrv
