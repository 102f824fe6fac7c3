// The RabbitMQ instruction consumer against the test run's private broker:
// a SetConfig published like the control centre's reaches the service layer
// and its outcome reaches the heartbeat's topic.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/service/nodeusage.h"
#include "internal/service/nodeusage_testing.h"
#include "tests/support/rabbitmq_broker.h"

namespace service {
namespace {

TEST(ConsumerBroker, ConsumesAPublishedSetConfigAndPublishesItsOutcome) {
  auto broker = testsupport::RabbitmqBroker::FromEnvironment();
  ASSERT_TRUE(broker.ok()) << broker.error().ToString();
  const std::string queue = testsupport::UniqueName("nodeusage-q");
  const std::string exchange = testsupport::UniqueName("nodeusage-x");
  {
    // Arranged before the consumer connects, so the message waits in the queue.
    testsupport::AmqpProbe probe(broker->url);
    ASSERT_FALSE(probe.error()) << probe.error().ToString();
    ASSERT_FALSE(probe.DeclareExchange(exchange, "direct", true));
    ASSERT_FALSE(probe.DeclareQueue(queue, true));
    ASSERT_FALSE(probe.Bind(queue, exchange, "instruction"));
    ASSERT_FALSE(probe.Publish(exchange, "instruction",
                               R"({"instruct":"SetConfig","data":{"id":"node-7","memoryUsage":"1024"},"from":"centre"})"));
  }

  auto bus = sub::New();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> states;
  bus->SubscriptTopic(kSyncSetNodeConfigStateTopic, [&](int v) {
    std::lock_guard l(mu);
    states.push_back(v);
    cv.notify_all();
  });
  auto node = std::make_shared<testing::RecordingNode>();
  auto obs = logkit::NewObserver();
  NodeUsageRabbitMQ consumer(node, obs.logger, *bus);

  conf::Conf c;
  c.confOption.rabbitMqOption = {broker->url, exchange, "direct", "instruction", queue};
  consumer.Commit(nullptr, c);

  ASSERT_TRUE(node->AwaitCalls(1, 60));
  auto calls = node->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "SetConfig");
  EXPECT_NE(calls[0].json.find(R"("id":"node-7")"), std::string::npos) << calls[0].json;
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return !states.empty(); }));
    EXPECT_EQ(states, std::vector<int>{kSetNodeConfigSucceeded});
  }

  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
  cancel();
  EXPECT_FALSE(consumer.Serve(ctx));

  testsupport::AmqpProbe probe(broker->url);
  ASSERT_FALSE(probe.error());
  auto ready = probe.Ready(queue);
  ASSERT_TRUE(ready.ok()) << ready.error().ToString();
  EXPECT_EQ(*ready, 0u) << "the handled message was acknowledged";
  // The broker URL carries a password: the consumer's log never shows it.
  for (const auto& e : obs.logs->All()) EXPECT_EQ(e.json.find("guest:guest"), std::string::npos) << e.json;
  (void)probe.DeleteQueue(queue);
}

}  // namespace
}  // namespace service
