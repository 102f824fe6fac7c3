/*
 * Adds are refused once the table is sealed; otherwise they append to a fixed array or, for a late
 * object already listed, set one more point bit.
 */
#include "common/src/tsext/shared_hook_table.h"

namespace tsext {

SharedHookTable::Added SharedHookTable::addStep(int point, HookHandlers* step) {
  if (sealed()) return Added::kSealed;
  SharedHookPoint& at = points[point];
  if (at.steps >= kSharedHookSteps) return Added::kFull;
  at.step[at.steps++] = step;
  return at.steps == 1 ? Added::kFirstOnPoint : Added::kAdded;
}

SharedHookTable::Added SharedHookTable::addLateStep(int point, HookHandlers* handlers) {
  if (sealed()) return Added::kSealed;
  // Searched before the room check, so a listed object can gain points even when the list is full.
  for (int i = 0; i < late_count; ++i) {
    if (late[i].handlers == handlers) {
      late[i].points |= 1u << point;
      return Added::kAdded;
    }
  }
  if (late_count >= kLateStepObjects) return Added::kFull;
  late[late_count++] = {handlers, 1u << point};
  return Added::kAdded;
}

SharedHookTable& sharedHookTable() {
  static SharedHookTable table;
  return table;
}

}  // namespace tsext
