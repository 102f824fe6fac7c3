#pragma once
// Spaces out a log line that clients can repeat at will (an unknown Host, an
// address family the plug-in does not handle): at most one line per period,
// and the next line that is written says how many were held back.
//
// Thread safety: admit() may be called from any thread; one caller wins each
// period without a lock.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace cdn_common {

class LogThinner {
 public:
  explicit LogThinner(std::chrono::nanoseconds period);

  // True when the occurrence at `now` is to be logged; `*held_back` is then
  // the number of occurrences kept quiet since the last logged one. False
  // (and the occurrence counted) within a period of the last logged one.
  bool admit(std::chrono::steady_clock::time_point now, uint64_t* held_back);

 private:
  const int64_t period_ns_;
  std::atomic<int64_t> last_ns_;
  std::atomic<uint64_t> held_back_{0};
};

}  // namespace cdn_common
