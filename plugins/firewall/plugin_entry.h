#pragma once
// What the two security plug-in modules do alike at start-up and in their
// hooks (modules only: needs the proxy's TS* symbols).
#include <exception>
#include <functional>

#include "common/src/tsext/transaction.h"
#include "common/src/tsext/ts_log.h"

namespace firewall {

struct PluginTexts {
  const char* name;          // registration name and log tag
  const char* registered;    // NOTE after registration
  const char* refused;       // ERROR when the proxy refuses the registration
  const char* started;       // NOTE once `start` has run
  const char* start_failed;  // ERROR prefix when `start` throws
};

// Registers the plug-in with the proxy, opens the library's debug lines to
// the proxy's debug tags, then runs `start` (hooks, slot, detector). Logs
// every step; nothing escapes to the proxy.
void startPlugin(const PluginTexts& texts, const std::function<void()>& start);

// Runs a hook's work; whatever it throws is logged, and a transaction it did
// not hand back is resumed.
template <typename Work>
void runHook(const char* tag, const char* failure_text, tsext::Transaction& transaction, Work&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    TSEXT_ERROR(tag, "%s: %s", failure_text, e.what());
  } catch (...) {
    TSEXT_ERROR(tag, "%s", failure_text);
  }
  if (!transaction.handedBack()) transaction.resume();
}

}  // namespace firewall
