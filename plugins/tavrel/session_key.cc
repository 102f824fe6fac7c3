/*
 * Packs both ends of a connection into one key, the local end in the upper 64 bits and the remote
 * end in the lower, each as address * 2^32 + port.
 */
#include "plugins/tavrel/session_registry.h"

namespace tavrel {

TcpSessionKey makeSessionKey(uint32_t local_address, uint16_t local_port, uint32_t remote_address,
                             uint16_t remote_port) {
  const uint64_t high = (static_cast<uint64_t>(local_address) << 32) + local_port;
  const uint64_t low = (static_cast<uint64_t>(remote_address) << 32) + remote_port;
  return (static_cast<TcpSessionKey>(high) << 64) | low;
}

}  // namespace tavrel
