#pragma once
// service: the service layer of the control API. `NodeService` carries out
// every operation of service Node for both transports: the HTTP server binds
// it as its NodeHTTPServer and the RabbitMQ instruction consumer calls the
// same methods. It converts requests (mapper), calls the business layer or,
// for start, stop and purges, the proxy operator, and builds the replies.
//
// Thread safety: operations run concurrently on the request tasks and the
// consumer's task; only one Update runs at a time (a second one fails at
// once with OperationFailed, metadata "msg" = "正在更新，不允许操作").

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/logkit/logkit.h"
#include "internal/biz/biz.h"
#include "internal/httpsrv/dl/dl.h"
#include "internal/httpsrv/node_http.h"

namespace service {

namespace v1 = corvane::v1;

class NodeService final : public httpsrv::NodeHTTPServer {
 public:
  NodeService(std::shared_ptr<dl::FileServer> dl, std::shared_ptr<biz::Nodecase> inner, logkit::Logger logger);

  xerrors::Result<v1::StartReply> Start(const xsync::Context& ctx, const v1::StartReq& req) override;
  xerrors::Result<v1::StopReply> Stop(const xsync::Context& ctx, const v1::StopReq& req) override;
  xerrors::Result<v1::SetConfigReply> SetConfig(const xsync::Context& ctx, const v1::SetConfigReq& req) override;
  xerrors::Result<v1::BatchReplaceSiteReply> BatchReplaceSite(const xsync::Context& ctx,
                                                              const v1::BatchReplaceSiteReq& req) override;
  xerrors::Result<v1::AddSiteReply> AddSite(const xsync::Context& ctx, const v1::AddSiteReq& req) override;
  xerrors::Result<v1::UpdateSiteReply> UpdateSite(const xsync::Context& ctx, const v1::UpdateSiteReq& req) override;
  xerrors::Result<v1::PatchSiteReply> PatchSite(const xsync::Context& ctx, const v1::PatchSiteReq& req) override;
  xerrors::Result<v1::RemoveSiteReply> RemoveSite(const xsync::Context& ctx, const v1::RemoveSiteReq& req) override;
  xerrors::Result<v1::CleanCacheForSiteReply> CleanCacheForSite(const xsync::Context& ctx,
                                                                const v1::CleanCacheForSiteReq& req) override;
  xerrors::Result<v1::SendTlsReply> SendTls(const xsync::Context& ctx, const v1::SendTlsReq& req) override;
  xerrors::Result<v1::CleanCacheForNodeReply> CleanCacheForNode(const xsync::Context& ctx,
                                                                const v1::CleanCacheForNodeReq& req) override;
  xerrors::Result<v1::UpdateReply> Update(const xsync::Context& ctx, const v1::UpdateReq& req) override;
  xerrors::Result<v1::SuspendResp> Suspend(const xsync::Context& ctx, const v1::SuspendReq& req) override;
  xerrors::Result<v1::RecoverResp> Recover(const xsync::Context& ctx, const v1::RecoverReq& req) override;
  xerrors::Result<v1::SetConnectionConfigReply> SetConnectionConfig(const xsync::Context& ctx,
                                                                    const v1::SetConnectionConfigReq& req) override;
  xerrors::Result<v1::DumpSiteResp> DumpSite(const xsync::Context& ctx, const v1::DumpSiteReq& req) override;

  // An Update is running (it runs a script and uses no store).
  bool Updating() const { return updating_.load() != 0; }

 private:
  std::shared_ptr<dl::FileServer> dl_;
  std::shared_ptr<biz::Nodecase> inner_;
  logkit::Logger logger_;
  std::atomic<int32_t> updating_{0};
};

}  // namespace service
