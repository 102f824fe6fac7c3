#pragma once
// Waiting on several things at once, the building block of the concurrency kit.
//
// A `Waitable` is anything a task can block on: an `Event`, a context's Done,
// a channel that has data, a one-slot signal. `Select` blocks until one of a
// set is ready or a deadline passes, measuring time on a `Clock`, so tests can
// drive time-outs with a FakeClock instead of sleeping.
//
// Thread safety: every type here may be used from any thread.

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

namespace xsync {

class Clock;

// One blocked task. Notify() wakes it; Clock::Wait blocks it.
class Waker {
 public:
  void Notify() {
    std::lock_guard l(mu_);
    notified_ = true;
    cv_.notify_all();
  }

 private:
  friend class SystemClockImpl;
  friend class FakeClock;
  friend int Select(Clock&, std::initializer_list<const class Waitable*>, std::optional<std::chrono::steady_clock::time_point>);
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when a wait on this would return at once.
  virtual bool Ready() const = 0;
  virtual void AddWaker(Waker* w) const = 0;
  virtual void RemoveWaker(Waker* w) const = 0;
};

// The wakers of one Waitable; implementations notify them on every change.
class WakerList {
 public:
  void Add(Waker* w);
  void Remove(Waker* w);
  void NotifyAll();

 private:
  mutable std::mutex mu_;
  std::vector<Waker*> wakers_;
};

// Blocks until one of `items` is ready (returns its index) or `deadline`
// passes on `clock` (returns -1). Null items are ignored. Ready items are
// checked in order, so the first ready one wins.
int Select(Clock& clock, std::initializer_list<const Waitable*> items,
           std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// A one-shot event: set once, then stays set. Waiters are released and later
// waiters pass at once.
class Event final : public Waitable {
 public:
  // Returns true for the call that set it.
  bool Set();
  bool IsSet() const;
  // Blocks until set.
  void Wait() const;

  bool Ready() const override { return IsSet(); }
  void AddWaker(Waker* w) const override { wakers_.Add(w); }
  void RemoveWaker(Waker* w) const override { wakers_.Remove(w); }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  mutable WakerList wakers_;
};

}  // namespace xsync
