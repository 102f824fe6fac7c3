#pragma once
// Loopback TCP ports for tests: one that refuses connections while held, and
// one that was free a moment ago for a program under test to listen on.
//
// Thread safety: a RefusedPort is a plain value owned by one test.

#include <cstdint>

namespace testsupport {

// A 127.0.0.1 port that refuses connections for as long as the object lives:
// bound, never listening.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A 127.0.0.1 port the system just handed out and took back, for a child
// process to listen on.
uint16_t FreeLoopbackPort();

// A socket listening on a fresh 127.0.0.1 port, for a server under test to
// take over; -1 on failure. `port` gets the port.
int ListenLoopback(uint16_t* port);

}  // namespace testsupport
