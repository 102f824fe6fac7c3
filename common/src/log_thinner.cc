/*
 * Decides by one atomic timestamp which caller may log in a period, while the rest add to
 * per-thread counts that the next winner collects.
 */
#include "common/src/log_thinner.h"

namespace cdn_common {
namespace {

std::atomic<const Clock*> g_thinned_log_clock{nullptr};

std::atomic<unsigned> g_next_thread_number{0};

// The calling thread's number, given out in turn as threads first ask.
unsigned threadNumber() {
  thread_local const unsigned mine = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

}  // namespace

bool LogThinner::admit(std::chrono::steady_clock::time_point now, uint64_t* held_back) {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t last = last_ns_.load(std::memory_order_relaxed);
  // A caller that loses the exchange is counted like one that came too early. The strong form
  // matters: a spurious failure would hold a line back with no other written.
  if (now_ns - last < period_ns_ || !last_ns_.compare_exchange_strong(last, now_ns, std::memory_order_relaxed)) {
    held_back_[threadNumber() % kCounts].n.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  uint64_t sum = 0;
  // Each exchange takes a count and zeroes it in one step, so no increment is lost or reported
  // twice.
  for (Count& count : held_back_) sum += count.n.exchange(0, std::memory_order_relaxed);
  *held_back = sum;
  return true;
}

void setThinnedLogClock(const Clock* clock) { g_thinned_log_clock.store(clock, std::memory_order_release); }

const Clock& thinnedLogClock() {
  const Clock* clock = g_thinned_log_clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : systemClock();
}

void logHeldBack(const char* tag, const char* file, int line, const char* func, const char* format,
                 uint64_t held_back) {
  logFormat(LogLevel::kNote, tag, file, line, func, "此前另有%llu条“%s”日志未写出（日志已限频）",
            static_cast<unsigned long long>(held_back), format);
}

}  // namespace cdn_common
