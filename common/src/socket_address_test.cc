/*
 * Holds the hand-written IPv4 formatter against inet_ntop for 6561 addresses, nine byte values in
 * four positions, both directly and through the general sockaddr function, then checks IPv6 text
 * and the cases that give an empty string.
 */
#include "common/src/socket_address.h"

#include <gtest/gtest.h>

#include <string>

namespace cdn_common {
namespace {

std::string ntopText(const in_addr& address) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, buf, sizeof buf);
  return buf;
}

// Every byte value where the digit count changes, in every position: the
// text is inet_ntop's.
TEST(SocketAddressTest, Ipv4TextIsInetNtops) {
  const unsigned edges[] = {0, 1, 9, 10, 99, 100, 199, 200, 255};
  for (unsigned a : edges) {
    for (unsigned b : edges) {
      for (unsigned c : edges) {
        for (unsigned d : edges) {
          sockaddr_in in{};
          in.sin_family = AF_INET;
          // The first byte goes into the top bits and htonl puts it first in memory, so 10, 0, 0,
          // 1 prints as 10.0.0.1.
          in.sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
          const std::string want = ntopText(in.sin_addr);
          EXPECT_EQ(ipv4Text(in.sin_addr), want);
          EXPECT_EQ(socketAddressText(reinterpret_cast<const sockaddr*>(&in)), want);
        }
      }
    }
  }
}

TEST(SocketAddressTest, OtherFamiliesAndNoAddress) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr), 1);
  EXPECT_EQ(socketAddressText(reinterpret_cast<const sockaddr*>(&in6)), "2001:db8::1");
  sockaddr unknown{};
  // A family that is neither IPv4 nor IPv6 leaves the zeroed buffer untouched.
  unknown.sa_family = AF_UNIX;
  EXPECT_EQ(socketAddressText(&unknown), "");
  EXPECT_EQ(socketAddressText(nullptr), "");
}

}  // namespace
}  // namespace cdn_common
