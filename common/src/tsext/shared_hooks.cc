// The shared hook continuations (plugin.h: GlobalPlugin::registerSharedHook,
// TransactionHooksBase::registerHookAfterPlugins). Kept apart from
// plugin.cc: it reaches the table in libtavrel_shared.so, so only modules
// that link that library pull it in.
#include <array>
#include <utility>

#include <ts/ts.h>

#include "common/src/tsext/plugin.h"
#include "common/src/tsext/shared_hook_table.h"

namespace tsext {

static_assert(kSharedHookPoints == kHookCount);

namespace {

// The continuation of hook point `kPoint`: its steps in order, then one
// reenable. One function per point, so that a call needs no lookup of the
// continuation's data.
template <int kPoint>
int dispatchShared(TSCont, TSEvent event, void* edata) {
  const SharedHookPoint& point = sharedHookTable().points[kPoint];
  auto txn = static_cast<TSHttpTxn>(edata);
  const int steps = point.steps;
  for (int i = 0; i < steps; ++i) {
    if (!point.step[i]->runSharedStep(event, txn)) {
      TSHttpTxnReenable(txn, TS_EVENT_HTTP_ERROR);
      return 0;
    }
  }
  TSHttpTxnReenable(txn, TS_EVENT_HTTP_CONTINUE);
  return 0;
}

template <int... kPoints>
constexpr std::array<TSEventFunc, sizeof...(kPoints)> dispatchers(std::integer_sequence<int, kPoints...>) {
  return {&dispatchShared<kPoints>...};
}

constexpr std::array<TSEventFunc, kSharedHookPoints> kDispatchers =
    dispatchers(std::make_integer_sequence<int, kSharedHookPoints>());

// Appends `step` to the hook point's steps; the first step there adds the
// point's continuation to the proxy's global hook.
void addSharedStep(Hook hook, HookHandlers* step) {
  SharedHookPoint& point = sharedHookTable().points[static_cast<int>(hook)];
  if (point.steps >= kSharedHookSteps) {
    TSFatal("[cdn_common] more than %d steps on shared hook %d", kSharedHookSteps, static_cast<int>(hook));
  }
  point.step[point.steps++] = step;
  if (point.cont != nullptr) return;
  TSCont cont = TSContCreate(kDispatchers[static_cast<int>(hook)], nullptr);
  point.cont = cont;
  TSHttpHookAdd(hookId(hook), cont);
}

}  // namespace

void GlobalPlugin::registerSharedHook(Hook hook) { addSharedStep(hook, this); }

void TransactionHooksBase::registerHookAfterPlugins(Hook hook) {
  if (hooks_after_plugins_ == 0) {
    // The proxy runs this lifecycle hook once, after it has started every
    // plug-in of its list and before it accepts connections.
    TSCont lifecycle = TSContCreate(&TransactionHooksBase::addHooksAfterPlugins, nullptr);
    TSContDataSet(lifecycle, this);
    TSLifecycleHookAdd(TS_LIFECYCLE_PORTS_INITIALIZED_HOOK, lifecycle);
  }
  hooks_after_plugins_ |= 1u << static_cast<int>(hook);
}

int TransactionHooksBase::addHooksAfterPlugins(TSCont cont, TSEvent, void*) {
  auto* hooks = static_cast<TransactionHooksBase*>(TSContDataGet(cont));
  for (int i = 0; i < kHookCount; ++i) {
    if ((hooks->hooks_after_plugins_ & (1u << i)) != 0) addSharedStep(static_cast<Hook>(i), hooks);
  }
  TSContDestroy(cont);
  return 0;
}

}  // namespace tsext
