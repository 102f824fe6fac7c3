#include <mutex>
#include <shared_mutex>

#include "plugins/tavrel/session_registry.h"

namespace tavrel {

std::atomic<ClientSessionRegistry*> g_traffic_statistics{nullptr};
std::shared_mutex g_traffic_statistics_mutex;

void installTrafficStatistics(ClientSessionRegistry* registry) {
  std::unique_lock lock(g_traffic_statistics_mutex);
  g_traffic_statistics.store(registry, std::memory_order_release);
}

ClientSessionRegistry* takeTrafficStatistics() {
  std::unique_lock lock(g_traffic_statistics_mutex);
  return g_traffic_statistics.exchange(nullptr);
}

void registerSession(TcpSessionKey key, const std::string& host, bool insert) {
  if (g_traffic_statistics.load(std::memory_order_acquire) == nullptr) return;
  std::shared_lock lock(g_traffic_statistics_mutex);
  if (ClientSessionRegistry* registry = g_traffic_statistics.load(std::memory_order_acquire)) {
    registry->registerClientRequest(key, host, insert);
  }
}

}  // namespace tavrel
