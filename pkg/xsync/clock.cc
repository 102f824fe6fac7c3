#include "pkg/xsync/clock.h"

#include <iterator>
#include <queue>
#include <thread>
#include <vector>

namespace xsync {

bool Timer::Stop() { return cancel_ ? cancel_() : false; }

bool Clock::SleepFor(Duration d, const Waitable* cancel) {
  return Select(*this, {cancel}, Now() + d) == -1;
}

// Real time. Timers run on one lazily started thread.
class SystemClockImpl final : public Clock {
 public:
  ~SystemClockImpl() override {
    {
      std::lock_guard l(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  bool Wait(Waker& w, std::optional<TimePoint> deadline) override {
    std::unique_lock l(w.mu_);
    bool ok = deadline ? w.cv_.wait_until(l, *deadline, [&] { return w.notified_; })
                       : (w.cv_.wait(l, [&] { return w.notified_; }), true);
    w.notified_ = false;
    return ok;
  }

  Timer AfterFunc(Duration d, std::function<void()> fn) override {
    std::lock_guard l(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    uint64_t id = next_id_++;
    entries_.emplace(id, Entry{Now() + d, std::move(fn)});
    queue_.push({Now() + d, id});
    cv_.notify_all();
    return Timer([this, id] {
      std::lock_guard g(mu_);
      return entries_.erase(id) > 0;
    });
  }

 private:
  struct Entry {
    TimePoint at;
    std::function<void()> fn;
  };
  using Slot = std::pair<TimePoint, uint64_t>;

  void Run() {
    std::unique_lock l(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto [at, id] = queue_.top();
      if (Now() < at) {
        cv_.wait_until(l, at);
        continue;
      }
      queue_.pop();
      auto it = entries_.find(id);
      if (it == entries_.end()) continue;  // stopped
      auto fn = std::move(it->second.fn);
      entries_.erase(it);
      l.unlock();
      fn();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Slot, std::vector<Slot>, std::greater<>> queue_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 1;
  bool stop_ = false;
  std::thread thread_;
};

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

FakeClock::FakeClock(WallTime wall_start) : wall_start_(wall_start), start_(std::chrono::steady_clock::now()) {}

TimePoint FakeClock::Now() const { return start_ + Duration(offset_ns_.load()); }

WallTime FakeClock::WallNow() const {
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(Duration(offset_ns_.load()));
}

bool FakeClock::Wait(Waker& w, std::optional<TimePoint> deadline) {
  std::multimap<TimePoint, Waker*>::iterator reg;
  if (deadline) {
    std::lock_guard l(mu_);
    reg = waiters_.emplace(*deadline, &w);
    changed_.notify_all();
  }
  bool notified;
  {
    std::unique_lock l(w.mu_);
    w.cv_.wait(l, [&] { return w.notified_ || (deadline && Now() >= *deadline); });
    notified = w.notified_;
    w.notified_ = false;
  }
  if (deadline) {
    std::lock_guard l(mu_);
    waiters_.erase(reg);
    changed_.notify_all();
  }
  return notified;
}

Timer FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  std::lock_guard l(mu_);
  uint64_t id = next_id_++;
  timers_.emplace(id, TimerEntry{Now() + d, id, std::move(fn)});
  changed_.notify_all();
  return Timer([this, id] {
    std::lock_guard g(mu_);
    changed_.notify_all();
    return timers_.erase(id) > 0;
  });
}

void FakeClock::Advance(Duration d) {
  const TimePoint target = Now() + d;
  // Fire timers one at a time in deadline order, with time standing at each
  // timer's deadline while it runs, so a timer that re-arms itself behaves.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(mu_);
      auto best = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second.at <= target && (best == timers_.end() || it->second.at < best->second.at)) best = it;
      if (best == timers_.end()) break;
      if (best->second.at > Now()) offset_ns_.store((best->second.at - start_).count());
      fn = std::move(best->second.fn);
      timers_.erase(best);
      changed_.notify_all();
    }
    fn();
  }
  offset_ns_.store((target - start_).count());
  std::lock_guard l(mu_);
  for (auto& [at, w] : waiters_) {
    if (at <= target) {
      // Wake the waiter so it re-reads Now(); it does not count as notified.
      std::lock_guard wl(w->mu_);
      w->cv_.notify_all();
    }
  }
}

bool FakeClock::AdvanceToNext() {
  std::optional<TimePoint> next;
  {
    std::lock_guard l(mu_);
    for (auto& [id, t] : timers_)
      if (!next || t.at < *next) next = t.at;
    if (!waiters_.empty() && (!next || waiters_.begin()->first < *next)) next = waiters_.begin()->first;
  }
  if (!next) return false;
  Advance(*next > Now() ? *next - Now() : Duration::zero());
  return true;
}

size_t FakeClock::PendingLocked() const {
  // A wait whose deadline has passed stays listed until its task runs again
  // and leaves; it no longer waits for time, so it does not count (a test
  // that advanced the clock would otherwise take it for the next wait).
  const auto live = std::distance(waiters_.upper_bound(Now()), waiters_.end());
  return static_cast<size_t>(live) + timers_.size();
}

size_t FakeClock::Pending() const {
  std::lock_guard l(mu_);
  return PendingLocked();
}

bool FakeClock::AwaitPending(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return changed_.wait_for(l, timeout, [&] { return PendingLocked() >= n; });
}

}  // namespace xsync
