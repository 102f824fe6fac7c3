#pragma once
// biz: the business layer of the node's orders (`Nodecase`), shared by the
// HTTP control API and the RabbitMQ instructions through the service layer.
//
// Every configuration use case first waits, without a time limit, until the
// generator has finished its start-up (its latch), then makes its one
// generator call, so orders that arrive while the generator still loads its
// stored state queue behind it instead of failing. The connection use case
// rewrites twelve keys of the node's configuration file through the
// configuration wrapper (all of its watchers verify the change first). The
// update use case runs an update package, one at a time.
//
// Thread safety: every use case may be called from any task; connection
// changes and updates are serialised by their own locks.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/corvane/v1/node.pb.h"
#include "common/logkit/logkit.h"
#include "internal/atscfggen/atscfggen.h"
#include "internal/atsop/atsop.h"
#include "internal/conf/conf.h"
#include "internal/mapper/set_connection_config.h"
#include "pkg/xerrors/error.h"

namespace biz {

class Nodecase {
 public:
  Nodecase(std::shared_ptr<atsop::Operator> ats, std::shared_ptr<atscfggen::CfgGen> cfgmgr,
           std::shared_ptr<conf::Wrapper> config_wrapper, logkit::Logger logger);

  // The operator, which the service layer calls directly for start, stop and
  // purges.
  const std::shared_ptr<atsop::Operator>& ats() const { return ats_; }

  xerrors::Error SetNode(const atscfggen::model::NodeConfig& node);
  xerrors::Error ReplaceSites(const std::vector<corvane::v1::Site>& sites);
  xerrors::Error DumpSite();
  xerrors::Error InsertOrOverSite(const std::string& id, const corvane::v1::Site& site);
  xerrors::Result<int32_t> UpdateSite(const std::string& id, int32_t version, const corvane::v1::Site& partial);
  xerrors::Error RemoveSite(const std::string& id);
  xerrors::Error SaveSSLCert(const std::string& domain, const std::string& cert, const std::string& key);
  xerrors::Error Suspend(const std::string& id);
  xerrors::Error Recovery(const std::string& id);

  xerrors::Error Start();
  xerrors::Error Stop();
  xerrors::Error ClearCacheForSite(const std::string& id, atsop::SiteOp op, const std::vector<std::string>& urls);
  xerrors::Error ClearCacheALL();

  // Overwrites http.allowList (one entry, MgrIp), http.accessToken,
  // heartOption.addr, reportOption.uploadHttpUrl and .upSatatUrl, the whole
  // confOption.rabbitMqOption table, bbr.addr and bbr.token, empty values
  // included, and applies the record with Set.
  xerrors::Error SetConnectionConfig(const cmd::SetConnectionConfig& command);

  // Runs the package; with `detail` the script runs traced and its output is
  // returned, otherwise the output is empty.
  std::pair<std::string, xerrors::Error> Update(const std::vector<std::string>& env, const std::string& package,
                                                bool detail);

 private:
  // Blocks until the generator's start-up latch is closed.
  void AwaitGenerator();

  std::shared_ptr<atsop::Operator> ats_;
  std::shared_ptr<atscfggen::CfgGen> cfgmgr_;
  std::mutex update_lock_;
  std::mutex config_lock_;
  std::shared_ptr<conf::Wrapper> config_wrapper_;
  logkit::Logger logger_;
};

std::shared_ptr<Nodecase> NewNodecase(std::shared_ptr<atsop::Operator> ats, std::shared_ptr<atscfggen::CfgGen> cfgmgr,
                                      std::shared_ptr<conf::Wrapper> config_wrapper, logkit::Logger logger);

}  // namespace biz
