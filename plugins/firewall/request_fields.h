#pragma once
// What both security plug-ins take from a transaction: the site whose rules
// apply to it, and the request fields 8 to 15 of a security event.
#include <string>

#include "plugins/firewall/event.h"
#include "plugins/firewall/transaction.h"

namespace tavrel {
class GlobalConfig;
}

namespace firewall {

// The key of the host record that serves `host`, by the holder's host lookup
// (glob patterns, letter case folded); "" when no record does. Takes
// g_config_rw_mutex shared for the lookup.
std::string siteOf(const tavrel::GlobalConfig& config, const std::string& host);

// Names of the request's method and version as events write them; a value
// the proxy does not know gives `unknown`.
const char* methodName(int method, const char* unknown = "UNKNOWN");
const char* versionName(int version, const char* unknown = "UNKNOWN");

// Fields 8 (location) to 15 (User-Agent) from the transaction.
void setRequestFields(Event& event, const Transaction& transaction);

// Unix time in milliseconds, as text.
std::string nowMillisText();

}  // namespace firewall
