#pragma once
// rabbitmq: the agent's own RabbitMQ client.
//
// A `Rabbitmq` keeps one broker connection with one channel, re-establishes
// it with exponential back-off (see backoff.h) whenever the connection or the
// channel closes, consumes queues and hands each message body to a handler,
// and publishes messages with a bounded number of retries. The instruction
// puller (internal/sub) is its user in the agent.
//
// The connection task. rabbitmq-c is not thread-safe, so exactly one task
// owns the connection and does all broker I/O: dialling, declaring,
// consuming, acknowledging and publishing. It runs either under a supervisor
// (`Serve`, which dials with back-off from the start) or in the background
// after a successful `Connect`. Handlers run on one task per subscription,
// one message at a time; acknowledgements and publications are handed to the
// connection task, which wakes up for them at once.
//
// Delivery guarantees. With automatic acknowledgement (the default) the
// broker forgets a message as soon as it sends it. With explicit
// acknowledgement (`auto_ack = false`) a message is acknowledged after its
// handler has returned, so a message that was not finished when the
// connection dropped or the client stopped is delivered again. A message that
// arrives marked as redelivered is acknowledged before its handler runs
// (`ack_redelivered_first`): whatever made the first try fail - even a crash
// of the process - can hit it at most once more, and it can never loop.
//
// Stopping (`Close`, or the end of `Serve`'s context) is graceful: the
// consumers are cancelled, messages received but not yet started are left to
// the broker (explicit acknowledgement) and come back to the next consumer,
// the message each handler has in hand is finished and acknowledged, and
// only then are the channel and the connection closed.
//
// Logging. The client writes its progress as single lines to standard error
// with the local date and time in front (see stdlog.h), never to the
// structured log. The broker password is never written: addresses are shown
// with it replaced by "xxxxx", and message bodies are never logged.
//
// Thread safety: every public member may be called from any thread. A handler
// may call Publish; it must not wait for Close (Close called from a handler
// does not wait for the connection task).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/rabbitmq/backoff.h"
#include "common/rabbitmq/stdlog.h"
#include "common/rabbitmq/url.h"
#include "pkg/velmarch/service.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/clock.h"
#include "pkg/xsync/context.h"
#include "pkg/xsync/waitable.h"

namespace rabbitmq {

namespace internal {
class Session;
}  // namespace internal

// Error texts of the library.
inline constexpr const char* kNotConnected = "not connected";
inline constexpr const char* kClosed = "rabbitmq closed";

// Connection settings for the AMQP client.
struct Config {
  // Heartbeat proposed to the broker; the broker's lower proposal wins. Unset:
  // take the broker's proposal.
  std::optional<std::chrono::seconds> heartbeat;
  // The client-properties table sent at login.
  std::map<std::string, std::string> properties;
};

// Used by Connect and Serve when no Config is given: heartbeat 5 s.
Config DefaultConfig();

struct ExchangeOptions {
  std::string name;
  std::string type;  // an AMQP exchange kind: "direct", "fanout", "topic", "headers"
  bool durable = false;
};

// One subscription or one publication.
struct Options {
  // The broker treats each message as acknowledged when it sends it.
  bool auto_ack = true;
  // Queue to declare and consume.
  std::string queue;
  // Binding key when consuming, routing key when publishing.
  std::string key;
  // Declare the queue durable (otherwise auto-delete).
  bool durable_queue = false;
  // With explicit acknowledgement: requeue a message whose handler failed.
  bool requeue = false;
  // Exchange to declare and bind to, or to publish to.
  ExchangeOptions exchange;
  // Consume without declaring an exchange and binding.
  bool without_exchange = false;
  // Messages the broker may push before they are acknowledged (basic.qos);
  // 0 = no limit. Only meaningful with explicit acknowledgement.
  uint16_t prefetch = 0;
  // With explicit acknowledgement: acknowledge (instead of reject) a message
  // whose handler failed.
  bool ack_on_error = false;
  // With explicit acknowledgement: acknowledge a redelivered message before
  // its handler runs.
  bool ack_redelivered_first = true;
};

using Option = std::function<void(Options&)>;

// The defaults, then each option in order.
Options MakeOptions(const std::vector<Option>& options);

// Option helpers.
Option WithAutoAck(bool on);
Option WithQueue(std::string queue);
Option WithKey(std::string key);
Option WithDurableQueue(bool on);
Option WithRequeue(bool on);
Option WithExchange(ExchangeOptions exchange);
Option WithoutExchange();
Option WithPrefetch(uint16_t count);
Option WithAckOnError(bool on);

// Handles one message body. An error is logged (and, with explicit
// acknowledgement, rejects or acknowledges the message as the options say).
// An exception counts as an error; it never ends the subscription.
using Handler = std::function<xerrors::Error(const std::string& body)>;

// What the client needs from its surroundings; tests replace parts.
struct Environment {
  xsync::Clock* clock = nullptr;  // null: the system clock
  LogFunc log;                    // null: StandardLog
  // Called for every failed dial before the first connection of a Serve or
  // Connect run succeeds (later failures are reconnects and are logged).
  // Null: logged as "Error: rabbitmq connect: %v".
  std::function<void(const xerrors::Error&)> on_connect_error;
  // Random numbers in [0, 1) for the back-off's jitter; null: the process's.
  ForeverBackoff::RandomFunc random;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds rpc_timeout{30000};
};

class Rabbitmq final : public velmarch::Service {
 public:
  explicit Rabbitmq(std::string url, std::optional<Config> config = std::nullopt, Environment env = {});
  // Closes the client (see Close) and waits for its tasks.
  ~Rabbitmq() override;
  Rabbitmq(const Rabbitmq&) = delete;
  Rabbitmq& operator=(const Rabbitmq&) = delete;

