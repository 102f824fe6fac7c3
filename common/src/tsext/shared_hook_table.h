#pragma once
// The process-wide table behind GlobalPlugin::registerSharedHook()
// (shared_hooks.cc): per hook point, the one global continuation that the
// modules linking libtavrel_shared.so share, and their steps on it in the
// order the modules started. The proxy loads each module in local scope, so
// only this library (which all of them link) holds one table per process.
// Needs none of the proxy's symbols.
//
// Thread safety: written only while the proxy starts its plug-ins (one
// thread, before any transaction), read afterwards by the transaction
// threads without a lock.

#include <array>

namespace tsext {

class HookHandlers;

inline constexpr int kSharedHookPoints = 9;
inline constexpr int kSharedHookSteps = 8;

struct SharedHookPoint {
  // The point's continuation (a TSCont), made by the first module that adds
  // a step there; null until then.
  void* cont = nullptr;
  int steps = 0;
  std::array<HookHandlers*, kSharedHookSteps> step{};
};

struct SharedHookTable {
  std::array<SharedHookPoint, kSharedHookPoints> points{};
};

SharedHookTable& sharedHookTable();

}  // namespace tsext
