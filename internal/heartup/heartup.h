#pragma once
// heartup: the heartbeat. It posts the node status (NodeInfo) every second to
// reportOption.upSatatUrl once the generator has stored the node, and the
// heartbeat (NodeHeartUp) every heartOption.internal seconds to
// heartOption.addr; a configuration watcher (the third of the agent).
//
// NOT BUILT YET: nothing is sent. New() already applies the configuration
// rule of the heartbeat — heartOption.addr and reportOption.upSatatUrl are
// both http(s) URLs or both empty, else "invalid url format" — at start-up
// and in Verify, so a configuration the heartbeat would refuse is refused
// now. Serve logs once that no heartbeat is sent and waits for the end of
// the agent. The heartbeat replaces New()'s result behind this interface.
//
// Thread safety: Verify/Commit from the configuration wrapper, Serve from the
// supervisor.

#include <memory>

#include "common/logkit/logkit.h"
#include "internal/atscfggen/atscfggen.h"
#include "internal/atsop/atsop.h"
#include "internal/conf/conf.h"
#include "internal/stats/stats.h"
#include "internal/sub/sub.h"
#include "pkg/velmarch/service.h"

namespace heartup {

class HeartUp : public velmarch::Service, public conf::Watcher {};

// The address rule; no error when the record passes.
xerrors::Error CheckAddresses(const conf::Conf& c);

xerrors::Result<std::shared_ptr<HeartUp>> New(std::shared_ptr<conf::Wrapper> wrapper, logkit::Logger logger,
                                              std::shared_ptr<atsop::Operator> op,
                                              std::shared_ptr<stats::FlowStats> flow,
                                              std::shared_ptr<stats::ReportCountStats> counts, sub::CenterSub& bus,
                                              std::shared_ptr<atscfggen::CfgGen> gen);

}  // namespace heartup
