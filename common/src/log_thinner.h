#pragma once
// Spaces out a log line that clients can repeat at will (an unknown Host, an
// address family the plug-in does not handle, a refused request): at most
// one line per period, and the next line that is written says how many were
// held back.
//
// LogThinner is the counter behind it. CDN_LOG_THINNED is the form for a
// line written on a request's path: each statement has a thinner of its own
// (so each text is thinned apart from the others), its arguments are only
// evaluated when the line is written, and a line held back costs a clock
// read, an atomic load and an increment of a count of the calling thread's
// own: no lock, no allocation, and no cache line that every thread writes.
//
// Thread safety: admit() and the macro may be used from any thread; one
// caller wins each period without a lock. setThinnedLogClock is for tests
// (and start-up).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "common/src/clock.h"
#include "common/src/plugin_log.h"

namespace cdn_common {

class LogThinner {
 public:
  constexpr explicit LogThinner(std::chrono::nanoseconds period)
      : period_ns_(period.count()), last_ns_(std::numeric_limits<int64_t>::min() / 2) {}

  // True when the occurrence at `now` is to be logged; `*held_back` is then
  // the number of occurrences kept quiet since the last logged one. False
  // (and the occurrence counted) within a period of the last logged one.
  bool admit(std::chrono::steady_clock::time_point now, uint64_t* held_back);

 private:
  // The occurrences held back, counted apart by thread (a thread keeps to
  // one count, each on a cache line of its own) so that threads holding the
  // same line back do not contend for one counter; the caller that logs
  // takes them all.
  static constexpr int kCounts = 16;
  struct alignas(64) Count {
    std::atomic<uint64_t> n{0};
  };

  const int64_t period_ns_;
  std::atomic<int64_t> last_ns_;
  std::array<Count, kCounts> held_back_{};
};

// The period of every CDN_LOG_THINNED line.
inline constexpr std::chrono::seconds kThinnedLogPeriod{10};

// The clock CDN_LOG_THINNED reads; nullptr restores systemClock().
void setThinnedLogClock(const Clock* clock);
const Clock& thinnedLogClock();

// The NOTE that follows a thinned line written after others were held back:
// "此前另有<n>条“<format>”日志未写出（日志已限频）".
void logHeldBack(const char* tag, const char* file, int line, const char* func, const char* format,
                 uint64_t held_back);

}  // namespace cdn_common

// CDN_LOG with the line thinned: the same level, tag and text, at most once
// per kThinnedLogPeriod for this statement.
#define CDN_LOG_THINNED(level, tag, ...) CDN_LOG_THINNED_AS(__func__, level, tag, __VA_ARGS__)

// The same with the function name the line reports given explicitly.
#define CDN_LOG_THINNED_AS(func, level, tag, format, ...)                                                      \
  do {                                                                                                        \
    static constinit ::cdn_common::LogThinner cdn_log_thinner_{::cdn_common::kThinnedLogPeriod};              \
    uint64_t cdn_log_held_back_ = 0;                                                                          \
    if (cdn_log_thinner_.admit(::cdn_common::thinnedLogClock().now(), &cdn_log_held_back_)) {                 \
      ::cdn_common::logFormat(::cdn_common::LogLevel::level, tag, __FILE__, __LINE__, func,                   \
                              format __VA_OPT__(, ) __VA_ARGS__);                                             \
      if (cdn_log_held_back_ > 0) {                                                                           \
        ::cdn_common::logHeldBack(tag, __FILE__, __LINE__, func, format, cdn_log_held_back_);                 \
      }                                                                                                       \
    }                                                                                                         \
  } while (0)
