#pragma once
// The RabbitMQ instruction consumer: the control centre's second transport.
//
// `NodeUsageRabbitMQ` consumes the queue named by confOption.rabbitMqOption
// through the event bus's RabbitMQ puller (internal/sub) and turns each
// message {"instruct": <operation>, "data": <request as protobuf JSON>} into
// one call of the service layer (the same `NodeHTTPServer` the HTTP routes
// call). After every "SetConfig" instruction it publishes the outcome on the
// topic "sync-set-node-config-state" (1 success, 2 failure) for the heartbeat.
//
// It is a configuration watcher: a change of the five broker settings stops
// the running puller and, when the new table is complete, starts a new one;
// an unchanged table leaves the running puller alone. As a supervised service
// it only waits for the end, then stops the puller and waits for the message
// in hand.
//
// Delivery: the puller acknowledges a message once handleMQ has returned (a
// redelivered one before it is handled), one message at a time. An error
// returned by handleMQ is only logged by the puller; the message is not
// retried. Start returns at once; the puller connects in the background.
//
// Thread safety: Verify/Commit come from the configuration wrapper, Serve from
// the supervisor, handleMQ from the puller's handler task; Commit and Serve
// are serialised, handleMQ takes no lock of the consumer.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/logkit/logkit.h"
#include "internal/conf/conf.h"
#include "internal/httpsrv/node_http.h"
#include "internal/sub/rabbitmq_puller.h"
#include "internal/sub/sub.h"
#include "pkg/velmarch/service.h"
#include "pkg/xsync/chan.h"

namespace service {

inline constexpr char kSyncSetNodeConfigStateTopic[] = "sync-set-node-config-state";
inline constexpr int kSetNodeConfigSucceeded = 1;
inline constexpr int kSetNodeConfigFailed = 2;
// The consumer tag the puller is created with.
inline constexpr char kConsumerTag[] = "1";
// Instruction data and decoder errors are cut to this many bytes in the log:
// a whole site list is no use in a log line.
inline constexpr size_t kMaxLoggedData = 4096;

// What the consumer needs of a puller; the real one is sub::Puller, tests
// observe creation and stops through their own.
class InstructionPuller {
 public:
  virtual ~InstructionPuller() = default;
  virtual xerrors::Error Start() = 0;
  virtual xerrors::Error RegACK(sub::RabbitMQMsgAckProcessor processor) = 0;
  virtual xerrors::Error Stop() = 0;
};

using PullerFactory = std::function<std::unique_ptr<InstructionPuller>(
    const sub::RabbitMQSettings& settings, const logkit::Logger& logger, const std::string& consumer_tag)>;

// Builds sub::Puller instances.
PullerFactory RabbitMQPullerFactory();

class NodeUsageRabbitMQ : public velmarch::Service, public conf::Watcher {
 public:
  NodeUsageRabbitMQ(std::shared_ptr<httpsrv::NodeHTTPServer> inner, logkit::Logger logger, sub::CenterSub& bus,
                    PullerFactory factory = RabbitMQPullerFactory());
  ~NodeUsageRabbitMQ() override;
  NodeUsageRabbitMQ(const NodeUsageRabbitMQ&) = delete;
  NodeUsageRabbitMQ& operator=(const NodeUsageRabbitMQ&) = delete;

  // Waits for the end of `ctx`, stops the puller, waits for the message in
  // hand; returns no error (the consumer is done for good).
  xerrors::Error Serve(const xsync::Context& ctx) override;
  // Accepts every change.
  xerrors::Error Verify(const conf::Conf* old, const conf::Conf& proposed) override;
  // Follows confOption.rabbitMqOption (see the header comment).
  void Commit(const conf::Conf* old, const conf::Conf& accepted) override;

  // Handles one message body: the puller's processor.
  xerrors::Error handleMQ(const std::string& body);
  // Publishes the outcome of a "SetConfig" instruction.
  void setNodeConfigHook(const xerrors::Error& err);

 private:
  // Puts the token back on every way out of handleMQ.
  xerrors::Error Dispatch(const std::string& instruct, std::string_view data);

  const std::shared_ptr<httpsrv::NodeHTTPServer> inner_;
  const logkit::Logger logger_;
  const sub::Topic<int> sync_node_state_;
  const PullerFactory factory_;
  // Holds its one token while no message is being handled.
  xsync::Chan<int> exit_ch_{1};
  std::mutex mu_;  // guards puller_; serialises Commit and Serve
  // Last member: destroyed (and so stopped) first, while what handleMQ uses
  // is still alive.
  std::unique_ptr<InstructionPuller> puller_;
};

// Builds the consumer, subscribes it on `wrapper` and applies the current
// settings at once (a complete table starts consuming). Cannot fail.
std::shared_ptr<NodeUsageRabbitMQ> NewNodeUsageRabbitMQ(std::shared_ptr<httpsrv::NodeHTTPServer> inner,
                                                        logkit::Logger logger, std::shared_ptr<conf::Wrapper> wrapper,
                                                        sub::CenterSub& bus);
std::shared_ptr<NodeUsageRabbitMQ> NewNodeUsageRabbitMQ(std::shared_ptr<httpsrv::NodeHTTPServer> inner,
                                                        logkit::Logger logger, std::shared_ptr<conf::Wrapper> wrapper,
                                                        sub::CenterSub& bus, PullerFactory factory);

}  // namespace service
