#include "internal/sub/rabbitmq_puller.h"

#include <chrono>
#include <utility>

namespace sub {
namespace {

// What the client tells the broker about itself.
rabbitmq::Config PullerConfig() {
  rabbitmq::Config c;
  c.properties = {
      {"product", "AMQP 0.9.1 Client"},
      {"version", "1.6.0"},
      {"platform", "zorvik"},
      {"connection_name", "corvane"},
  };
  return c;  // heartbeat left to the broker
}

}  // namespace

bool RabbitMQSettings::Complete() const {
  return !rabbit_url.empty() && !rabbit_exchange_name.empty() && !exchange_type.empty() && !queue_name.empty() &&
         !routing_key.empty();
}

Puller::Puller(std::string uri, std::string exchange_name, std::string exchange_type, std::string queue_name,
               logkit::Logger logger, std::string binding_key, std::string consumer_tag, rabbitmq::Environment env)
    : Uri(std::move(uri)),
      ExchangeName(std::move(exchange_name)),
      ExchangeType(std::move(exchange_type)),
      QueueName(std::move(queue_name)),
      BindingKey(std::move(binding_key)),
      ConsumerTag(std::move(consumer_tag)),
      logger_(logger.With(logkit::String("SERVER", "puller"))),
      env_(std::move(env)) {
  rabbitmq::Environment client_env = env_;
  if (!client_env.on_connect_error) {
    client_env.on_connect_error = [log = logger_](const xerrors::Error& err) {
      log.Error("connect error", logkit::Error(err));
    };
  }
  rabbit_ = std::make_unique<rabbitmq::Rabbitmq>(Uri, PullerConfig(), std::move(client_env));
  rabbit_->DeliveryCloseDelay = std::chrono::milliseconds(100);
  rabbit_->PublishMaxTries = 3;
  rabbit_->PublishRetryDelay = std::chrono::milliseconds(300);
}

Puller::~Puller() { Stop(); }

xerrors::Error Puller::Start() {
  std::lock_guard l(mu_);
  if (stopped_) return xerrors::Error::Plain("puller stopped");
  if (started_) return {};
  started_ = true;
  xsync::Clock& clock = env_.clock != nullptr ? *env_.clock : xsync::SystemClock();
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
  cancel_ = cancel;
  task_ = std::thread([this, ctx = ctx, &clock] {
    // The connection task retries on its own; it only returns an error when
    // it failed unexpectedly, and then it is started again after a pause.
    rabbitmq::ForeverBackoff backoff(clock, env_.random);
    backoff.Wait();  // the first tick is free: every restart waits for a later one
    while (!ctx.IsDone()) {
      xerrors::Error err = rabbit_->Serve(ctx);
      if (!err) return;
      logger_.Error("rabbitmq connection task failed", logkit::Error(err));
      if (!backoff.Wait({&ctx.Done()})) return;
    }
  });
  return {};
}

xerrors::Error Puller::RegACK(RabbitMQMsgAckProcessor processor) {
  rabbitmq::ExchangeOptions exchange;
  exchange.name = ExchangeName;
  exchange.type = ExchangeType;
  exchange.durable = true;
  return rabbit_->Subscribe(rabbitmq::Handler(std::move(processor)),
                            {
                                rabbitmq::WithExchange(exchange),
                                rabbitmq::WithQueue(QueueName),
                                rabbitmq::WithKey(BindingKey),
                                rabbitmq::WithDurableQueue(true),
                                // A message is done once its processor has run;
                                // until then the broker keeps it, and holds back
                                // the next one.
                                rabbitmq::WithAutoAck(false),
                                rabbitmq::WithPrefetch(1),
                                rabbitmq::WithAckOnError(true),
                                rabbitmq::WithRequeue(false),
                            });
}

xerrors::Error Puller::Stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  // Close stops the connection task gracefully - the message in hand is
  // finished and acknowledged first - and reports how the connection closed.
  xerrors::Error result = rabbit_->Close();
  if (rabbit_->OnOwnTask()) {
    // From the processor: the connection task ends once it returns, but
    // waiting for that here would wait for ourselves.
    std::lock_guard l(mu_);
    if (cancel_) cancel_();
    return xerrors::Error::Plain("puller stop requested from its own processor; it ends after the processor returns");
  }
  std::thread task;
  {
    std::lock_guard l(mu_);
    if (cancel_) cancel_();
    task = std::move(task_);
  }
  if (task.joinable() && task.get_id() != std::this_thread::get_id()) task.join();
  return result;
}

xerrors::Error Puller::Serve(const xsync::Context& ctx) { return rabbit_->Serve(ctx); }

bool Puller::Connected() const { return rabbit_->Connected(); }

bool Puller::Stopping() const { return rabbit_->Closing(); }

std::unique_ptr<Puller> NewPuller(std::string uri, std::string exchange_name, std::string exchange_type,
                                  std::string queue_name, logkit::Logger logger, std::string binding_key,
                                  std::string consumer_tag) {
  return std::make_unique<Puller>(std::move(uri), std::move(exchange_name), std::move(exchange_type),
                                  std::move(queue_name), std::move(logger), std::move(binding_key),
                                  std::move(consumer_tag));
}

std::unique_ptr<Puller> NewPuller(const RabbitMQSettings& settings, logkit::Logger logger, std::string consumer_tag) {
  return NewPuller(settings.rabbit_url, settings.rabbit_exchange_name, settings.exchange_type, settings.queue_name,
                   std::move(logger), settings.routing_key, std::move(consumer_tag));
}

}  // namespace sub
