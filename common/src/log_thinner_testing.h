#pragma once
// Thinned log lines (CDN_LOG_THINNED) on a fake clock, and the lines a
// test's code writes, for tests.
//
// Each statement's thinner keeps the time of its last line for the whole
// test program, whichever clock gave it. So the fake clock is one for the
// program, and each ThinnedLogFakeTime starts it a period past both the
// system clock and every time it gave before: every statement may write its
// next line (with the count of what it held back so far).
//
// Thread safety: as a gtest fixture member, on the test thread; the clock
// may be read from any thread.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/src/clock.h"
#include "common/src/log_thinner.h"
#include "common/src/plugin_log.h"

namespace cdn_common {

class ThinnedLogFakeTime {
 public:
  ThinnedLogFakeTime() {
    FakeClock& fake = clock();
    fake.advance(std::max(std::chrono::nanoseconds(0), systemClock().now() - fake.now()) + kThinnedLogPeriod);
    setThinnedLogClock(&fake);
  }
  ~ThinnedLogFakeTime() { setThinnedLogClock(nullptr); }
  ThinnedLogFakeTime(const ThinnedLogFakeTime&) = delete;
  ThinnedLogFakeTime& operator=(const ThinnedLogFakeTime&) = delete;

  void advance(std::chrono::nanoseconds d) { clock().advance(d); }
  // To the start of the next period of every statement.
  void nextPeriod() { advance(kThinnedLogPeriod); }

 private:
  static FakeClock& clock() {
    static FakeClock fake;
    return fake;
  }
};

// Every line written through the common log sink while it lives (one at a
// time), from any thread.
class CapturedLog {
 public:
  struct Line {
    LogLevel level;
    std::string tag;
    std::string func;
    std::string message;
    bool operator==(const Line&) const = default;
  };

  CapturedLog() {
    active() = this;
    setLogSink(&sink);
  }
  ~CapturedLog() {
    setLogSink(nullptr);
    active() = nullptr;
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The lines whose text is exactly `message`.
  size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const Line& line) { return line.message == message; }));
  }

 private:
  static CapturedLog*& active() {
    static CapturedLog* log = nullptr;
    return log;
  }
  static void sink(LogLevel level, const char* tag, const char*, int, const char* func, std::string_view message) {
    CapturedLog* log = active();
    if (log == nullptr) return;
    std::lock_guard lock(log->mutex_);
    log->lines_.push_back(Line{level, tag, func, std::string(message)});
  }

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// The NOTE that follows a thinned line written after `held_back` others.
inline std::string heldBackLine(uint64_t held_back, std::string_view format) {
  return "此前另有" + std::to_string(held_back) + "条“" + std::string(format) + "”日志未写出（日志已限频）";
}

}  // namespace cdn_common
