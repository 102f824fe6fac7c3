#pragma once
// atscfggen: the proxy configuration generator. It keeps the node and site
// orders in config.db (through the repository, internal/atscfggen/repo) and
// renders them into the proxy's configuration files and the plug-ins' JSON
// files on its own task.
//
// Orders (SetNodeConfig ... AppendCert) run one store write transaction each
// and wake the render loop; callers wait for GetDone first. Queries run one
// read-only transaction each on a fresh context, take no generator lock and
// see the last committed state.
//
// Thread safety: every operation and query may be called from any task.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/corvane/v1/node.pb.h"
#include "common/logkit/logkit.h"
#include "internal/atscfggen/model/types.pb.h"
#include "internal/atscfggen/repo/repo.h"
#include "internal/conf/conf.h"
#include "internal/sessions/sessions.h"
#include "internal/sub/sub.h"
#include "pkg/velmarch/service.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsignal/done/done.h"

namespace atscfggen {

namespace model = corvane::atscfggen::model::v1;

struct ParentSourceHTTPS {
  bool https = true;
  xerrors::Error err;
};

class CfgGen : public velmarch::Service {
 public:
  // The start-up latch: closed once the stored orders have been replayed.
  virtual std::shared_ptr<done::Done> GetDone() = 0;

  // Node and site orders.
  virtual xerrors::Error SetNodeConfig(const model::NodeConfig& node) = 0;
  virtual xerrors::Error ReplaceSiteConfig(const std::vector<corvane::v1::Site>& sites) = 0;
  virtual xerrors::Error ClearSite() = 0;
  virtual xerrors::Error SuspendSite(const std::string& id) = 0;
  virtual xerrors::Error RecoverySite(const std::string& id) = 0;
  virtual xerrors::Error AddOrOverSite(const std::string& id, const corvane::v1::Site& site) = 0;
  // The site's new version (0 when nothing changed).
  virtual xerrors::Result<int32_t> UpdateSite(const std::string& id, int32_t version,
                                              const corvane::v1::Site& partial) = 0;
  virtual xerrors::Error RemoveSite(const std::string& id) = 0;
  virtual xerrors::Error AppendCert(const std::string& domain, const std::string& cert, const std::string& key) = 0;

  // Queries.
  virtual xerrors::Result<std::string> GetNodeID() = 0;
  // The UserId of the site that serves `host`: the host must be a served
  // name itself, or "@." + host, or "*." + host without its first label.
  virtual xerrors::Result<std::string> GetUserIDByDomain(const std::string& host) = 0;
  // The parent name of the site's remap entry for `host` (or "@." + host).
  virtual xerrors::Result<std::string> GetParentBySubdomain(const std::string& id, const std::string& host) = 0;
  // The parent names of all the site's remap entries, first position kept.
  virtual xerrors::Result<std::vector<std::string>> GetParentsByDomainID(const std::string& id) = 0;
  // Whether any remap entry of the site fetches from its origin over
  // "https". `https` is true whenever `err` is set.
  virtual ParentSourceHTTPS GetParentSourceIsHTTPS(const std::string& id) = 0;
  virtual xerrors::Result<std::vector<model::ListenPort>> GetGlobalListenPort() = 0;
  // The fingerprint (32 lowercase hex digits) of what the configured sed
  // scripts print from the files the proxy cannot reload.
  virtual xerrors::Result<std::string> CalculateUnReloadableMd5() = 0;
  virtual xerrors::Result<std::string> GetRegionIDByDomainID(const std::string& id) = 0;
  // The Id of the site whose domain is `host` or one of its parents (at
  // least two labels are kept).
  virtual xerrors::Result<std::string> GetDomainIDByWildcardDomain(const std::string& host) = 0;
  virtual xerrors::Result<corvane::v1::Site> GetSiteByDomainID(const std::string& id) = 0;
  // The served host names of all sites, site after site by domain.
  virtual xerrors::Result<std::vector<std::string>> GetDomains() = 0;
};

// Builds the generator; subscribes its BBR watcher on `wrapper`. Cannot fail.
std::shared_ptr<CfgGen> New(logkit::Logger logger, std::shared_ptr<sessions::DataCtx> data,
                            std::shared_ptr<repo::ConfigRepo> repo, const entity::ConfigurationOption& conf_option,
                            std::shared_ptr<conf::Wrapper> wrapper, sub::CenterSub& bus);

}  // namespace atscfggen
