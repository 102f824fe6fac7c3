#include "common/src/tsext/shared_hook_table.h"

namespace tsext {

SharedHookTable& sharedHookTable() {
  static SharedHookTable table;
  return table;
}

}  // namespace tsext
