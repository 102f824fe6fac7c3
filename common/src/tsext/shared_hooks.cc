// The shared hook continuations (plugin.h: GlobalPlugin::registerSharedHook,
// TransactionHooksBase::registerHookAfterPlugins). Kept apart from
// plugin.cc: it reaches the table in libtavrel_shared.so, so only modules
// that link that library pull it in.
#include <array>
#include <utility>

#include <ts/ts.h>

#include "common/src/tsext/plugin.h"
#include "common/src/tsext/shared_hook_table.h"
#include "common/src/tsext/ts_log.h"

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

constexpr char kTag[] = "cdn_common";

int addLateStepsAndSeal(TSCont cont, TSEvent, void*);

// The first module to use the table adds the start-up hook that adds the
// late steps and then seals the table. The proxy runs it once, after it has
// started every plug-in of its list and set up its ports, before it accepts
// a connection; it runs the hook's continuations in the order they were
// added, and a module adds none of ours after its start.
void addStartHook(SharedHookTable& table) {
  if (table.start_hook_added) return;
  table.start_hook_added = true;
  TSLifecycleHookAdd(TS_LIFECYCLE_PORTS_INITIALIZED_HOOK, TSContCreate(&addLateStepsAndSeal, nullptr));
}

// A step asked for after the seal: a module that adds one while the proxy
// serves would change the table under the transaction threads.
void refuseSealed(int point) {
  TSEXT_ERROR(kTag, "shared hook %d is sealed: a step added after the proxy set up its ports is refused", point);
}

// Appends `step` to the hook point's steps; the first step there adds the
// point's continuation to the proxy's global hook.
bool addSharedStep(Hook hook, HookHandlers* step) {
  SharedHookTable& table = sharedHookTable();
  const int index = static_cast<int>(hook);
  switch (table.addStep(index, step)) {
    case SharedHookTable::Added::kSealed:
      refuseSealed(index);
      return false;
    case SharedHookTable::Added::kFull:
      // Start-up only: the modules' own code asks for too many.
      TSFatal("[%s] more than %d steps on shared hook %d", kTag, kSharedHookSteps, index);
      return false;
    case SharedHookTable::Added::kAdded:
      break;
    case SharedHookTable::Added::kFirstOnPoint: {
      TSCont cont = TSContCreate(kDispatchers[index], nullptr);
      table.points[index].cont = cont;
      TSHttpHookAdd(hookId(hook), cont);
      break;
    }
  }
  addStartHook(table);
  return true;
}

int addLateStepsAndSeal(TSCont cont, TSEvent, void*) {
  SharedHookTable& table = sharedHookTable();
  for (int i = 0; i < table.late_count; ++i) {
    const LateSteps& late = table.late[i];
    for (int point = 0; point < kHookCount; ++point) {
      if ((late.points & (1u << point)) != 0) addSharedStep(static_cast<Hook>(point), late.handlers);
    }
  }
  table.seal();
  TSContDestroy(cont);
  return 0;
}

}  // namespace

bool GlobalPlugin::registerSharedHook(Hook hook) { return addSharedStep(hook, this); }

bool TransactionHooksBase::registerHookAfterPlugins(Hook hook) {
  SharedHookTable& table = sharedHookTable();
  const int index = static_cast<int>(hook);
  switch (table.addLateStep(index, this)) {
    case SharedHookTable::Added::kSealed:
      refuseSealed(index);
      return false;
    case SharedHookTable::Added::kFull:
      TSFatal("[%s] more than %d objects with steps after the plug-ins", kTag, kLateStepObjects);
      return false;
    case SharedHookTable::Added::kAdded:
    case SharedHookTable::Added::kFirstOnPoint:
      break;
  }
  addStartHook(table);
  return true;
}

}  // namespace tsext
