#pragma once
// The one clock of the agent. Production code takes a `Clock&` (or reads the
// one in its Context) for everything time-related: now, timed waits, timers.
// Tests pass a FakeClock and move time with Advance(), so timing behaviour is
// deterministic and no test sleeps.
//
// Thread safety: all members may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "pkg/xsync/waitable.h"

namespace xsync {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// A handle on a timer made by Clock::AfterFunc. Stop() disarms it and returns
// true when that prevented the call; dropping the handle leaves it armed.
class Timer {
 public:
  Timer() = default;
  bool Stop();
  explicit operator bool() const { return static_cast<bool>(cancel_); }

 private:
  friend class SystemClockImpl;
  friend class FakeClock;
  explicit Timer(std::function<bool()> cancel) : cancel_(std::move(cancel)) {}
  std::function<bool()> cancel_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for intervals and deadlines.
  virtual TimePoint Now() const = 0;
  // Wall-clock time, for timestamps and calendar schedules.
  virtual WallTime WallNow() const = 0;
  // Blocks until `w` is notified (true) or `deadline` passes (false).
  virtual bool Wait(Waker& w, std::optional<TimePoint> deadline) = 0;
  // Runs `fn` once, on a timer thread (a FakeClock: on the thread that calls
  // Advance), after `d`. `fn` must not block for long.
  virtual Timer AfterFunc(Duration d, std::function<void()> fn) = 0;

  // Sleeps for `d` unless `cancel` becomes ready first; true when the full
  // time passed.
  bool SleepFor(Duration d, const Waitable* cancel = nullptr);
};

// The process's real clock.
Clock& SystemClock();

// A clock that moves only when told to. Timed waits and timers fire inside
// Advance(). WallNow() starts at `wall_start` and moves with Now().
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime wall_start = WallTime(std::chrono::seconds(1700000000)));

  TimePoint Now() const override;
  WallTime WallNow() const override;
  bool Wait(Waker& w, std::optional<TimePoint> deadline) override;
  Timer AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves time forward, firing due timers in deadline order and waking timed
  // waiters whose deadline has passed.
  void Advance(Duration d);
  // Moves time to the earliest pending timer or timed wait, if any; returns
  // false when nothing is pending.
  bool AdvanceToNext();
  // Number of tasks in a timed wait whose deadline is still ahead, plus
  // armed timers.
  size_t Pending() const;
  // Waits (in real time, up to `timeout`) until at least `n` timed waits or
  // timers are pending: lets a test know a task has reached its wait.
  bool AwaitPending(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct TimerEntry {
    TimePoint at;
    uint64_t id;
    std::function<void()> fn;
  };
  size_t PendingLocked() const;

  const WallTime wall_start_;
  const TimePoint start_;
  std::atomic<int64_t> offset_ns_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::multimap<TimePoint, Waker*> waiters_;
  std::map<uint64_t, TimerEntry> timers_;
  uint64_t next_id_ = 1;
};

}  // namespace xsync
