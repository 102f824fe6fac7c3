#pragma once
// The agent's consumer of the control centre's instruction queue.
//
// A `Puller` binds the five broker settings of the node configuration
// (`confOption.rabbitMqOption`) to one client of the broker library
// (common/rabbitmq) and hands the body of every message on the queue to a
// processor, one message at a time, in the order of arrival. The RabbitMQ
// instruction consumer owns it: NewPuller, Start, RegACK; Stop at shutdown or
// before a replacement. Alternatively the puller runs as a supervised service
// (`Serve`); its loop ends when the context ends.
//
// Delivery: the queue is consumed with explicit acknowledgement and a
// prefetch of one. A message is acknowledged when its processor has returned,
// with or without an error (the error is logged once, by the client); a
// processor that throws is treated like one that failed and the subscription
// goes on. A message that was not finished when the connection dropped or
// the agent stopped is delivered again; one that arrives marked as
// redelivered is acknowledged before it is processed, so an instruction that
// crashes the agent is tried at most twice. Stop finishes the message in
// hand and acknowledges it before the connection closes.
//
// Connecting: Start returns at once; the connection task dials with
// exponential back-off and jitter (logging "connect error" for each failed
// attempt) and reconnects the same way after a loss. RegACK may come before
// or after the first connection: consumption starts as soon as one is up.
//
// Thread safety: every member may be called from any thread; the processor
// runs on the puller's own handler task.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/logkit/logkit.h"
#include "common/rabbitmq/rabbitmq.h"
#include "pkg/velmarch/service.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/context.h"

namespace sub {

// The five broker settings of `confOption.rabbitMqOption`, as the wiring
// maps them from the configuration record.
struct RabbitMQSettings {
  std::string rabbit_url;            // rabbitUrl
  std::string rabbit_exchange_name;  // rabbitExchangeName
  std::string exchange_type;         // exchangeType
  std::string routing_key;           // routingKey
  std::string queue_name;            // queueName

  // All five are non-empty: only then is there a queue to consume.
  bool Complete() const;
  bool operator==(const RabbitMQSettings&) const = default;
};

// Handles one message body.
using RabbitMQMsgAckProcessor = std::function<xerrors::Error(const std::string& body)>;

class Puller final : public velmarch::Service {
 public:
  // Stores the values and builds the client; connects nothing. `env` lets
  // tests replace the clock, the client's log and the jitter.
  Puller(std::string uri, std::string exchange_name, std::string exchange_type, std::string queue_name,
         logkit::Logger logger, std::string binding_key, std::string consumer_tag,
         rabbitmq::Environment env = {});
  // Stops the puller (see Stop).
  ~Puller() override;
  Puller(const Puller&) = delete;
  Puller& operator=(const Puller&) = delete;

  const std::string Uri;
  const std::string ExchangeName;
  const std::string ExchangeType;
  const std::string QueueName;
  const std::string BindingKey;
  // Kept for the owner; consumption uses a fresh random tag.
  const std::string ConsumerTag;

  // Starts the connection task in the background and returns at once.
  // Fails only on a stopped puller, which is never started again.
  xerrors::Error Start();

  // Subscribes `processor` to the queue: durable queue `QueueName` bound with
  // `BindingKey` to the durable exchange `ExchangeName` of kind
  // `ExchangeType`. "rabbitmq closed" after Stop.
  xerrors::Error RegACK(RabbitMQMsgAckProcessor processor);

  // Finishes and acknowledges the message in hand, closes the connection and
  // ends the connection task; returns the result of the close. "not
  // connected" when the puller was never started; a second Stop returns no
  // error. Called from the processor itself it only asks for the stop (and
  // says so in its error); the puller must then be destroyed from elsewhere.
  xerrors::Error Stop();

  // The connection task as a supervised service: runs until `ctx` ends (then
  // stops gracefully, as Stop does) or the puller is stopped.
  xerrors::Error Serve(const xsync::Context& ctx) override;

  // True while the broker connection is up (for tests and status).
  bool Connected() const;
  // True once Stop has begun (the message in hand may still be running).
  bool Stopping() const;

 private:
  logkit::Logger logger_;
  rabbitmq::Environment env_;
  std::unique_ptr<rabbitmq::Rabbitmq> rabbit_;

  std::mutex mu_;
  bool started_ = false;
  bool stopped_ = false;
  xsync::CancelFunc cancel_;
  std::thread task_;
};

// Builds a puller (the consumer passes the consumer tag "1").
std::unique_ptr<Puller> NewPuller(std::string uri, std::string exchange_name, std::string exchange_type,
                                  std::string queue_name, logkit::Logger logger, std::string binding_key,
                                  std::string consumer_tag);
std::unique_ptr<Puller> NewPuller(const RabbitMQSettings& settings, logkit::Logger logger, std::string consumer_tag);

}  // namespace sub
