#pragma once
// stats: the agent's traffic and pack counters. `FlowStats` counts, per
// minute, the response bytes and records of the access log and the bytes of
// the real-flow pipe; `ReportCountStats` counts the packs the uploader starts
// to send and those that failed. The counters are signed 64-bit values
// changed only atomically, read by the node statistics and the heartbeat.
//
// NOT BUILT YET: the once-a-minute reset of FlowStats with its per-minute log
// (reportOption.pre1minute) and the daily reset of ReportCountStats. Today
// both services only wait for the end of the agent, so the counters keep
// growing; nothing feeds them yet either.
//
// Thread safety: the counters may be used from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "internal/conf/entity.h"
#include "pkg/velmarch/service.h"

namespace stats {

class FlowStats final : public velmarch::Service {
 public:
  explicit FlowStats(std::string per_minute_log) : per_minute_log_(std::move(per_minute_log)) {}
  xerrors::Error Serve(const xsync::Context& ctx) override;
  const std::string& per_minute_log() const { return per_minute_log_; }

  std::atomic<int64_t> PerMinuteResponseLengthForLogFlow{0};
  std::atomic<int64_t> PerMinuteRecvAtsLogCount{0};
  std::atomic<int64_t> PerMinuteResponseLengthForRealFlow{0};

 private:
  std::string per_minute_log_;
};

std::shared_ptr<FlowStats> NewFlowStats(const entity::ReportConfiguration& report);

class ReportCountStats final : public velmarch::Service {
 public:
  xerrors::Error Serve(const xsync::Context& ctx) override;

  std::atomic<int64_t> ExpectSendCount{0};
  std::atomic<int64_t> SendFailedCount{0};
};

}  // namespace stats
