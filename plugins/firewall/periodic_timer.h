#pragma once
// A periodic timer seam: the DDoS reactors reset their counters every ten
// seconds. The modules use the proxy's event threads (tsPeriodicTimer,
// ts_periodic_timer.cc); unit tests use ManualTimers and tick by hand.
//
// Thread safety: a timer stops when destroyed; after the destructor returns
// its tick function is not running and never runs again.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace firewall {

class PeriodicTimer {
 public:
  virtual ~PeriodicTimer() = default;
};

// Starts a timer whose first tick comes one period after the start.
using TimerFactory =
    std::function<std::unique_ptr<PeriodicTimer>(std::chrono::milliseconds period, std::function<void()> tick)>;

// On the proxy's event threads (modules only).
std::unique_ptr<PeriodicTimer> tsPeriodicTimer(std::chrono::milliseconds period, std::function<void()> tick);

// Timers that tick only when a test says so.
class ManualTimers {
 public:
  TimerFactory factory() {
    return [this](std::chrono::milliseconds, std::function<void()> tick) -> std::unique_ptr<PeriodicTimer> {
      auto timer = std::make_unique<Timer>(this, std::move(tick));
      std::lock_guard lock(mutex_);
      timers_.push_back(timer.get());
      return timer;
    };
  }
  // Runs every live timer's tick once.
  void tickAll() {
    std::vector<std::function<void()>> ticks;
    {
      std::lock_guard lock(mutex_);
      for (Timer* t : timers_) ticks.push_back(t->tick);
    }
    for (auto& tick : ticks) tick();
  }
  size_t live() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }

 private:
  struct Timer : PeriodicTimer {
    Timer(ManualTimers* owner_in, std::function<void()> tick_in) : owner(owner_in), tick(std::move(tick_in)) {}
    ~Timer() override {
      std::lock_guard lock(owner->mutex_);
      std::erase(owner->timers_, this);
    }
    ManualTimers* owner;
    std::function<void()> tick;
  };
  mutable std::mutex mutex_;
  std::vector<Timer*> timers_;
};

}  // namespace firewall
