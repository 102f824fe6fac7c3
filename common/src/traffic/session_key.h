#pragma once
// The session key of the real-flow count and the slot through which the
// request hooks reach a plug-in's count.
//
// Session key: 128 bits naming one IPv4 client connection of the proxy. The
// high 64 bits are the proxy's side (address as a 32-bit number in host byte
// order shifted left by 32, plus the port in host byte order), the low 64
// bits the client's side, formed the same way.
//
// RegistrySlot: one per plug-in (its g_traffic_statistics). The count is
// installed at start-up, before the hooks, and taken out at shutdown.
// Registrations run under the slot's mutex held shared and the count is
// replaced only under it held exclusively, so a registration in flight never
// meets a freed object; while the slot is empty a registration returns
// without taking the mutex.
//
// Thread safety: every member from any thread; implementations of
// registerClientRequest guard themselves.

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace cdn_traffic {

using TcpSessionKey = unsigned __int128;

TcpSessionKey makeSessionKey(uint32_t local_address, uint16_t local_port, uint32_t remote_address,
                             uint16_t remote_port);
inline uint64_t sessionKeyHigh(TcpSessionKey key) { return static_cast<uint64_t>(key >> 64); }
inline uint64_t sessionKeyLow(TcpSessionKey key) { return static_cast<uint64_t>(key); }

class ClientSessionRegistry {
 public:
  virtual ~ClientSessionRegistry() = default;
  // Binds the session to `host`; `insert` creates an unknown session, else
  // only a known one is bound.
  virtual void registerClientRequest(const TcpSessionKey key, std::string_view host, bool insert) = 0;
};

class RegistrySlot {
 public:
  // Installs the plug-in's count (start-up, before the hooks).
  void install(ClientSessionRegistry* registry);
  // Takes the count out for deletion (shutdown): waits for registrations in
  // flight, and later ones find none. Null when none was installed.
  ClientSessionRegistry* take();
  // Hands one registration to the installed count; without one (before
  // start-up, after shutdown) returns at once, taking no lock.
  void registerSession(TcpSessionKey key, std::string_view host, bool insert);

 private:
  std::atomic<ClientSessionRegistry*> registry_{nullptr};
  std::shared_mutex mutex_;
};

}  // namespace cdn_traffic
