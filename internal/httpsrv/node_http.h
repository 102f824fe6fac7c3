#pragma once
// The HTTP binding of the control API (service Node of corvane.v1): one route
// per operation, each with its verb, path and operation name. The routes,
// in the schema's order of operations:
//
//   POST   /start              Start               (query)
//   POST   /stop               Stop                (query)
//   PUT    /config             SetConfig
//   PUT    /sites              BatchReplaceSite
//   POST   /site               AddSite
//   PUT    /site               UpdateSite
//   PATCH  /site               PatchSite
//   DELETE /site               RemoveSite
//   DELETE /cache/site         CleanCacheForSite
//   POST   /conf/tls           SendTls
//   DELETE /cache/node         CleanCacheForNode
//   POST   /update             Update
//   POST   /suspend            Suspend
//   POST   /recover            Recover
//   POST   /connection/config  SetConnectionConfig
//   DELETE /sites              DumpSite            (query)
//
// A body route decodes the body (codec by Content-Type); a failure is handed
// to the error encoder before any middleware runs. With a token check given,
// a caller without the token is refused before that (see below). The three query routes
// take messages without fields, so the query fills nothing. Then the route
// sets the operation name ("/corvane.v1.Node/PatchSite"), runs the server's
// middlewares around the call and answers 200 with the reply, or the error.
//
// Thread safety: the implementation is called concurrently from the request
// tasks.

#include <string>
#include <vector>

#include "api/corvane/v1/node.pb.h"
#include "internal/httpsrv/middlewares/auth.h"
#include "internal/httpsrv/server.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/context.h"

namespace httpsrv {

namespace v1 = corvane::v1;

// What the routes call: one method per operation of Node.
class NodeHTTPServer {
 public:
  virtual ~NodeHTTPServer() = default;
  virtual xerrors::Result<v1::StartReply> Start(const xsync::Context& ctx, const v1::StartReq& req) = 0;
  virtual xerrors::Result<v1::StopReply> Stop(const xsync::Context& ctx, const v1::StopReq& req) = 0;
  virtual xerrors::Result<v1::SetConfigReply> SetConfig(const xsync::Context& ctx, const v1::SetConfigReq& req) = 0;
  virtual xerrors::Result<v1::BatchReplaceSiteReply> BatchReplaceSite(const xsync::Context& ctx,
                                                                      const v1::BatchReplaceSiteReq& req) = 0;
  virtual xerrors::Result<v1::AddSiteReply> AddSite(const xsync::Context& ctx, const v1::AddSiteReq& req) = 0;
  virtual xerrors::Result<v1::UpdateSiteReply> UpdateSite(const xsync::Context& ctx, const v1::UpdateSiteReq& req) = 0;
  virtual xerrors::Result<v1::PatchSiteReply> PatchSite(const xsync::Context& ctx, const v1::PatchSiteReq& req) = 0;
  virtual xerrors::Result<v1::RemoveSiteReply> RemoveSite(const xsync::Context& ctx, const v1::RemoveSiteReq& req) = 0;
  virtual xerrors::Result<v1::CleanCacheForSiteReply> CleanCacheForSite(const xsync::Context& ctx,
                                                                        const v1::CleanCacheForSiteReq& req) = 0;
  virtual xerrors::Result<v1::SendTlsReply> SendTls(const xsync::Context& ctx, const v1::SendTlsReq& req) = 0;
  virtual xerrors::Result<v1::CleanCacheForNodeReply> CleanCacheForNode(const xsync::Context& ctx,
                                                                        const v1::CleanCacheForNodeReq& req) = 0;
  virtual xerrors::Result<v1::UpdateReply> Update(const xsync::Context& ctx, const v1::UpdateReq& req) = 0;
  virtual xerrors::Result<v1::SuspendResp> Suspend(const xsync::Context& ctx, const v1::SuspendReq& req) = 0;
  virtual xerrors::Result<v1::RecoverResp> Recover(const xsync::Context& ctx, const v1::RecoverReq& req) = 0;
  virtual xerrors::Result<v1::SetConnectionConfigReply> SetConnectionConfig(const xsync::Context& ctx,
                                                                            const v1::SetConnectionConfigReq& req) = 0;
  virtual xerrors::Result<v1::DumpSiteResp> DumpSite(const xsync::Context& ctx, const v1::DumpSiteReq& req) = 0;
};

struct NodeRoute {
  std::string verb;
  std::string path;
  std::string operation;  // "/corvane.v1.Node/" + method name
  bool body;              // filled from the body (else from the query)
};

// The sixteen routes in registration order.
const std::vector<NodeRoute>& NodeRoutes();

// Registers the routes on `server`, calling `impl`; the server keeps `impl`.
// With `auth`, every route first checks the "Authorization" header: a call
// it refuses answers 404 "not found" through the middlewares, with an empty
// request and without its body being read.
void RegisterNodeHTTPServer(Server& server, std::shared_ptr<NodeHTTPServer> impl,
                            std::shared_ptr<middlewares::Auth> auth = nullptr);

}  // namespace httpsrv
