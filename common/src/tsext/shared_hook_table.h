#pragma once
// The process-wide table behind GlobalPlugin::registerSharedHook() and
// TransactionHooksBase::registerHookAfterPlugins() (shared_hooks.cc): per
// hook point, the one global continuation that the modules linking
// libtavrel_shared.so share, and their steps on it in the order the modules
// started; the objects whose steps are added once every plug-in has started;
// and the seal that closes the table when the proxy has set up its ports.
// The proxy loads each module in local scope, so only this library (which
// all of them link) holds one table per process. Needs none of the proxy's
// symbols: the modules make the continuations and add them to the proxy.
//
// Thread safety: written only while the proxy starts its plug-ins (its main
// thread, before any transaction), read afterwards by the transaction
// threads without a lock. The seal is what keeps it so: once sealed, every
// change is refused (sealed() may be read from any thread).

#include <array>
#include <atomic>
#include <cstdint>

namespace tsext {

class HookHandlers;

inline constexpr int kSharedHookPoints = 9;
inline constexpr int kSharedHookSteps = 8;
// Objects with steps added once every plug-in has started.
inline constexpr int kLateStepObjects = 8;

struct SharedHookPoint {
  // The point's continuation (a TSCont), made by the first module that adds
  // a step there; null until then.
  void* cont = nullptr;
  int steps = 0;
  std::array<HookHandlers*, kSharedHookSteps> step{};
};

// An object whose steps are added once every plug-in has started, and the
// hook points it asked for (bit i: point i).
struct LateSteps {
  HookHandlers* handlers = nullptr;
  uint32_t points = 0;
};

class SharedHookTable {
 public:
  enum class Added {
    kAdded,         // appended to the point's steps
    kFirstOnPoint,  // appended as the point's first step: it needs its continuation
    kFull,          // the point has kSharedHookSteps steps already
    kSealed,        // the table is sealed
  };

  // Appends `step` to the steps of hook point `point`.
  Added addStep(int point, HookHandlers* step);
  // Asks for `handlers`' step on `point` once every plug-in has started;
  // the points of one object are kept together, in the order the objects
  // first asked. kFirstOnPoint is not returned.
  Added addLateStep(int point, HookHandlers* handlers);

  // After this every change is refused.
  void seal() { sealed_.store(true, std::memory_order_release); }
  bool sealed() const { return sealed_.load(std::memory_order_acquire); }

  std::array<SharedHookPoint, kSharedHookPoints> points{};
  std::array<LateSteps, kLateStepObjects> late{};
  int late_count = 0;
  // Whether a module has added the start-up hook that adds the late steps
  // and seals the table (a lifecycle continuation of the proxy).
  bool start_hook_added = false;

 private:
  std::atomic<bool> sealed_{false};
};

SharedHookTable& sharedHookTable();

}  // namespace tsext
