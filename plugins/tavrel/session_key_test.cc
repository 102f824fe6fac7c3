/*
 * Checks that the two halves of a packed key can be read back, and that swapping the two ends
 * gives a different key, so the argument order matters.
 */
#include <gtest/gtest.h>

#include "plugins/tavrel/session_registry.h"

namespace tavrel {
namespace {

TEST(SessionKey, HighWordIsTheProxySideLowWordTheClientSide) {
  // 10.0.0.5:443 (proxy) <- 192.0.2.7:51000 (client), host byte order.
  const TcpSessionKey key = makeSessionKey(0x0A000005u, 443, 0xC0000207u, 51000);
  EXPECT_EQ(sessionKeyHigh(key), (0x0A000005ull << 32) + 443);
  EXPECT_EQ(sessionKeyLow(key), (0xC0000207ull << 32) + 51000);
  EXPECT_NE(makeSessionKey(1, 2, 3, 4), makeSessionKey(3, 4, 1, 2));
}

}  // namespace
}  // namespace tavrel
