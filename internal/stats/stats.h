#pragma once
// stats: the agent's traffic and pack counters.
//
// `FlowStats` adds up the traffic of the access-log records (bytes served to
// clients and exchanged with origins), keeps the last second's growth of each
// total and per-minute counters, and writes the per-minute counters to the
// file reportOption.pre1minute (default "/opt/ats/var/log/node/per1m.log",
// 10 MB per file, rotated files removed after 30 days) as
//   "per1m2006/01/02 15:04:05 ats 日志统计 N 真实流量统计 N ats 日志条数 N"
// It is a supervisor ("flow stats server") of two services on the cron hub:
// "per1Second" (@every 1s) and "updatePreMinute" (@every 1m).
//
// `ReportCountStats` counts the log packs numbered for sending and those
// stored for a later resend since midnight; its service clears both every day
// at 00:00:00 local time.
//
// The uploader feeds the counters (CountAccessRecord, CountRealFlow, the
// report counts); the node statistics and the heartbeat read them. A cron
// firing that finds its step busy is lost; the next one catches up, as every
// step works on totals.
//
// Thread safety: the counters and the Count* members may be used from any
// thread; Serve from the supervisor.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "common/logkit/logkit.h"
#include "common/logkit/rotating_writer.h"
#include "infrastructure/cron/cron.h"
#include "internal/conf/entity.h"
#include "pkg/velmarch/supervisor.h"

namespace stats {

class FlowStats final : public velmarch::Service, public velmarch::HasSupervisor {
 public:
  FlowStats(std::string per_minute_log, cron::Hub& hub);

  xerrors::Error Serve(const xsync::Context& ctx) override;
  std::shared_ptr<velmarch::Supervisor> GetSupervisor() override { return supervisor_; }
  const std::string& per_minute_log() const { return per_minute_log_; }

  // Adds one access record's lengths to the totals and the minute.
  void CountAccessRecord(int64_t client_request, int64_t response_client, int64_t origin_request,
                         int64_t response_origin);
  // Adds the bytes of one real-flow record to the minute.
  void CountRealFlow(int64_t upload_bytes);

  // One per-second step: each last-second value becomes its total's growth
  // since the previous step.
  void StepSecond();
  // One minute step: takes and zeroes the three per-minute counters and
  // returns the line written for them (without the "per1m" prefix and time).
  std::string StepMinute();

  std::atomic<int64_t> ServUploadBytes{0};
  std::atomic<int64_t> ServDownloadBytes{0};
  std::atomic<int64_t> OriginUploadBytes{0};
  std::atomic<int64_t> OriginDownloadBytes{0};
  std::atomic<int64_t> OldServUploadBytes{0};
  std::atomic<int64_t> OldServDownloadBytes{0};
  std::atomic<int64_t> OldOriginUploadBytes{0};
  std::atomic<int64_t> OldOriginDownloadBytes{0};
  std::atomic<int64_t> LastSecondServUploadBytes{0};
  std::atomic<int64_t> LastSecondServDownloadBytes{0};
  std::atomic<int64_t> LastSecondOriginUploadBytes{0};
  std::atomic<int64_t> LastSecondOriginDownloadBytes{0};
  std::atomic<int64_t> UnknownSiteUploadBytes{0};
  std::atomic<int64_t> Every10mClientResponseLength{0};
  std::atomic<int64_t> PerMinuteResponseLengthForLogFlow{0};
  std::atomic<int64_t> PerMinuteResponseLengthForRealFlow{0};
  std::atomic<int64_t> PerMinuteRecvAtsLogCount{0};

 private:
  xerrors::Error Per1Second(const xsync::Context& ctx);
  xerrors::Error UpdatePreMinute(const xsync::Context& ctx);
  void WriteMinuteLine(xsync::Clock& clock, const std::string& text);

  std::string per_minute_log_;
  cron::Hub& hub_;
  std::unique_ptr<logkit::RotatingWriter> per1_minute_file_;  // opened at the first line
  std::shared_ptr<velmarch::Supervisor> supervisor_;
};

// The agent's FlowStats on the process-wide cron hub; `hub` for tests.
std::shared_ptr<FlowStats> NewFlowStats(const entity::ReportConfiguration& report);
std::shared_ptr<FlowStats> NewFlowStats(const entity::ReportConfiguration& report, cron::Hub& hub);

class ReportCountStats final : public velmarch::Service {
 public:
  // On the process-wide cron hub unless given one.
  explicit ReportCountStats(cron::Hub* hub = nullptr) : hub_(hub != nullptr ? *hub : cron::GlobalHub()) {}
  xerrors::Error Serve(const xsync::Context& ctx) override;

  std::atomic<int64_t> ExpectSendCount{0};
  std::atomic<int64_t> SendFailedCount{0};

 private:
  cron::Hub& hub_;
};

}  // namespace stats
