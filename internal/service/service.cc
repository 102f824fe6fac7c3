/*
 * Handles each operation of the node's control API by passing the request to one call of the
 * business layer or, through `inner_->ats()`, of the proxy operator. An error from below goes back
 * through the Result, and a reply is built only after success. Purge methods and certificate
 * domains are checked before anything is passed on. The handlers keep no state between calls
 * except the `updating_` flag, which Update claims first and gives back on every way out.
 */
#include "internal/service/service.h"

#include <utility>
#include <vector>

#include "api/corvane/v1/site_names.h"
#include "internal/global/errors.h"
#include "internal/mapper/converter.h"

namespace service {

NodeService::NodeService(std::shared_ptr<dl::FileServer> dl, std::shared_ptr<biz::Nodecase> inner,
                         logkit::Logger logger)
    : dl_(std::move(dl)), inner_(std::move(inner)), logger_(std::move(logger)) {}

xerrors::Result<v1::StartReply> NodeService::Start(const xsync::Context&, const v1::StartReq&) {
  // The `true` asks for a forced start.
  if (auto err = inner_->ats()->StartTs(true); err) return err;
  return v1::StartReply();
}

xerrors::Result<v1::StopReply> NodeService::Stop(const xsync::Context&, const v1::StopReq&) {
  if (auto err = inner_->ats()->StopTs(true); err) return err;
  return v1::StopReply();
}

xerrors::Result<v1::SetConfigReply> NodeService::SetConfig(const xsync::Context&, const v1::SetConfigReq& req) {
  auto node = mapper::DefaultConverter().NodeConfigFromApi(&req);
  // SetNode gets a configuration in every case: when the converter yields none, a
  // default-constructed NodeConfig stands in for it.
  if (auto err = inner_->SetNode(node ? *node : atscfggen::model::NodeConfig()); err) return err;
  return v1::SetConfigReply();
}

xerrors::Result<v1::BatchReplaceSiteReply> NodeService::BatchReplaceSite(const xsync::Context&,
                                                                         const v1::BatchReplaceSiteReq& req) {
  // The message's repeated field is copied into a vector because ReplaceSites takes the whole list
  // at once. A request without sites still makes the call, with an empty list.
  std::vector<v1::Site> sites(req.data().begin(), req.data().end());
  if (auto err = inner_->ReplaceSites(sites); err) return err;
  return v1::BatchReplaceSiteReply();
}

xerrors::Result<v1::AddSiteReply> NodeService::AddSite(const xsync::Context&, const v1::AddSiteReq& req) {
  // The id comes from the site itself, since this request is read for nothing but its data.
  // UpdateSite differs here: it takes the id from the request.
  if (auto err = inner_->InsertOrOverSite(req.data().id(), req.data()); err) return err;
  return v1::AddSiteReply();
}

xerrors::Result<v1::UpdateSiteReply> NodeService::UpdateSite(const xsync::Context&, const v1::UpdateSiteReq& req) {
  // The request's own id decides which site is written. An id inside the data is not consulted
  // here, so the two may differ without an error from this method.
  if (auto err = inner_->InsertOrOverSite(req.id(), req.data()); err) return err;
  return v1::UpdateSiteReply();  // the version is not filled: the whole site was replaced
}

xerrors::Result<v1::PatchSiteReply> NodeService::PatchSite(const xsync::Context&, const v1::PatchSiteReq& req) {
  // The caller's version goes down with the patch, and the version that comes back is the one to
  // send with the next patch. For example, a patch sent with version 4 may be answered with 5. On
  // an error, such as a version conflict, no version is reported.
  auto version = inner_->UpdateSite(req.id(), req.version(), req.data());
  if (!version.ok()) return version.error();
  v1::PatchSiteReply reply;
  reply.set_current_version(*version);
  return reply;
}

xerrors::Result<v1::RemoveSiteReply> NodeService::RemoveSite(const xsync::Context&, const v1::RemoveSiteReq& req) {
  if (auto err = inner_->RemoveSite(req.id()); err) return err;
  return v1::RemoveSiteReply();
}

xerrors::Result<v1::CleanCacheForSiteReply> NodeService::CleanCacheForSite(const xsync::Context&,
                                                                           const v1::CleanCacheForSiteReq& req) {
  // Left without a value on purpose of the switch below: a case that goes on to the purge must set
  // it, and the default case returns.
  atsop::SiteOp op;
  switch (req.method()) {
    case v1::CleanCacheForSiteReq::MethodPath:
      op = atsop::SiteOp::File;
      break;
    case v1::CleanCacheForSiteReq::MethodALL:
      op = atsop::SiteOp::All;
      break;
    default:
      // Protobuf enum fields can hold numbers that have no name, so unknown values end here as
      // well as the unset 0, before the operator is called.
      return global::ErrorWithDescribe(global::RequestBodyInvalid(), "无效的缓存清理方式");
  }
  // The URLs are handed over for both methods, also when the whole site is purged.
  std::vector<std::string> urls(req.urls().begin(), req.urls().end());
  if (auto err = inner_->ats()->ClearCatchForSite(req.id(), op, urls); err) {
    logger_.Error("清理缓存失败", logkit::Error(err));
    return err;
  }
  return v1::CleanCacheForSiteReply();
}

xerrors::Result<v1::SendTlsReply> NodeService::SendTls(const xsync::Context&, const v1::SendTlsReq& req) {
  // The domain names the certificate's files: a name that could not be
  // written is refused here rather than stored and never rendered.
  if (auto err = v1::ValidateCertificateDomain(req.domain()); err) return err;
  if (auto err = inner_->SaveSSLCert(req.domain(), req.cert(), req.key()); err) return err;
  return v1::SendTlsReply();
}

xerrors::Result<v1::CleanCacheForNodeReply> NodeService::CleanCacheForNode(const xsync::Context&,
                                                                           const v1::CleanCacheForNodeReq&) {
  if (auto err = inner_->ats()->ClearCatchForNode(atsop::NodeOp::All); err) return err;
  return v1::CleanCacheForNodeReply();
}

xerrors::Result<v1::UpdateReply> NodeService::Update(const xsync::Context&, const v1::UpdateReq& req) {
  int32_t idle = 0;
  // The flag goes from 0 to 1 in one atomic step, so of two calls arriving together exactly one
  // goes on. The strong form is needed because the weak one may fail although the flag is 0, which
  // would refuse an update with none running.
  if (!updating_.compare_exchange_strong(idle, 1)) {
    return global::AppendMetadata(global::OperationFailed(), "msg", "正在更新，不允许操作");
  }
  // Clears the flag on each return below and when an exception unwinds the call. It must be
  // created only after the claim succeeded: a refused call that created one would clear the flag
  // of the update still running.
  struct Release {
    std::atomic<int32_t>& flag;
    ~Release() { flag.store(0); }
  } release{updating_};

  // The upload is taken after the flag is claimed, so a call refused as busy leaves its upload in
  // the store and can be repeated with the same id.
  auto file = dl_->TakeFile(req.upload_id());
  if (!file) return global::ErrorWithDescribe(global::ResourceNotFound(), "上传资源id失效或者错误");

  std::vector<std::string> env(req.env().begin(), req.env().end());
  // Names only: the values carry tokens and addresses with passwords.
  std::vector<std::string> names;
  // Cuts at the first '=': "A=b=c" is logged as "A". An entry without '=' is kept whole, since
  // find then returns npos.
  for (const auto& e : env) names.push_back(e.substr(0, e.find('=')));
  logger_.Info("更新环境变量", logkit::Strings("env", names));
  auto [output, err] = inner_->Update(env, file->Data, req.require_detail_output());
  if (err) {
    // An unstructured error is first turned into a structured one, with the original kept as its
    // cause, so that the output can be attached as metadata. The caller thus gets the output of a
    // failed update too, even when it is empty.
    xerrors::Error se = err.structured() ? err : xerrors::FromError(err).WithCause(err);
    return global::AppendMetadata(se, "output", output);
  }
  v1::UpdateReply reply;
  reply.set_output(output);
  return reply;
}

xerrors::Result<v1::SuspendResp> NodeService::Suspend(const xsync::Context&, const v1::SuspendReq& req) {
  if (auto err = inner_->Suspend(req.id()); err) return err;
  return v1::SuspendResp();
}

xerrors::Result<v1::RecoverResp> NodeService::Recover(const xsync::Context&, const v1::RecoverReq& req) {
  if (auto err = inner_->Recovery(req.id()); err) return err;
  return v1::RecoverResp();
}

xerrors::Result<v1::SetConnectionConfigReply> NodeService::SetConnectionConfig(
    const xsync::Context&, const v1::SetConnectionConfigReq& req) {
  auto command = mapper::DefaultConverter().SetConnectionConfigFromApi(&req);
  if (auto err = inner_->SetConnectionConfig(command); err) {
    // The failure is logged here as well as returned, so the node's own log shows a refused
    // change.
    logger_.Warn("应用系统配置失败", logkit::Error(err));
    return err;
  }
  return v1::SetConnectionConfigReply();
}

xerrors::Result<v1::DumpSiteResp> NodeService::DumpSite(const xsync::Context&, const v1::DumpSiteReq&) {
  if (auto err = inner_->DumpSite(); err) return err;
  return v1::DumpSiteResp();
}

}  // namespace service
