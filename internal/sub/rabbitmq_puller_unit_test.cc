// The puller's behaviour without a broker: how it reports a broker it cannot
// reach.

#include <gtest/gtest.h>

#include "internal/sub/rabbitmq_puller.h"
#include "tests/support/loopback_port.h"
#include "tests/support/wait.h"

namespace sub {
namespace {

using testsupport::RefusedPort;

TEST(PullerUnitTest, UnreachableBrokerLogsEachAttemptWithBackOffAndNoPassword) {
  RefusedPort port;
  xsync::FakeClock clock;
  auto logs = logkit::NewObserver();
  rabbitmq::Environment env;
  env.clock = &clock;
  env.log = [](std::string_view) {};
  env.random = [] { return 0.5; };
  Puller p("amqp://node:Sup3rSecret@127.0.0.1:" + std::to_string(port.port()) + "/", "x", "direct", "q",
           logs.logger, "k", "1", env);
  ASSERT_FALSE(p.Start());

  auto attempts = [&] { return logs.logs->FilterMessage("connect error").size(); };
  // Two attempts at once, then the task waits for the clock: no busy loop.
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(attempts(), 2u);
  clock.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(testsupport::WaitFor([&] { return attempts() == 3u; }));
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(attempts(), 3u);

  EXPECT_FALSE(p.Stop());
  for (const auto& o : logs.logs->FilterMessage("connect error")) {
    EXPECT_EQ(o.entry.level, logkit::Level::kError);
    const logkit::Field* err = o.entry.Find("error");
    ASSERT_NE(err, nullptr);
    EXPECT_NE(err->Text().find("node:xxxxx@127.0.0.1"), std::string::npos) << err->Text();
    EXPECT_EQ(o.json.find("Sup3rSecret"), std::string::npos) << o.json;
    const logkit::Field* server = o.entry.Find("SERVER");
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->Text(), "puller");
  }
}

TEST(PullerUnitTest, SettingsAreCompleteOnlyWithAllFive) {
  RabbitMQSettings s{"amqp://h/", "x", "direct", "k", "q"};
  EXPECT_TRUE(s.Complete());
  for (std::string RabbitMQSettings::*f :
       {&RabbitMQSettings::rabbit_url, &RabbitMQSettings::rabbit_exchange_name, &RabbitMQSettings::exchange_type,
        &RabbitMQSettings::routing_key, &RabbitMQSettings::queue_name}) {
    RabbitMQSettings t = s;
    t.*f = "";
    EXPECT_FALSE(t.Complete());
  }
}

}  // namespace
}  // namespace sub
