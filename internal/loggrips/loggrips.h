#pragma once
// loggrips: the log gripper, the agent's intake of the proxy's log streams.
// It reads three named pipes line by line — the access log (`report.pipe`),
// the real-flow pipe of the edge plug-in and the security-event pipe of the
// security plug-ins — parses each line (parse.h) and publishes the records
// on the event bus for the uploader:
//   "logging-raw"      std::vector<nodelog::v1::rawAtsLog>, 1 to 2000 records
//   "logging-realflow" nodelog::v1::siteRealFlowInfo, one record
//   "logging-waf"      std::vector<nodelog::v1::WafLog>, 1 to 2000 records
// Batches leave when full, every 5 s when not empty, and when reading stops.
//
// Reading starts when the service starts and then follows the proxy's
// expected state on "ats-running-expect-state" (int: 1 read, 2 stop; other
// values change nothing). "global-domains-modified"
// (std::vector<std::string>) replaces the known domain list that the test
// event generator draws from.
//
// Switches: "corvane-qx-disable-grips-log" (read at each start of reading)
// keeps the pipes open but discards their lines, so writers that block on
// their open or on a full pipe are never held up;
// "corvane_qx_enable_test_random_waf_logging" (read at each start) publishes
// random test events in place of the event pipe's lines (the pipe is still
// drained). "corvane_qx_disable_log_stats" and "corvane_qx_log_stats_path"
// (read by New) switch off or move the byte-count file
// (default "/opt/ats/var/log/node/log_count.log").
//
// New() refuses a configuration without the three pipe paths, in this order:
// "没有ats原始日志管道配置路径" (tsMgrOption.AtsAccessLogNamedPipe),
// "没有ats真实流量管道配置路径" (reportOption.realFlowPath),
// "没有ats防火墙数据管道配置路径" (reportOption.WAFLoggingPath).
//
// Thread safety: Serve from the supervisor; the bus calls the subscriptions
// from its own tasks.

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
