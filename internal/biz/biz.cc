#include "internal/biz/biz.h"

#include <sstream>

#include "internal/mapper/converter.h"
#include "internal/update/update.h"
#include "pkg/xsync/waitable.h"

namespace biz {

Nodecase::Nodecase(std::shared_ptr<atsop::Operator> ats, std::shared_ptr<atscfggen::CfgGen> cfgmgr,
                   std::shared_ptr<conf::Wrapper> config_wrapper, logkit::Logger logger)
    : ats_(std::move(ats)),
      cfgmgr_(std::move(cfgmgr)),
      config_wrapper_(std::move(config_wrapper)),
      logger_(logger.With(logkit::String("SERVER", "BIZ_NODE"))) {}

void Nodecase::AwaitGenerator() {
  auto latch = cfgmgr_->GetDone();
  xsync::Select(xsync::SystemClock(), {&latch->Wait()});
}

xerrors::Error Nodecase::SetNode(const atscfggen::model::NodeConfig& node) {
  AwaitGenerator();
  return cfgmgr_->SetNodeConfig(node);
}

xerrors::Error Nodecase::ReplaceSites(const std::vector<corvane::v1::Site>& sites) {
  AwaitGenerator();
  return cfgmgr_->ReplaceSiteConfig(sites);
}

xerrors::Error Nodecase::DumpSite() {
  AwaitGenerator();
  return cfgmgr_->ClearSite();
}

xerrors::Error Nodecase::InsertOrOverSite(const std::string& id, const corvane::v1::Site& site) {
  AwaitGenerator();
  return cfgmgr_->AddOrOverSite(id, site);
}

xerrors::Result<int32_t> Nodecase::UpdateSite(const std::string& id, int32_t version,
                                              const corvane::v1::Site& partial) {
  AwaitGenerator();
  return cfgmgr_->UpdateSite(id, version, partial);
}

xerrors::Error Nodecase::RemoveSite(const std::string& id) {
  AwaitGenerator();
  return cfgmgr_->RemoveSite(id);
}

xerrors::Error Nodecase::SaveSSLCert(const std::string& domain, const std::string& cert, const std::string& key) {
  AwaitGenerator();
  return cfgmgr_->AppendCert(domain, cert, key);
}

xerrors::Error Nodecase::Suspend(const std::string& id) {
  AwaitGenerator();
  return cfgmgr_->SuspendSite(id);
}

xerrors::Error Nodecase::Recovery(const std::string& id) {
  AwaitGenerator();
  return cfgmgr_->RecoverySite(id);
}

xerrors::Error Nodecase::Start() { return ats_->StartTs(true); }

xerrors::Error Nodecase::Stop() { return ats_->StopTs(true); }

xerrors::Error Nodecase::ClearCacheForSite(const std::string& id, atsop::SiteOp op,
                                           const std::vector<std::string>& urls) {
  return ats_->ClearCatchForSite(id, op, urls);
}

xerrors::Error Nodecase::ClearCacheALL() { return ats_->ClearCatchForNode(atsop::NodeOp::All); }

xerrors::Error Nodecase::SetConnectionConfig(const cmd::SetConnectionConfig& command) {
  std::lock_guard l(config_lock_);
  conf::Conf next = config_wrapper_->Load();
  next.http.allowList = {command.MgrIp};
  next.http.accessToken = command.AccessToken;
  next.heartOption.addr = command.HeartAddr;
  next.reportOption.uploadHttpUrl = command.ReportHttpAddr;
  next.reportOption.upSatatUrl = command.ReportUploadNodeStatAddr;
  next.confOption.rabbitMqOption = mapper::DefaultConverter().RabbitMQConfigurationFromSetConnectionConfig(&command);
  next.bbr.addr = command.BbrKoAddr;
  next.bbr.token = command.BbrKoToken;
  return config_wrapper_->Set(std::move(next));
}

std::pair<std::string, xerrors::Error> Nodecase::Update(const std::vector<std::string>& env,
                                                        const std::string& package, bool detail) {
  std::lock_guard l(update_lock_);
  std::istringstream in(package);
  if (detail) {
    std::ostringstream out;
    auto err = update::Update(in, env, {update::WithDetailInfo(true), update::WithOutput(&out)});
    return {out.str(), err};
  }
  return {std::string(), update::Update(in, env)};
}

std::shared_ptr<Nodecase> NewNodecase(std::shared_ptr<atsop::Operator> ats, std::shared_ptr<atscfggen::CfgGen> cfgmgr,
                                      std::shared_ptr<conf::Wrapper> config_wrapper, logkit::Logger logger) {
  return std::make_shared<Nodecase>(std::move(ats), std::move(cfgmgr), std::move(config_wrapper), std::move(logger));
}

}  // namespace biz
