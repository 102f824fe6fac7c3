#pragma once
// One AMQP 0-9-1 connection with one channel, over rabbitmq-c. Internal to
// the broker client.
//
// rabbitmq-c is not thread-safe: a Session belongs to the one task that
// opened it (the client's connection task) and is used by nothing else.
// Reading never blocks: Read() returns what has already arrived, and the
// owner waits for the socket with poll(2) on fd().

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "common/rabbitmq/url.h"
#include "pkg/xerrors/error.h"

namespace rabbitmq::internal {

struct DialSettings {
  // Heartbeat the client proposes; the broker's proposal wins when it is
  // lower. Zero turns heartbeats off.
  std::chrono::seconds heartbeat{5};
  // The client-properties table (text values).
  std::map<std::string, std::string> properties;
  std::chrono::milliseconds connect_timeout{10000};
  // Limit of each synchronous broker call (declare, bind, consume...): a
  // broker that stops answering must not hang the connection task.
  std::chrono::milliseconds rpc_timeout{30000};
};

class Session {
 public:
  // One message pushed by the broker to one of our consumers.
  struct Delivery {
    std::string consumer_tag;
    uint64_t delivery_tag = 0;
    bool redelivered = false;
    std::string body;
  };
  // Nothing (more) has arrived.
  struct Idle {};
  // The broker cancelled a consumer (its queue was deleted, for instance).
  struct Cancelled {
    std::string consumer_tag;
  };
  // The channel or the whole connection is gone; the session is unusable.
  struct Lost {
    bool channel_only = false;
    xerrors::Error reason;
  };
  using Event = std::variant<Idle, Delivery, Cancelled, Lost>;

  // Dials `url` (TCP, or TLS verified against the system's CA bundle for
  // amqps), logs in with PLAIN and opens channel 1. Errors name the broker
  // as `display` (the URI with its password hidden).
  static xerrors::Result<std::unique_ptr<Session>> Open(const BrokerURL& url, const DialSettings& settings,
                                                        const std::string& display);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The socket to poll for input.
  int fd() const;
  // The negotiated heartbeat in seconds (0: none).
  int heartbeat() const;
  // False once the channel or connection failed; every call then fails.
  bool usable() const { return channel_open_ && connection_open_; }

  xerrors::Error Qos(uint16_t prefetch_count);
  // Returns the queue's name (the broker's choice when `name` is empty).
  xerrors::Result<std::string> DeclareQueue(const std::string& name, bool durable, bool auto_delete);
  xerrors::Error Consume(const std::string& queue, const std::string& consumer_tag, bool no_ack);
  xerrors::Error Cancel(const std::string& consumer_tag);
  xerrors::Error DeclareExchange(const std::string& name, const std::string& type, bool durable);
  xerrors::Error Bind(const std::string& queue, const std::string& exchange, const std::string& key);
  xerrors::Error Ack(uint64_t delivery_tag);
  xerrors::Error Reject(uint64_t delivery_tag, bool requeue);
  // A transient message with only a body; no publisher confirmation.
  xerrors::Error Publish(const std::string& exchange, const std::string& key, const std::string& body);

  // The next event that has already arrived; never blocks for new input.
  Event Read();
  // True when Read() has buffered input to return without touching the
  // socket.
  bool Buffered() const;

  // Closes the channel (when still open), then the connection (each waits
  // for the broker's answer); the error of the connection close is
  // returned. Nothing happens when the connection is already gone.
  xerrors::Error Close();

 private:
  struct Conn;
  explicit Session(std::unique_ptr<Conn> conn);
  xerrors::Error Check(const char* what);
  xerrors::Error CheckStatus(const char* what, int status);

  std::unique_ptr<Conn> conn_;
  bool channel_open_ = true;
  bool connection_open_ = true;
};

}  // namespace rabbitmq::internal
