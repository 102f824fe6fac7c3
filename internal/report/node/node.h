#pragma once
// node: the node statistics. Receive reads the proxy's figures from the edge
// plug-in's local statistics call and completes them with the host's CPU and
// memory use; as a side effect it keeps two process-wide values that the node
// status and the proxy operator read: the proxy's cache use and its version
// text.
//
// Thread safety: Receive runs on one task (the uploader's statistics task);
// the process-wide values and HostMetrics may be read from any thread.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/nodelog/v1/logger.pb.h"
#include "common/logkit/logkit.h"

namespace node {

// The host metrics the node statistics and the node status read.
class HostMetrics {
 public:
  virtual ~HostMetrics() = default;
  virtual int32_t CpuUsage() const = 0;  // hundredths of a percent
  virtual double MemoryPercent() const = 0;  // percent
  virtual int64_t UploadSpeed() const = 0;  // bytes in the last second
  virtual int64_t DownloadSpeed() const = 0;
};

// The process's samplers (sysInfo); the samplers must have been started.
std::shared_ptr<HostMetrics> SystemHostMetrics(logkit::Logger logger);

// Per request, no retries.
inline constexpr int kStatsTimeoutMs = 500;
// The plug-in answers its local calls only to a peer at 127.0.0.1, and
// "localhost" may resolve to ::1: the call goes to the IPv4 loopback address
// and names "localhost" in its Host header.
inline constexpr const char kDefaultStatsUrl[] = "http://127.0.0.1/_get_proxy_stats";
inline constexpr const char kStatsHost[] = "localhost";

// The value at `path` read as a number: numbers unchanged, a string holding a
// number parsed, true as 1, anything else 0.
double JsonGetFloat64(const nlohmann::json& doc, const std::string& path);
// JsonGetFloat64 rounded half away from zero.
int64_t JsonGetInt64WithRound(const nlohmann::json& doc, const std::string& path);

// One statistics call to `address` (Host: kStatsHost); never fails. CPU and memory are filled
// from `host` whether or not the call succeeds.
nodelog::v1::nodeInnerLog Receive(const std::string& address, const HostMetrics& host, const logkit::Logger& logger);

// The proxy's cache use (hundredths of a percent) and version text, as the
// last successful call left them; 0 and empty at start.
int32_t CacheUsed();
std::string AtsVersion();

}  // namespace node