  // Tuning; set before the connection task starts.
  // Pause before reconnecting after a live connection's deliveries ended.
  xsync::Duration DeliveryCloseDelay{0};
  // Retries after a failed publish attempt.
  uint64_t PublishMaxTries = 0;
  // Pause between publish attempts.
  xsync::Duration PublishRetryDelay{0};

  // Runs the connection task on the calling thread until `ctx` ends or the
  // client is closed: dials with back-off until the broker accepts, keeps
  // the subscriptions consuming across reconnects, and stops gracefully.
  // Returns no error when it ended that way; an error (after logging it) when
  // the task failed unexpectedly, so that a supervisor restarts it. Fails at
  // once when another connection task is running.
  xerrors::Error Serve(const xsync::Context& ctx) override;

  // One dial attempt on the calling thread. On success the connection is
  // handed to a background connection task, which keeps it up until Close.
  // Returns the dial's error otherwise (the client stays unconnected).
  xerrors::Error Connect();

  // Stops the connection task gracefully and waits for it (unless called
  // from a handler). "not connected" when no connection task was ever
  // started; a second Close returns no error. A closed client stays closed.
  xerrors::Error Close();

  // Declares an exchange on the current channel: durable per the option, not
  // auto-delete, not internal. "not connected" while no connection is up.
  xerrors::Error Exchange(const ExchangeOptions& exchange);

  // Registers `handler` for the queue the options name. Consumption starts
  // as soon as a connection is up - also when Subscribe comes before the
  // first connection - and is set up again after every reconnect. "rabbitmq
  // closed" after Close.
  xerrors::Error Subscribe(Handler handler, const std::vector<Option>& options = {});

  // Publishes `body` to the exchange `options.exchange.name` with routing key
  // `options.key` (transient, no properties). Each attempt waits for a
  // connection, for `ctx` to end (its error) or for Close ("rabbitmq
  // closed"); an attempt still waiting when the connection task ends fails
  // with "not connected". Up to 1 + PublishMaxTries attempts,
  // PublishRetryDelay apart. Without publisher confirmations, success means
  // the broker connection took the message.
  xerrors::Error Publish(const xsync::Context& ctx, const std::string& body, const std::vector<Option>& options = {});

  // True while a connection is up.
  bool Connected() const;
  // True once Close has been called (the client may still be stopping).
  bool Closing() const { return closed_.IsSet(); }
  // True on this client's connection task or one of its handler tasks, where
  // waiting for the client to stop would wait for oneself.
  bool OnOwnTask() const;
  // The address with its password hidden, for messages.
  const std::string& DisplayURL() const { return display_url_; }

 private:
  struct Subscription;
  struct Completion;
  struct Request;
  struct Slot;
  struct Run;

  xerrors::Error RunGuarded(const xsync::Context& ctx, std::unique_ptr<internal::Session> first);
  xerrors::Error RunConnection(const xsync::Context& ctx, Run& run, std::unique_ptr<internal::Session> session);
  xerrors::Error Pump(const xsync::Context& ctx, Run& run, internal::Session& s);
  xerrors::Result<std::unique_ptr<internal::Session>> Dial();
  void StartWorkers(Run& run);
  void StopWorkers(Run& run);
  void Worker(Run& run, Slot& slot);
  xerrors::Error PublishOnce(const xsync::Context& ctx, const std::string& body, const Options& o);
  bool StopRequested(const xsync::Context& ctx) const;
  void Wake();
  void SetConnected(bool up);
  void Log(const std::string& line) const;

  const std::string url_;
  const std::string display_url_;
  const std::optional<Config> config_;
  xsync::Clock& clock_;
  LogFunc log_;
  std::function<void(const xerrors::Error&)> on_connect_error_;
  ForeverBackoff::RandomFunc random_;
  const std::chrono::milliseconds connect_timeout_;
  const std::chrono::milliseconds rpc_timeout_;
  // Wakes the connection task from its poll(2): a request, a subscription, a
  // handler that finished, Close.
  int wake_fd_ = -1;

  // Set once by Close (or the destructor).
  xsync::Event closed_;

  mutable std::mutex mu_;
  std::condition_variable idle_cv_;
  bool running_ = false;         // a connection task is running (or Connect is dialling)
  bool ever_started_ = false;    // a connection task was started once
  bool rejecting_ = false;       // the task is ending: new requests fail at once
  bool connected_ = false;
  bool close_done_ = false;      // Close has been called (after a start)
  xerrors::Error close_result_;  // of the last graceful stop
  uint64_t generation_ = 0;      // bumped for every new connection
  uint64_t subs_version_ = 0;    // bumped by Subscribe
  std::vector<std::shared_ptr<Subscription>> subs_;
  std::deque<std::shared_ptr<Request>> requests_;
  std::thread background_;       // the task started by Connect
};

}  // namespace rabbitmq
