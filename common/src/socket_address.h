#pragma once
// Socket address helpers shared by the plug-ins' local control commands.
//
// isLocalControlClient: only a client whose socket address is the IPv4
// loopback address 127.0.0.1 (also written as the IPv4-mapped IPv6 address)
// may send local commands; the check is made on the socket address, never
// on a text form of it.
// socketAddressText: the address without port, as text ("" when absent or
// of another family); ipv4Text: the dotted decimal of an IPv4 address.
//
// Thread safety: pure functions.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace cdn_common {

inline bool isLocalControlClient(const sockaddr* client) {
  if (client == nullptr) return false;
  if (client->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(client);
    return in->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  }
  if (client->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(client);
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return false;
    uint32_t v4 = 0;
    std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, sizeof v4);
    return v4 == htonl(INADDR_LOOPBACK);
  }
  return false;
}

// Dotted decimal of an IPv4 address, as inet_ntop writes it, without the
// formatted printing inet_ntop uses (a request's address is written on every
// request).
inline std::string ipv4Text(const in_addr& address) {
  uint8_t bytes[4];
  std::memcpy(bytes, &address.s_addr, sizeof bytes);
  char buf[INET_ADDRSTRLEN];
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) buf[n++] = '.';
    const unsigned b = bytes[i];
    if (b >= 100) buf[n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) buf[n++] = static_cast<char>('0' + b / 10 % 10);
    buf[n++] = static_cast<char>('0' + b % 10);
  }
  return std::string(buf, n);
}

inline std::string socketAddressText(const sockaddr* address) {
  if (address == nullptr) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    return ipv4Text(reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace cdn_common
