#pragma once
// The call model of the agent's HTTP service framework, shared by the server
// (internal/httpsrv) and the middlewares of this folder.
//
// One operation of the control API is a `Handler`: it takes the call's
// context and the decoded request message and returns the reply message or an
// error value. A `Middleware` wraps a handler into another one (request
// logging, the token check, the refusal of operations HTTP does not serve).
// The transport that carried the call travels in the context as a
// `ServerTransport`: its kind ("http"), the operation name that the route set
// (for example "/corvane.v1.Node/Update") and the request headers.
//
// Thread safety: handlers and middlewares are called concurrently from the
// server's request tasks; a ServerTransport belongs to its one call.

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/xerrors/error.h"
#include "pkg/xsync/context.h"

namespace middleware {

using Reply = std::shared_ptr<google::protobuf::Message>;
using Handler = std::function<xerrors::Result<Reply>(const xsync::Context&, const google::protobuf::Message&)>;
using Middleware = std::function<Handler(Handler)>;

// `ms` around `next`, the first one outermost.
Handler Chain(const std::vector<Middleware>& ms, Handler next);

inline constexpr std::string_view kKindHTTP = "http";

// What the server knows of the transport of one call.
struct ServerTransport {
  std::string kind;       // "http"
  std::string operation;  // set by the route before the middlewares run
  std::vector<std::pair<std::string, std::string>> headers;  // as received

  // The first value of header `name` (any letter case), empty when absent.
  std::string RequestHeader(std::string_view name) const;
};

// A child of `ctx` carrying the transport.
xsync::Context NewServerContext(const xsync::Context& ctx, std::shared_ptr<ServerTransport> transport);
// The call's transport, or null outside a server call.
std::shared_ptr<ServerTransport> FromServerContext(const xsync::Context& ctx);

// The error of a call that the node does not answer: code 404, reason
// "NOT_FOUND", message "not found". A fresh value on every call, so the
// error encoder may add metadata to it.
xerrors::Error NotFound();

}  // namespace middleware
