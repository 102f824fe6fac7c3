#pragma once
// report: the uploader. It turns the log gripper's records into node-log
// packs and uploads them to reportOption.uploadHttpUrl, keeping failed packs
// in the LevelDB store for a later resend; a configuration watcher (the
// fourth of the agent).
//
// NOT BUILT YET: nothing is uploaded. New() already applies the uploader's
// configuration rule — a non-empty reportOption.uploadHttpUrl must be a URL,
// else InvalidConfig with the describe text "无效的report配置" — at start-up
// and in Verify. Serve logs once that nothing is uploaded and waits for the
// end of the agent. The uploader replaces New()'s result behind this
// interface.
//
// Thread safety: Verify/Commit from the configuration wrapper, Serve from the
// supervisor.

#include <memory>

#include "common/logkit/logkit.h"
#include "internal/atscfggen/atscfggen.h"
#include "internal/conf/conf.h"
#include "internal/stats/stats.h"
#include "internal/sub/sub.h"
#include "pkg/velmarch/service.h"
#include "pkg/xdb/xleveldb/backend/backend.h"

namespace report {

class Reporter : public velmarch::Service, public conf::Watcher {};

// The configuration rule; no error when the record passes.
xerrors::Error CheckConfig(const conf::Conf& c);

xerrors::Result<std::shared_ptr<Reporter>> New(std::shared_ptr<conf::Wrapper> wrapper,
                                               std::shared_ptr<backend::Backend> db,
                                               std::shared_ptr<stats::FlowStats> flow, logkit::Logger logger,
                                               std::shared_ptr<atscfggen::CfgGen> gen, sub::CenterSub& bus,
                                               std::shared_ptr<stats::ReportCountStats> counts);

}  // namespace report
