#pragma once
// atscfggen: the proxy configuration generator. It keeps the node and site
// orders in config.db (through the repository, internal/atscfggen/repo) and
// renders them into the proxy's configuration files and the plug-ins' JSON
// files on its own task.
//
// THE GENERATOR IS NOT BUILT YET. This header declares what the rest of the
// agent calls, and New() returns a stand-in that stores nothing and renders
// nothing: every order fails with the catalogue error ResourceNotFound and
// the describe text "configuration generator is not built yet"; its start-up
// latch is closed at once (there is no stored state to load), so callers that
// wait for it never hang. Its configuration watcher (the first one of the
// agent) already applies the one check the BBR part makes: `bbr.addr` must be
// empty or a URL ("invalid url get bbr ko model"). The generator replaces
// New()'s result; the wiring and the callers keep this interface.
//
// Thread safety: every operation may be called from any task.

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
};

// The describe text of every answer of the stand-in.
inline constexpr const char kNotBuilt[] = "configuration generator is not built yet";

// Builds the generator; subscribes its BBR watcher on `wrapper`. Cannot fail.
std::shared_ptr<CfgGen> New(logkit::Logger logger, std::shared_ptr<sessions::DataCtx> data,
                            std::shared_ptr<repo::ConfigRepo> repo, const entity::ConfigurationOption& conf_option,
                            std::shared_ptr<conf::Wrapper> wrapper, sub::CenterSub& bus);

}  // namespace atscfggen
