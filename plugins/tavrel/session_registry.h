#pragma once
// Which host a client TCP session serves, for the per-host real-flow count.
//
// The request hooks learn the host of each client connection (TLS server
// name, request host) and report it through registerHelper() to the
// process's session registry, g_traffic_statistics: the packet-capture
// traffic accounting implements ClientSessionRegistry and is installed there
// at start-up. Until it is, g_traffic_statistics is null and nothing is
// registered.
//
// Session key: 128 bits naming one IPv4 client connection of the proxy. The
// high 64 bits are the proxy's side (address as a 32-bit number in host byte
// order shifted left by 32, plus the port in host byte order), the low 64
// bits the client's side, formed the same way.
//
// Thread safety: registerClientRequest is called on the proxy's transaction
// and network threads at once; implementations guard themselves.
// g_traffic_statistics is used under g_traffic_statistics_mutex held shared
// and replaced only under it held exclusively (start-up and shutdown), so a
// registration in flight never meets a freed object; while it is null a
// registration returns without taking the mutex.

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>

struct sockaddr;

namespace tavrel {

using TcpSessionKey = unsigned __int128;

class ClientSessionRegistry {
 public:
  virtual ~ClientSessionRegistry() = default;
  // Binds the session to `host`; `insert` creates an unknown session, else
  // only a known one is bound.
  virtual void registerClientRequest(const TcpSessionKey key, const std::string& host, bool insert) = 0;
};

TcpSessionKey makeSessionKey(uint32_t local_address, uint16_t local_port, uint32_t remote_address,
                             uint16_t remote_port);
inline uint64_t sessionKeyHigh(TcpSessionKey key) { return static_cast<uint64_t>(key >> 64); }
inline uint64_t sessionKeyLow(TcpSessionKey key) { return static_cast<uint64_t>(key); }

extern std::atomic<ClientSessionRegistry*> g_traffic_statistics;
extern std::shared_mutex g_traffic_statistics_mutex;

// Installs the process's registry (start-up, before the hooks).
void installTrafficStatistics(ClientSessionRegistry* registry);
// Takes the registry out for deletion (shutdown): waits for registrations in
// flight, and later ones find none. Null when none was installed.
ClientSessionRegistry* takeTrafficStatistics();
// Hands one registration to the installed registry; without one (before
// start-up, after shutdown) returns at once, taking no lock.
void registerSession(TcpSessionKey key, const std::string& host, bool insert);

// Reports which host the client connection between `local` (the proxy's
// end) and `remote` (the client's end) serves. Does nothing unless both
// addresses are present and `host` is not empty; IPv6 and other families
// are logged and not registered.
void registerHelper(const sockaddr* local, const sockaddr* remote, const std::string& host, bool insert);

}  // namespace tavrel
