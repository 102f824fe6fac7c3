/*
 * Keeps traffic counters and turns them into per-second and per-minute figures. Access records and
 * real traffic add to atomic totals, while two supervised services driven by cron ticks read them:
 * one derives the last second's traffic, the other writes a line to a rotating log and starts the
 * minute's counters again from zero. A separate service resets the report counters daily.
 */
#include "internal/stats/stats.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/stdlog/stdlog.h"

namespace stats {

namespace {

// Used when the configured path is empty.
constexpr char kDefaultPerMinuteFile[] = "/opt/ats/var/log/node/per1m.log";
constexpr int64_t kFileBytes = 10LL * 1024 * 1024;
constexpr int kFileDays = 30;

// Waits for each tick of `expr` until `ctx` ends and runs `step`.
xerrors::Error EveryTick(cron::Hub& hub, const xsync::Context& ctx, std::string_view expr,
                         const std::function<void()>& step) {
  // Subscribed once, before the loop. Wait gives false when the context ends, and that end is
  // reported as success, not as an error.
  auto ticks = hub.Notify(expr);
  while (ticks->Wait(ctx)) step();
  ticks->Close();
  return {};
}

// total - old into last, total into old.
void StepOne(const std::atomic<int64_t>& total, std::atomic<int64_t>& old, std::atomic<int64_t>& last) {
  // The total is read once and used for both results, so bytes added meanwhile fall into the next
  // step. With total 150 and old 100, last becomes 50 and old 150. Only one task may step a given
  // counter, since the three accesses are not one atomic operation.
  int64_t now = total.load();
  last.store(now - old.load());
  old.store(now);
}

}  // namespace

FlowStats::FlowStats(std::string per_minute_log, cron::Hub& hub)
    : per_minute_log_(per_minute_log.empty() ? kDefaultPerMinuteFile : std::move(per_minute_log)), hub_(hub) {
  velmarch::Spec spec;
  spec.failureBackoff = std::chrono::microseconds(500);
  supervisor_ = velmarch::Supervisor::New("flow stats server", spec);
  // The services hold a plain `this`, so the object must outlive Serve.
  supervisor_->Add(velmarch::AsService([this](const xsync::Context& ctx) { return Per1Second(ctx); }, "per1Second"));
  supervisor_->Add(
      velmarch::AsService([this](const xsync::Context& ctx) { return UpdatePreMinute(ctx); }, "updatePreMinute"));
}

xerrors::Error FlowStats::Serve(const xsync::Context& ctx) { return supervisor_->Serve(ctx); }

void FlowStats::CountAccessRecord(int64_t client_request, int64_t response_client, int64_t origin_request,
                                  int64_t response_origin) {
  // Directions are seen from the node: answers to clients and requests to the origin are uploads,
  // client requests and origin answers are downloads.
  ServUploadBytes += response_client;
  ServDownloadBytes += client_request;
  OriginUploadBytes += origin_request;
  OriginDownloadBytes += response_origin;
  Every10mClientResponseLength += response_client;
  PerMinuteResponseLengthForLogFlow += response_client;
  ++PerMinuteRecvAtsLogCount;
}

void FlowStats::CountRealFlow(int64_t upload_bytes) { PerMinuteResponseLengthForRealFlow += upload_bytes; }

void FlowStats::StepSecond() {
  StepOne(ServUploadBytes, OldServUploadBytes, LastSecondServUploadBytes);
  StepOne(ServDownloadBytes, OldServDownloadBytes, LastSecondServDownloadBytes);
  StepOne(OriginUploadBytes, OldOriginUploadBytes, LastSecondOriginUploadBytes);
  StepOne(OriginDownloadBytes, OldOriginDownloadBytes, LastSecondOriginDownloadBytes);
}

std::string FlowStats::StepMinute() {
  // exchange reads and clears in one step, so no addition is lost between the two. The three
  // counters are taken one after another, so a record arriving meanwhile may be split between two
  // minutes.
  int64_t log_flow = PerMinuteResponseLengthForLogFlow.exchange(0);
  int64_t real_flow = PerMinuteResponseLengthForRealFlow.exchange(0);
  int64_t count = PerMinuteRecvAtsLogCount.exchange(0);
  return fmt::format("ats 日志统计 {} 真实流量统计 {} ats 日志条数 {}\n", log_flow, real_flow, count);
}

void FlowStats::WriteMinuteLine(xsync::Clock& clock, const std::string& text) {
  xerrors::Error err;
  // The file is opened at the first line, not in the constructor. If that fails, the error goes to
  // the standard log and the next minute tries again.
  if (!per1_minute_file_) {
    auto opened = logkit::RotatingWriter::Open({.path = per_minute_log_,
                                                .max_bytes = kFileBytes,
                                                .max_age_days = kFileDays,
                                                .compress = false,
                                                .clock = &clock});
    if (opened.ok()) {
      per1_minute_file_ = std::move(*opened);
    } else {
      err = opened.error();
    }
  }
  if (per1_minute_file_) err = per1_minute_file_->Write("per1m" + stdlog::Line(clock.WallNow(), text));
  if (err) stdlog::WriteAt(clock.WallNow(), "per1m: " + err.ToString());
}

xerrors::Error FlowStats::Per1Second(const xsync::Context& ctx) {
  return EveryTick(hub_, ctx, "@every 1s", [this] { StepSecond(); });
}

xerrors::Error FlowStats::UpdatePreMinute(const xsync::Context& ctx) {
  // `ctx` may be captured by reference because EveryTick returns only after its last step.
  return EveryTick(hub_, ctx, "@every 1m", [this, &ctx] { WriteMinuteLine(ctx.clock(), StepMinute()); });
}

std::shared_ptr<FlowStats> NewFlowStats(const entity::ReportConfiguration& report, cron::Hub& hub) {
  auto flow = std::make_shared<FlowStats>(report.pre1minute, hub);
  logkit::L().Info("FlowStats New Finished");
  return flow;
}

std::shared_ptr<FlowStats> NewFlowStats(const entity::ReportConfiguration& report) {
  return NewFlowStats(report, cron::GlobalHub());
}

xerrors::Error ReportCountStats::Serve(const xsync::Context& ctx) {
  // Second, minute and hour are all zero, so this fires once a day at midnight.
  return EveryTick(hub_, ctx, "0 0 0 * * ?", [this] {
    ExpectSendCount.store(0);
    SendFailedCount.store(0);
  });
}

}  // namespace stats
