/*
 * Packs a connection's two endpoints into one 128-bit key, and guards a shared registry pointer so
 * request threads can use it while shutdown takes it out.
 */
#include "common/src/traffic/session_key.h"

#include <mutex>

namespace cdn_traffic {

TcpSessionKey makeSessionKey(uint32_t local_address, uint16_t local_port, uint32_t remote_address,
                             uint16_t remote_port) {
  const uint64_t high = (static_cast<uint64_t>(local_address) << 32) + local_port;
  const uint64_t low = (static_cast<uint64_t>(remote_address) << 32) + remote_port;
  return (static_cast<TcpSessionKey>(high) << 64) | low;
}

void RegistrySlot::install(ClientSessionRegistry* registry) {
  std::unique_lock lock(mutex_);
  registry_.store(registry, std::memory_order_release);
}

ClientSessionRegistry* RegistrySlot::take() {
  std::unique_lock lock(mutex_);
  return registry_.exchange(nullptr);
}

void RegistrySlot::registerSession(TcpSessionKey key, std::string_view host, bool insert) {
  if (registry_.load(std::memory_order_acquire) == nullptr) return;
  std::shared_lock lock(mutex_);
  // Read again under the shared lock, since take() may have emptied the slot after the unlocked
  // check; take() then waits until this call returns.
  if (ClientSessionRegistry* registry = registry_.load(std::memory_order_acquire)) {
    registry->registerClientRequest(key, host, insert);
  }
}

}  // namespace cdn_traffic
