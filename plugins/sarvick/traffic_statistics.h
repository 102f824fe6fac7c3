#pragma once
// sarvick_plugin's real-flow count: the common count of common/src/traffic
// (packet capture on the interfaces of traffic_statistics.json, one line per
// host and second in the real-flow pipe, the same lines as the edge
// plug-in's) with the default policy: no bandwidth limiting, and the host
// list, interfaces, addresses and ports read once at start. A reload of
// traffic_statistics.json changes nothing here until the proxy restarts.
//
// Lifecycle: the plug-in's start-up builds the count after the first load
// (blocking until a reader opens the pipe) and installs it in
// g_traffic_statistics; the lifecycle shutdown hook takes it out and deletes
// it. Without a traffic statistics file there is no domain to count: no
// count is built and no pipe is opened.
//
// Thread safety: g_traffic_statistics from any thread (session_key.h);
// startTrafficStatistics on the start-up thread.

#include <memory>
#include <string>

#include "common/src/traffic/session_key.h"
#include "common/src/traffic/traffic_capture.h"
#include "plugins/sarvick/global_config.h"

namespace sarvick {

// The plug-in's count, reached by the session registrations.
extern cdn_traffic::RegistrySlot g_traffic_statistics;

// The count's options for `config`'s traffic statistics as they are now;
// the seams (writer, opener, clock) stay at their defaults.
cdn_traffic::TrafficCaptureOptions trafficStatisticsOptions(const GlobalConfig& config, std::string pipe_path);

// Builds the count (a failed start is a fatal log); null with a NOTE when
// the configuration has no domain to count.
std::unique_ptr<cdn_traffic::TrafficCapture> startTrafficStatistics(cdn_traffic::TrafficCaptureOptions options);

}  // namespace sarvick
