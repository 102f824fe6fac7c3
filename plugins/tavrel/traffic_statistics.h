#pragma once
// TrafficStatistics: tavrel_plugin's real-flow count, the common count of
// common/src/traffic (packet capture, sessions, per-second lines in the
// real-flow pipe) with this plug-in's policy on top:
// - the settings come from the configuration holder, read under
//   g_config_rw_mutex held shared;
// - it owns the traffic-control roots of the interfaces and fills the
//   holder's bandwidth slot (bandwidth_limit.h);
// - a reload that changes the domains is picked up by the subtotal thread
//   (compared under the shared lock, so an unchanged list never waits for a
//   writer).
//
// Capture filters, devices and tc roots are made once, at start: an
// interface, address or listen port added later is captured only after the
// proxy restarts.
//
// Lifecycle: built by the plug-in's start-up after the first configuration
// load (blocks until the agent opens the pipe for reading), stored in
// g_traffic_statistics, destroyed by the shutdown hook; the destructor stops
// and joins every thread before anything is freed.
//
// Thread safety: registerClientRequest from any thread; everything else on
// the thread that built the object.

#include <memory>
#include <string>
#include <vector>

#include "common/src/clock.h"
#include "common/src/traffic/traffic_capture.h"
#include "plugins/tavrel/bandwidth_limit.h"
#include "plugins/tavrel/command_runner.h"
#include "plugins/tavrel/config/global_config.h"
#include "plugins/tavrel/session_registry.h"
#include "plugins/tavrel/tavrel_log.h"

namespace tavrel {

using cdn_traffic::CaptureOpener;
using cdn_traffic::kMinCapturedLength;
using cdn_traffic::LineWriter;
using cdn_traffic::OutgoingPacket;
using cdn_traffic::PacketCapture;
using cdn_traffic::readOutgoingPacket;
using cdn_traffic::SessionTable;
using cdn_traffic::SubtotalEntry;
using cdn_traffic::SubtotalQueue;
using cdn_traffic::TcpSession;

// The common parts, logging under this plug-in's tag.
inline std::string captureFilter(const std::string& nic, const TrafficStatisticsConfig& config) {
  return cdn_traffic::captureFilter(nic, cdn_traffic::captureSettingsOf(config));
}
inline void pushTrafficMsg(std::vector<uint64_t>& counters, uint64_t second, LineWriter& writer,
                           const std::vector<std::string>& host_list) {
  cdn_traffic::pushTrafficMsg(counters, second, writer, host_list, kTavrelTag);
}
class SecondTally : public cdn_traffic::SecondTally {
 public:
  SecondTally() : cdn_traffic::SecondTally(kTavrelTag) {}
};

struct TrafficStatisticsOptions {
  GlobalConfig* config = nullptr;            // default: ConfigManager::getInstance()
  std::string pipe_path;                     // the real-flow pipe
  LineWriter* writer = nullptr;              // instead of the pipe (tests)
  CaptureOpener* opener = nullptr;           // default: libpcap
  CommandRunner* runner = nullptr;           // default: ProcessRunner (tc)
  const cdn_common::Clock* clock = nullptr;  // default: the system clock
  size_t queue_capacity = 1 << 18;
};

// What tavrel_plugin adds to the common count: tc roots and the holder's
// bandwidth slot, and the domain list followed across reloads.
class EdgeCapturePolicy : public cdn_traffic::CapturePolicy {
 public:
  EdgeCapturePolicy(GlobalConfig& config, CommandRunner& runner) : config_(config), runner_(runner) {}
  bool start(const cdn_traffic::CaptureSettings& settings, std::string& failure) override;
  void stop() override;
  bool domainsChanged(const std::vector<std::string>& host_list, std::vector<std::string>& domains) override;

 private:
  GlobalConfig& config_;
  CommandRunner& runner_;
  std::vector<std::string> nics_;  // the interfaces with a tc root
  std::unique_ptr<BandwidthLimiter> limiter_;
};

class TrafficStatistics : public ClientSessionRegistry {
 public:
  // Starts the count; a failure is a fatal log (the proxy stops).
  explicit TrafficStatistics(TrafficStatisticsOptions options);
  ~TrafficStatistics() override = default;
  TrafficStatistics(const TrafficStatistics&) = delete;
  TrafficStatistics& operator=(const TrafficStatistics&) = delete;

  // True when the start finished without a failure.
  bool initialized() const { return capture_->initialized(); }

  void registerClientRequest(const TcpSessionKey key, std::string_view host, bool insert) override {
    capture_->registerClientRequest(key, host, insert);
  }

  // The capture callback; `user` is the TrafficStatistics.
  static void getPacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes);

  // For tests and benchmarks.
  const SessionTable& sessions() const { return capture_->sessions(); }
  std::vector<std::string> hostList() const { return capture_->hostList(); }
  size_t capturingDevices() const { return capture_->capturingDevices(); }

 private:
  GlobalConfig& config_;
  std::unique_ptr<CommandRunner> own_runner_;
  EdgeCapturePolicy policy_;
  std::unique_ptr<cdn_traffic::TrafficCapture> capture_;  // last: stopped before the policy goes
};

}  // namespace tavrel
