#pragma once
// loggrips: the log gripper. It reads the proxy's access-log pipe, the
// real-flow pipe and the security-event pipe, parses their records and hands
// them to the uploader on the event bus.
//
// NOT BUILT YET: no pipe is read. New() already refuses a configuration
// without the three pipe paths, in this order: "没有ats原始日志管道配置路径"
// (the access-log pipe, copied from confOption.logPipePath by the
// configuration defaults), "没有ats真实流量管道配置路径"
// (reportOption.realFlowPath), "没有ats防火墙数据管道配置路径"
// (reportOption.WAFLoggingPath). Serve logs once that no pipe is read and
// waits for the end of the agent. The gripper replaces New()'s result behind
// this interface.
//
// Thread safety: Serve from the supervisor.

#include <memory>

#include "common/logkit/logkit.h"
#include "internal/atscfggen/atscfggen.h"
#include "internal/conf/entity.h"
#include "internal/sub/sub.h"
#include "pkg/velmarch/service.h"

namespace loggrips {

class Gripper : public velmarch::Service {};

xerrors::Result<std::shared_ptr<Gripper>> New(logkit::Logger logger, sub::CenterSub& bus,
                                              const entity::Conf& snapshot, std::shared_ptr<atscfggen::CfgGen> gen);

}  // namespace loggrips
