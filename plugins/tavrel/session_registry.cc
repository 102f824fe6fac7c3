/*
 * Holds the process-wide slot and forwards installing, taking and registering to it, so that
 * callers need no registry pointer of their own.
 */
#include "plugins/tavrel/session_registry.h"

namespace tavrel {

cdn_traffic::RegistrySlot g_traffic_statistics;

void installTrafficStatistics(ClientSessionRegistry* registry) { g_traffic_statistics.install(registry); }

ClientSessionRegistry* takeTrafficStatistics() { return g_traffic_statistics.take(); }

void registerSession(TcpSessionKey key, std::string_view host, bool insert) {
  g_traffic_statistics.registerSession(key, host, insert);
}

}  // namespace tavrel
