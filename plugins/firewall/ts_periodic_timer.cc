// The periodic timer on the proxy's event threads: one continuation with a
// mutex of its own, scheduled every period on the task pool.
#include <ts/ts.h>

#include "plugins/firewall/periodic_timer.h"

namespace firewall {

namespace {

class TsPeriodicTimer : public PeriodicTimer {
 public:
  TsPeriodicTimer(std::chrono::milliseconds period, std::function<void()> tick) : tick_(std::move(tick)) {
    mutex_ = TSMutexCreate();
    cont_ = TSContCreate(&TsPeriodicTimer::fire, mutex_);
    TSContDataSet(cont_, this);
    action_ = TSContScheduleEveryOnPool(cont_, static_cast<TSHRTime>(period.count()), TS_THREAD_POOL_TASK);
  }

  ~TsPeriodicTimer() override {
    // The tick runs under the continuation's mutex: once the action is
    // cancelled with the mutex held, no tick is running or will run. The
    // proxy's mutex is recursive, so this also works from inside a tick.
    TSMutexLock(mutex_);
    if (action_ != nullptr) TSActionCancel(action_);
    TSContDataSet(cont_, nullptr);
    TSMutexUnlock(mutex_);
    TSContDestroy(cont_);
  }

 private:
  static int fire(TSCont cont, TSEvent, void*) {
    auto* self = static_cast<TsPeriodicTimer*>(TSContDataGet(cont));
    if (self == nullptr) return 0;
    // Copied: the tick may drop the last owner of this timer.
    std::function<void()> tick = self->tick_;
    tick();
    return 0;
  }

  std::function<void()> tick_;
  TSMutex mutex_ = nullptr;
  TSCont cont_ = nullptr;
  TSAction action_ = nullptr;
};

}  // namespace

std::unique_ptr<PeriodicTimer> tsPeriodicTimer(std::chrono::milliseconds period, std::function<void()> tick) {
  return std::make_unique<TsPeriodicTimer>(period, std::move(tick));
}

}  // namespace firewall
