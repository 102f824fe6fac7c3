#pragma once
// atsop: the proxy operator. It owns the proxy's processes (start, stop,
// keep running, reload or restart on configuration change), its state row in
// the relational database, and the calls into the edge plug-in's local
// control API (cache purges).
//
// THE OPERATOR IS NOT BUILT YET. This header declares what the rest of the
// agent calls, and New() returns a stand-in that neither starts nor watches
// the proxy: StartTs, StopTs and the purges fail with the catalogue error
// ResourceNotFound and the describe text "proxy operator is not built yet".
// As a configuration watcher (the second of the agent) it accepts every
// change, as the operator does. The operator replaces New()'s result; the
// wiring and the callers keep this interface.
//
// Thread safety: every operation may be called from any task.

#include <memory>
#include <string>
#include <vector>

#include "common/logkit/logkit.h"
#include "infrastructure/sql/sqlite/sqlite.h"
#include "internal/atscfggen/atscfggen.h"
#include "internal/conf/conf.h"
#include "internal/sub/sub.h"
#include "pkg/velmarch/service.h"
#include "pkg/xerrors/error.h"

namespace atsop {

// What a site purge removes.
enum class SiteOp : int { File = 1, Dir = 2, Suffix = 3, All = 4 };
// What a node purge removes.
enum class NodeOp : int { Mem = 1, Disk = 2, All = 3 };

class Operator : public velmarch::Service {
 public:
  // Start or stop the proxy as an explicit order (`force`: also when the
  // expected state already says so).
  virtual xerrors::Error StartTs(bool force) = 0;
  virtual xerrors::Error StopTs(bool force) = 0;
  virtual xerrors::Error ClearCatchForSite(const std::string& id, SiteOp op, const std::vector<std::string>& urls) = 0;
  virtual xerrors::Error ClearCatchForNode(NodeOp op) = 0;
};

inline constexpr const char kNotBuilt[] = "proxy operator is not built yet";

// Builds the operator; subscribes it as a watcher on `wrapper`. Cannot fail.
std::shared_ptr<Operator> New(std::shared_ptr<sqlite::Database> db, logkit::Logger logger, sub::CenterSub& bus,
                              std::shared_ptr<atscfggen::CfgGen> gen, std::shared_ptr<conf::Wrapper> wrapper,
                              entity::AtsConfiguration ts_mgr_option);

}  // namespace atsop
