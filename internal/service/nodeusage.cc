#include "internal/service/nodeusage.h"

#include <utility>

#include "pkg/xsync/waitable.h"

namespace service {

namespace {

bool Complete(const entity::RabbitMQConfiguration& r) {
  return !r.rabbitUrl.empty() && !r.rabbitExchangeName.empty() && !r.exchangeType.empty() && !r.queueName.empty() &&
         !r.routingKey.empty();
}

}  // namespace

NodeUsageRabbitMQ::NodeUsageRabbitMQ(std::shared_ptr<httpsrv::NodeHTTPServer> inner, logkit::Logger logger)
    : inner_(std::move(inner)), logger_(std::move(logger)) {}

xerrors::Error NodeUsageRabbitMQ::Serve(const xsync::Context& ctx) {
  xsync::Select(ctx.clock(), {&ctx.Done()});
  return ctx.Err();
}

xerrors::Error NodeUsageRabbitMQ::Verify(const conf::Conf*, const conf::Conf&) { return {}; }

void NodeUsageRabbitMQ::Commit(const conf::Conf*, const conf::Conf& accepted) {
  std::lock_guard l(mu_);
  const auto& next = accepted.confOption.rabbitMqOption;
  if (has_current_ && next == current_) return;
  current_ = next;
  has_current_ = true;
  if (Complete(next)) {
    logger_.Warn("the RabbitMQ instruction consumer is not built yet: the queue is not consumed",
                 logkit::String("queue", next.queueName), logkit::String("exchange", next.rabbitExchangeName));
  }
}

std::shared_ptr<NodeUsageRabbitMQ> NewNodeUsageRabbitMQ(std::shared_ptr<httpsrv::NodeHTTPServer> inner,
                                                        logkit::Logger logger, std::shared_ptr<conf::Wrapper> wrapper,
                                                        sub::CenterSub&) {
  auto consumer = std::make_shared<NodeUsageRabbitMQ>(std::move(inner), std::move(logger));
  consumer->Commit(nullptr, *wrapper->Current());
  wrapper->Subscript(consumer.get());
  return consumer;
}

}  // namespace service
