/*
 * Brings a plug-in up in a fixed order: register with the proxy, install the debug gate, run the
 * caller's start function. A refused registration returns early, so neither the gate nor any hook
 * is set.
 */
#include "plugins/firewall/plugin_entry.h"

#include <ts/ts.h>

#include "plugins/firewall/log.h"

namespace firewall {

namespace {

constexpr char kVendor[] = "apache";
constexpr char kSupportContact[] = "edge-support@localhost";

bool proxyDebugGate(const char* tag) { return TSIsDebugTagSet(tag) != 0; }

}  // namespace

void startPlugin(const PluginTexts& texts, const std::function<void()>& start) {
  TSPluginRegistrationInfo info;
  info.plugin_name = texts.name;
  info.vendor_name = kVendor;
  info.support_email = kSupportContact;
  if (TSPluginRegister(&info) != TS_SUCCESS) {
    TSEXT_ERROR(texts.name, "%s", texts.refused);
    return;
  }
  TSEXT_NOTE(texts.name, "%s", texts.registered);
  try {
    // Set before start() so that debug lines written during start-up already follow the proxy's
    // tags.
    setDebugGate(proxyDebugGate);
    start();
    TSEXT_NOTE(texts.name, "%s", texts.started);
  } catch (const std::exception& e) {
    TSEXT_ERROR(texts.name, "%s: %s", texts.start_failed, e.what());
  }
}

}  // namespace firewall
