#pragma once
// The retry pace of the broker client: an exponential back-off that never
// gives up.
//
// Intervals start at 100 ms and grow by 1.5 each time up to 10 s; each one is
// drawn at random within +-50 % of its nominal value, so that many nodes that
// lost the same broker do not come back in lock-step. Used as a ticker: the
// first tick is available at once, each later one comes one drawn interval
// after the previous tick was taken. Waits run on the given clock, so tests
// drive the schedule with a FakeClock.
//
// Thread safety: one ForeverBackoff belongs to one task.

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>

#include "pkg/xsync/clock.h"
#include "pkg/xsync/waitable.h"

namespace rabbitmq {

class ForeverBackoff {
 public:
  static constexpr xsync::Duration kInitialInterval = std::chrono::milliseconds(100);
  static constexpr xsync::Duration kMaxInterval = std::chrono::seconds(10);
  static constexpr double kMultiplier = 1.5;
  static constexpr double kRandomizationFactor = 0.5;

  // A uniform random number in [0, 1).
  using RandomFunc = std::function<double()>;

  // `random` defaults to a seeded generator of the process.
  explicit ForeverBackoff(xsync::Clock& clock, RandomFunc random = nullptr);

  // Takes the next tick. Returns false, without taking it, when one of
  // `cancel` (null entries ignored) became ready first.
  bool Wait(std::initializer_list<const xsync::Waitable*> cancel = {});

  // Starts again: the next tick is available at once and the interval after
  // it is the initial one.
  void Reset();

  // Draws the next interval and moves the schedule on (Wait uses it).
  xsync::Duration NextInterval();

  // The nominal value of the next interval.
  xsync::Duration CurrentInterval() const { return current_; }

 private:
  xsync::Clock& clock_;
  RandomFunc random_;
  xsync::Duration current_ = kInitialInterval;
  std::optional<xsync::TimePoint> last_tick_;
};

// The client's back-off on `clock`.
inline ForeverBackoff NewForeverBackoff(xsync::Clock& clock = xsync::SystemClock()) {
  return ForeverBackoff(clock);
}

}  // namespace rabbitmq
