/*
 * Start-up takes two steps, options first and the count second, which leaves a caller room to
 * replace option fields in between, as the tests do with their fakes.
 */
#include "plugins/sarvick/traffic_statistics.h"

#include "common/src/plugin_log.h"
#include "plugins/sarvick/host_files.h"

namespace sarvick {

cdn_traffic::RegistrySlot g_traffic_statistics;

cdn_traffic::TrafficCaptureOptions trafficStatisticsOptions(const GlobalConfig& config, std::string pipe_path) {
  cdn_traffic::TrafficCaptureOptions options;
  options.tag = kTag;
  options.settings = cdn_traffic::captureSettingsOf(config.getTrafficStatisticsConfig());
  options.pipe_path = std::move(pipe_path);
  return options;
}

std::unique_ptr<cdn_traffic::TrafficCapture> startTrafficStatistics(cdn_traffic::TrafficCaptureOptions options) {
  // This comes before the capture is constructed, so an empty domain list causes no wait for a
  // pipe reader.
  if (options.settings.domains.empty()) {
    CDN_LOG(kNote, kTag, "没有流量统计配置文件，不统计真实流量");
    return nullptr;
  }
  return std::make_unique<cdn_traffic::TrafficCapture>(std::move(options));
}

}  // namespace sarvick
