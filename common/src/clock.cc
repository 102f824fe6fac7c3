/*
 * Gives time either from the process's clocks, through one shared instance, or from a counter
 * moved by hand. Both readings of the manual clock derive from that one atomic counter, so they
 * advance together.
 */
#include "common/src/clock.h"

namespace cdn_common {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock* clock = new SystemClock();  // never destroyed: used from exit-time code too
  return *clock;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point wall_start) : wall_start_(wall_start) {}

std::chrono::steady_clock::time_point FakeClock::now() const {
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(elapsed_ns_.load()));
}

std::chrono::system_clock::time_point FakeClock::wallNow() const {
  // The cast drops what the system clock cannot hold: with microsecond ticks, 1500 ns adds 1
  // microsecond.
  return wall_start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::nanoseconds(elapsed_ns_.load()));
}

void FakeClock::advance(std::chrono::nanoseconds d) { elapsed_ns_.fetch_add(d.count()); }

}  // namespace cdn_common
