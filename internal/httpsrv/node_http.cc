/*
 * Connects the verb and path pairs of the route table with the methods of a NodeHTTPServer.
 * RegisterNodeHTTPServer pairs table rows with methods by index, and Bind turns each pair into a
 * route callback. The callback sets the operation name, checks the token, decodes the body where
 * the route has one, runs the method inside the server's middlewares and writes the reply or the
 * error.
 */
#include "internal/httpsrv/node_http.h"

#include <memory>
#include <utility>

namespace httpsrv {

namespace {

// Pointer to a NodeHTTPServer method; Bind deduces the request and reply types from it, so callers
// need not name them.
template <typename Req, typename Rep>
using Method = xerrors::Result<Rep> (NodeHTTPServer::*)(const xsync::Context&, const Req&);

template <typename Req, typename Rep>
void Bind(Server& server, const NodeRoute& route, std::shared_ptr<NodeHTTPServer> impl, Method<Req, Rep> method,
          std::shared_ptr<middlewares::Auth> auth) {
  // The callback holds its own copy of the route and shares ownership of `impl` and `auth`, so it
  // does not depend on the arguments of Bind staying alive.
  server.Route(route.verb, route.path, [route, impl = std::move(impl), method, auth](RequestContext& rc) {
    // Set before either path below runs the middlewares, so a refused call carries its operation
    // name as well.
    rc.transport().operation = route.operation;
    // The token is checked from the head first: a caller without it gets the
    // refusal before anything of the body is read or decoded. The refusal
    // still passes the middlewares (the call is logged, the token check says
    // why), but no operation can run.
    if (auth && !auth->Accepts(rc.transport().RequestHeader("Authorization"))) {
      middleware::Handler refused = [](const xsync::Context&, const google::protobuf::Message&)
          -> xerrors::Result<middleware::Reply> { return middleware::NotFound(); };
      auto reply = rc.Middleware(std::move(refused))(rc.ctx(), Req());
      // The refusal stands even if a middleware turns it into a success: an ok result is still
      // answered with NotFound.
      rc.Error(reply.ok() ? middleware::NotFound() : reply.error());
      return;
    }
    Req in;
    if (route.body) {
      if (auto err = rc.Bind(&in); err) {
        rc.Error(err);
        return;
      }
    }
    // A query route's message has no fields: nothing in the query changes it.
    middleware::Handler call = [impl, method](const xsync::Context& ctx, const google::protobuf::Message& req)
        -> xerrors::Result<middleware::Reply> {
      // The cast is valid because the message that enters the chain is `in`, a Req; a middleware
      // that passed on a message of another type would break it.
      auto out = ((*impl).*method)(ctx, static_cast<const Req&>(req));
      if (!out.ok()) return out.error();
      return middleware::Reply(std::make_shared<Rep>(std::move(*out)));
    };
    auto reply = rc.Middleware(std::move(call))(rc.ctx(), in);
    if (!reply.ok()) {
      rc.Error(reply.error());
      return;
    }
    // The first star unwraps the Result, the second the shared pointer that `call` filled with
    // make_shared.
    rc.Result(200, **reply);
  });
}

}  // namespace

const std::vector<NodeRoute>& NodeRoutes() {
  // Built once, on the first call. The order of the rows matters, because RegisterNodeHTTPServer
  // picks them by index.
  static const std::vector<NodeRoute> routes = {
      {"POST", "/start", "/corvane.v1.Node/Start", false},
      {"POST", "/stop", "/corvane.v1.Node/Stop", false},
      {"PUT", "/config", "/corvane.v1.Node/SetConfig", true},
      {"PUT", "/sites", "/corvane.v1.Node/BatchReplaceSite", true},
      {"POST", "/site", "/corvane.v1.Node/AddSite", true},
      {"PUT", "/site", "/corvane.v1.Node/UpdateSite", true},
      {"PATCH", "/site", "/corvane.v1.Node/PatchSite", true},
      {"DELETE", "/site", "/corvane.v1.Node/RemoveSite", true},
      {"DELETE", "/cache/site", "/corvane.v1.Node/CleanCacheForSite", true},
      {"POST", "/conf/tls", "/corvane.v1.Node/SendTls", true},
      {"DELETE", "/cache/node", "/corvane.v1.Node/CleanCacheForNode", true},
      {"POST", "/update", "/corvane.v1.Node/Update", true},
      {"POST", "/suspend", "/corvane.v1.Node/Suspend", true},
      {"POST", "/recover", "/corvane.v1.Node/Recover", true},
      {"POST", "/connection/config", "/corvane.v1.Node/SetConnectionConfig", true},
      {"DELETE", "/sites", "/corvane.v1.Node/DumpSite", false},
  };
  return routes;
}

void RegisterNodeHTTPServer(Server& server, std::shared_ptr<NodeHTTPServer> impl,
                            std::shared_ptr<middlewares::Auth> auth) {
  const auto& r = NodeRoutes();
  // Each index must name the row of the method beside it, for example r[3] is PUT /sites and r[15]
  // is DELETE /sites. The compiler cannot catch a mismatch, since Bind takes the types from the
  // method alone. A row inserted in the middle of the table shifts each index after it.
  Bind(server, r[0], impl, &NodeHTTPServer::Start, auth);
  Bind(server, r[1], impl, &NodeHTTPServer::Stop, auth);
  Bind(server, r[2], impl, &NodeHTTPServer::SetConfig, auth);
  Bind(server, r[3], impl, &NodeHTTPServer::BatchReplaceSite, auth);
  Bind(server, r[4], impl, &NodeHTTPServer::AddSite, auth);
  Bind(server, r[5], impl, &NodeHTTPServer::UpdateSite, auth);
  Bind(server, r[6], impl, &NodeHTTPServer::PatchSite, auth);
  Bind(server, r[7], impl, &NodeHTTPServer::RemoveSite, auth);
  Bind(server, r[8], impl, &NodeHTTPServer::CleanCacheForSite, auth);
  Bind(server, r[9], impl, &NodeHTTPServer::SendTls, auth);
  Bind(server, r[10], impl, &NodeHTTPServer::CleanCacheForNode, auth);
  Bind(server, r[11], impl, &NodeHTTPServer::Update, auth);
  Bind(server, r[12], impl, &NodeHTTPServer::Suspend, auth);
  Bind(server, r[13], impl, &NodeHTTPServer::Recover, auth);
  Bind(server, r[14], impl, &NodeHTTPServer::SetConnectionConfig, auth);
  Bind(server, r[15], impl, &NodeHTTPServer::DumpSite, auth);
}

}  // namespace httpsrv
