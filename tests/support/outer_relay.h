#pragma once
// A TCP relay from a private network namespace to the machine's own one:
// a test that moved into a namespace of its own (proxytest::enterPrivateNetwork)
// still reaches a server that runs outside it, such as the test run's
// RabbitMQ broker.
//
//   proxytest::holdOuterNetwork();       // before enterPrivateNetwork(), no threads yet
//   proxytest::enterPrivateNetwork();
//   proxytest::OuterRelay relay;
//   relay.start(5672);                   // 127.0.0.1:5672 inside -> 127.0.0.1:5672 outside
//
// One thread serves the relay: it switches itself (setns acts on the calling
// thread only) into the outer namespace, connects there for each accepted
// connection and copies bytes both ways until either side closes.
//
// Thread safety: start and stop belong to one thread.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace proxytest {

// Keeps a handle on the calling process's current network namespace for
// OuterRelay; "" on success.
std::string holdOuterNetwork();

class OuterRelay {
 public:
  OuterRelay() = default;
  ~OuterRelay();
  OuterRelay(const OuterRelay&) = delete;
  OuterRelay& operator=(const OuterRelay&) = delete;

  // Listens on 127.0.0.1:port in the current namespace and forwards to
  // 127.0.0.1:port of the namespace kept by holdOuterNetwork().
  std::string start(uint16_t port);
  // Closes the listener and every relayed connection.
  void stop();

 private:
  void serve();

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace proxytest
