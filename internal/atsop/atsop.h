#pragma once
// atsop: the proxy operator, the only component that drives the proxy's
// processes. It owns the expected state (row 1 of the table "stats"), starts
// and stops the proxy through its launch script, watches it (monitor/) and
// keeps it in the expected state, reloads or restarts it when the generator
// has written files ("config-flush"), switches BBR ("notify-bbr"), purges the
// cache and asks the edge plug-in to reload its IP database, all through the
// one local control client (localctl.h).
//
// What it needs of the generator (the domain list, the fingerprint of the
// configuration the proxy reads only at start, the site queries of a purge)
// comes through GeneratorQueries, which New answers from the generator.
//
// Thread safety: every operation may be called from any task.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/logkit/logkit.h"
#include "infrastructure/sql/sqlite/sqlite.h"
#include "internal/atscfggen/atscfggen.h"
#include "internal/atsop/model/model.h"
#include "internal/conf/conf.h"
#include "internal/sub/sub.h"
#include "pkg/velmarch/service.h"
#include "pkg/xerrors/error.h"

namespace atsop {

// What a site purge removes; what a node purge removes.
using SiteOp = model::SiteOp;
using NodeOp = model::NodeOp;

// "File", ... or "SiteOp(7)"; "Mem", ... or "NodeOp(7)".
std::string SiteOpName(SiteOp op);
std::string NodeOpName(NodeOp op);

class Operator : public velmarch::Service {
 public:
  // Start or stop the proxy as an explicit order (`force`: also when the
  // expected state already says so).
  virtual xerrors::Error StartTs(bool force) = 0;
  virtual xerrors::Error StopTs(bool force) = 0;
  virtual xerrors::Error ClearCatchForSite(const std::string& id, SiteOp op, const std::vector<std::string>& urls) = 0;
  virtual xerrors::Error ClearCatchForNode(NodeOp op) = 0;
  // What the node status reports: whether the proxy runs, and its version.
  virtual bool AtsIsRunning() const = 0;
  virtual xerrors::Result<std::string> GetAtsVersion() = 0;
};

// Cache levels of a site's cache configuration.
inline constexpr int32_t kCacheLevelUnset = 0;
inline constexpr int32_t kCacheLevelNoQuery = 1;
inline constexpr int32_t kCacheLevelIgnoreQuery = 2;
inline constexpr int32_t kCacheLevelStandard = 3;

// The generator's answers the operator uses. The generator implements it.
class GeneratorQueries {
 public:
  virtual ~GeneratorQueries() = default;
  virtual xerrors::Result<std::vector<std::string>> GetDomains() = 0;
  // 32 lowercase hexadecimal digits over the configuration the proxy reads
  // only at start.
  virtual xerrors::Result<std::string> CalculateUnReloadableMd5() = 0;
  virtual xerrors::Result<bool> GetParentSourceIsHTTPS(const std::string& site_id) = 0;
  // The site's cache level (kCacheLevel*); ResourceNotFound without the site.
  virtual xerrors::Result<int32_t> GetSiteCacheLevel(const std::string& site_id) = 0;
  // Distinct parent names in the order of the site's remap entries.
  virtual xerrors::Result<std::vector<std::string>> GetParentsByDomainID(const std::string& site_id) = 0;
  virtual xerrors::Result<std::string> GetParentBySubdomain(const std::string& site_id, const std::string& host) = 0;
};

// Builds the operator; subscribes it as a watcher on `wrapper`. Cannot fail
// (a table that cannot be created, or a missing generator, stops the
// program).
std::shared_ptr<Operator> New(std::shared_ptr<sqlite::Database> db, logkit::Logger logger, sub::CenterSub& bus,
                              std::shared_ptr<atscfggen::CfgGen> gen, std::shared_ptr<conf::Wrapper> wrapper,
                              entity::AtsConfiguration ts_mgr_option);

}  // namespace atsop
