#pragma once
// Debug lines of the security plug-ins' request path. They are formatted only
// when the module's debug gate says the tag is switched on (the modules ask
// the proxy; unit tests and benchmarks leave the gate closed), so a request
// pays one check, not a formatted line. Other levels use CDN_LOG directly.
#include "common/src/plugin_log.h"

namespace firewall {

using DebugGate = bool (*)(const char* tag);
// Start-up only (before transactions run); nullptr closes the gate.
void setDebugGate(DebugGate gate);
bool debugEnabled(const char* tag);

}  // namespace firewall

#define FIREWALL_DEBUG(tag, ...)                                        \
  do {                                                                  \
    if (::firewall::debugEnabled(tag)) CDN_LOG(kDebug, tag, __VA_ARGS__); \
  } while (0)
