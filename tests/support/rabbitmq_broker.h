#pragma once
// Test access to the private RabbitMQ broker of a test run.
//
// The broker is started once per CTest run by tests/support/rabbitmq_broker.sh
// (fixture "rabbitmq_broker"); tests registered with corvane_broker_test()
// (tests/support/RabbitmqBroker.cmake) get the environment variable
// CORVANE_RABBITMQ_BROKER_ENV naming the file that describes it:
//
//   auto broker = testsupport::RabbitmqBroker::FromEnvironment();
//   ASSERT_TRUE(broker.ok()) << broker.error().ToString();
//   std::string queue = testsupport::UniqueName("my-test");   // names never clash between tests
//   testsupport::AmqpProbe probe(broker->url);                // publish / count / purge directly
//
// Down() and Up() stop and restart the broker process (same ports, same data)
// for reconnect tests; the fixture serialises broker tests with RESOURCE_LOCK,
// so one test's restart never hits another test.
//
// Thread safety: RabbitmqBroker is a plain value; an AmqpProbe belongs to one
// thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/xerrors/error.h"
#include "tests/support/wait.h"

namespace testsupport {

inline constexpr const char* kBrokerEnvVariable = "CORVANE_RABBITMQ_BROKER_ENV";

struct RabbitmqBroker {
  std::string env_file;
  std::string url;  // amqp://guest:guest@127.0.0.1:<port>/
  int amqp_port = 0;
  std::string dir;
  std::string nodename;
  std::string script;

  // Reads the file named by CORVANE_RABBITMQ_BROKER_ENV.
  static xerrors::Result<RabbitmqBroker> FromEnvironment();
  // Reads `env_file` as written by rabbitmq_broker.sh.
  static xerrors::Result<RabbitmqBroker> FromFile(const std::string& env_file);

  // Stops the broker process (the connection of every client drops).
  xerrors::Error Down() const;
  // Starts it again and waits until it accepts AMQP connections.
  xerrors::Error Up() const;
};

// "<prefix>-<pid>-<counter>-<random>": unique per process and call.
std::string UniqueName(std::string_view prefix);

// A blocking rabbitmq-c connection for arranging and checking broker state
// in tests, independent of the client under test.
class AmqpProbe {
 public:
  explicit AmqpProbe(const std::string& url);
  ~AmqpProbe();
  AmqpProbe(const AmqpProbe&) = delete;
  AmqpProbe& operator=(const AmqpProbe&) = delete;

  // The connection error, if the probe could not connect.
  const xerrors::Error& error() const { return error_; }

  xerrors::Error DeclareQueue(const std::string& queue, bool durable);
  xerrors::Error DeclareExchange(const std::string& exchange, const std::string& type, bool durable);
  xerrors::Error Bind(const std::string& queue, const std::string& exchange, const std::string& key);
  // Persistent message to `exchange` (empty: the default exchange, where
  // `key` is the queue name).
  xerrors::Error Publish(const std::string& exchange, const std::string& key, const std::string& body);
  // Messages ready in `queue` (not counting those delivered and not yet
  // acknowledged).
  xerrors::Result<uint32_t> Ready(const std::string& queue);
  // Consumers subscribed to `queue` (0 once a dead consumer's connection has
  // been noticed and its unacknowledged messages are back in the queue).
  xerrors::Result<uint32_t> Consumers(const std::string& queue);
  xerrors::Error DeleteQueue(const std::string& queue);

  struct Got {
    std::string body;
    bool redelivered = false;
    uint64_t delivery_tag = 0;
  };
  // Takes one message with its acknowledgement pending (basic.get); nullopt
  // when the queue is empty.
  xerrors::Result<std::optional<Got>> Get(const std::string& queue);
  xerrors::Error Ack(uint64_t delivery_tag);
  // Drops the connection without closing it properly, as a crashed process
  // would: the broker takes back every unacknowledged message.
  void Abandon();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  xerrors::Error error_;
};

}  // namespace testsupport
