#include "common/src/log_thinner.h"

#include <limits>

namespace cdn_common {

LogThinner::LogThinner(std::chrono::nanoseconds period)
    : period_ns_(period.count()), last_ns_(std::numeric_limits<int64_t>::min() / 2) {}

bool LogThinner::admit(std::chrono::steady_clock::time_point now, uint64_t* held_back) {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t last = last_ns_.load(std::memory_order_relaxed);
  if (now_ns - last < period_ns_ || !last_ns_.compare_exchange_strong(last, now_ns, std::memory_order_relaxed)) {
    held_back_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  *held_back = held_back_.exchange(0, std::memory_order_relaxed);
  return true;
}

}  // namespace cdn_common
