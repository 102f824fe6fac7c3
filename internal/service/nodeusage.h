#pragma once
// The RabbitMQ instruction consumer: takes {"instruct": <operation>, "data":
// <request>} messages from the queue named by confOption.rabbitMqOption and
// runs them through the service layer; a configuration watcher (the fifth of
// the agent) that restarts its puller when the broker settings change.
//
// THE CONSUMER IS NOT BUILT YET. NewNodeUsageRabbitMQ returns a stand-in that
// consumes nothing: as a watcher it accepts every change and, whenever the
// five broker settings are complete and new, logs at warning level that the
// queue is not consumed yet (the broker URL, which may carry a password, is
// never logged). The consumer replaces it behind the same constructor.
//
// Thread safety: Verify/Commit come from the configuration wrapper, Serve
// from the supervisor.

#include <memory>
#include <mutex>

#include "common/logkit/logkit.h"
#include "internal/conf/conf.h"
#include "internal/httpsrv/node_http.h"
#include "internal/sub/sub.h"
#include "pkg/velmarch/service.h"

namespace service {

class NodeUsageRabbitMQ : public velmarch::Service, public conf::Watcher {
 public:
  NodeUsageRabbitMQ(std::shared_ptr<httpsrv::NodeHTTPServer> inner, logkit::Logger logger);

  xerrors::Error Serve(const xsync::Context& ctx) override;
  xerrors::Error Verify(const conf::Conf* old, const conf::Conf& proposed) override;
  void Commit(const conf::Conf* old, const conf::Conf& accepted) override;

 private:
  std::shared_ptr<httpsrv::NodeHTTPServer> inner_;
  logkit::Logger logger_;
  std::mutex mu_;
  entity::RabbitMQConfiguration current_;
  bool has_current_ = false;
};

// Builds the consumer and subscribes it on `wrapper` (applying the current
// settings at once). Cannot fail.
std::shared_ptr<NodeUsageRabbitMQ> NewNodeUsageRabbitMQ(std::shared_ptr<httpsrv::NodeHTTPServer> inner,
                                                        logkit::Logger logger, std::shared_ptr<conf::Wrapper> wrapper,
                                                        sub::CenterSub& bus);

}  // namespace service
