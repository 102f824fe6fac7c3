#pragma once
// Time seam of the plug-in common library: plug-in code takes time only from
// a Clock so tests can move it by hand. The proxy build uses systemClock().
//
// Thread safety: every method may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace cdn_common {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for periods and time-outs.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Wall-clock time, for timestamps that leave the process.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
};

// The process's real clock (a function-local static, never destroyed).
Clock& systemClock();

// A clock that moves only when told to. Starts at the epoch of both clocks
// plus the given wall time.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall_start = std::chrono::system_clock::time_point{});
  std::chrono::steady_clock::time_point now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  void advance(std::chrono::nanoseconds d);

 private:
  std::atomic<std::int64_t> elapsed_ns_{0};
  std::chrono::system_clock::time_point wall_start_;
};

}  // namespace cdn_common
