// GlobalPlugin's shared hook continuations (plugin.h, registerSharedHook).
// Kept apart from plugin.cc: it reaches the table in libtavrel_shared.so, so
// only modules that link that library pull it in.
#include <ts/ts.h>

#include "common/src/tsext/plugin.h"
#include "common/src/tsext/shared_hook_table.h"

namespace tsext {

static_assert(kSharedHookPoints == kHookCount);

void GlobalPlugin::registerSharedHook(Hook hook) {
  SharedHookPoint& point = sharedHookTable().points[static_cast<int>(hook)];
  if (point.steps >= kSharedHookSteps) {
    TSFatal("[cdn_common] more than %d steps on shared hook %d", kSharedHookSteps, static_cast<int>(hook));
  }
  point.step[point.steps++] = this;
  if (point.cont != nullptr) return;
  TSCont cont = TSContCreate(&GlobalPlugin::dispatchShared, nullptr);
  TSContDataSet(cont, &point);
  point.cont = cont;
  TSHttpHookAdd(hookId(hook), cont);
}

int GlobalPlugin::dispatchShared(TSCont cont, TSEvent event, void* edata) {
  const auto* point = static_cast<const SharedHookPoint*>(TSContDataGet(cont));
  auto txn = static_cast<TSHttpTxn>(edata);
  const int steps = point->steps;
  for (int i = 0; i < steps; ++i) {
    if (!point->step[i]->runStep(event, txn)) {
      TSHttpTxnReenable(txn, TS_EVENT_HTTP_ERROR);
      return 0;
    }
  }
  TSHttpTxnReenable(txn, TS_EVENT_HTTP_CONTINUE);
  return 0;
}

}  // namespace tsext
