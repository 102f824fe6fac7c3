/*
 * Keeps running byte totals and appends them to a rotating file as one dated line per interval.
 * Run owns the schedule, Append opens and writes the file, and Line with LongTimeText builds the
 * text. Other threads may add to the atomic totals meanwhile, while the file handle stays with the
 * task in Run.
 */
#include "internal/loggrips/bytecount.h"

#include <time.h>

#include <fmt/format.h>

#include "pkg/stdlog/stdlog.h"
#include "pkg/xsync/waitable.h"

namespace loggrips {

namespace {

constexpr int64_t kFileBytes = 10LL * 1024 * 1024;
constexpr int kFileDays = 30;

// Where the monotonic readings count from: the start of the process.
const xsync::TimePoint kProcessStart = std::chrono::steady_clock::now();

}  // namespace

std::string LongTimeText(xsync::WallTime wall, std::chrono::nanoseconds monotonic) {
  auto since = wall.time_since_epoch();
  // Rounds down rather than toward zero, so the rest is not negative before the epoch: half a
  // second before it gives second -1 and 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  time_t t = static_cast<time_t>(secs.count());
  struct tm local {};
  localtime_r(&t, &local);
  char date[64];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::string out(date);
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  char zone[64];
  strftime(zone, sizeof zone, " %z %Z", &local);
  out += zone;
  int64_t mono = monotonic.count();
  // Negating after the cast to unsigned keeps the smallest int64_t from overflowing. A reading of
  // -1500000000 prints as m=-1.500000000.
  uint64_t magnitude = mono < 0 ? 0 - static_cast<uint64_t>(mono) : static_cast<uint64_t>(mono);
  out += fmt::format(" m={}{}.{:09d}", mono < 0 ? '-' : '+', magnitude / 1000000000u, magnitude % 1000000000u);
  return out;
}

ByteCounts::ByteCounts(std::string path, logkit::Logger logger) : path_(std::move(path)), logger_(std::move(logger)) {}

// The totals are loaded one after another, so additions made meanwhile may show in one number and
// not in another.
std::string ByteCounts::Line(xsync::WallTime wall, std::chrono::nanoseconds monotonic) const {
  return fmt::format("{} 客户端请求数据长度: {} 响应给客户端数据长度: {} 回源请求长度: {} 回源响应长度: {} 计费流量 {}\n",
                     LongTimeText(wall, monotonic), ClientRequestLength.load(), ResponseClientLength.load(),
                     OriginRequestLength.load(), ResponseOriginLength.load(), RealFlowLength.load());
}

void ByteCounts::Append(const xsync::Context& ctx) {
  xsync::Clock& clock = ctx.clock();
  xerrors::Error err;
  // A failed open leaves file_ null, so the next call tries again.
  if (!file_) {
    auto opened = logkit::RotatingWriter::Open(
        {.path = path_, .max_bytes = kFileBytes, .max_age_days = kFileDays, .compress = false, .clock = &clock});
    if (opened.ok()) {
      file_ = std::move(*opened);
    } else {
      err = opened.error();
    }
  }
  if (file_) err = file_->Write(Line(clock.WallNow(), std::chrono::steady_clock::now() - kProcessStart));
  if (err) stdlog::WriteAt(clock.WallNow(), "写入流量统计状态失败: " + err.ToString());
}

void ByteCounts::Run(const xsync::Context& ctx, xsync::Duration interval) {
  logger_.Info("启动LoggripsStats");
  xsync::Clock& clock = ctx.clock();
  auto next = clock.Now() + interval;
  while (xsync::Select(clock, {&ctx.Done()}, next) != 0) {
    Append(ctx);
    next += interval;
    // Skips ticks missed during a slow write: with a 60 s interval, a line due at 60 s and
    // finished at 130 s moves the next one to 190 s, not 120 s.
    if (auto now = clock.Now(); next <= now) next = now + interval;
  }
}

}  // namespace loggrips
