// The client against a real broker (the test run's private RabbitMQ, see
// tests/support/rabbitmq_broker.sh).

#include "common/rabbitmq/rabbitmq.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/journal.h"
#include "tests/support/rabbitmq_broker.h"

namespace rabbitmq {
namespace {

using testsupport::Journal;

class RabbitmqBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testsupport::RabbitmqBroker::FromEnvironment();
    ASSERT_TRUE(b.ok()) << b.error().ToString();
    broker_ = *b;
    queue_ = testsupport::UniqueName("rmq-q");
    exchange_ = testsupport::UniqueName("rmq-x");
  }

  Environment Env() {
    Environment env;
    env.log = [this](std::string_view l) { journal_.Line(l); };
    return env;
  }

  std::vector<Option> SubscribeOptions(bool manual) {
    std::vector<Option> o = {WithQueue(queue_), WithKey("k"), WithExchange({exchange_, "direct", false})};
    if (manual) {
      o.push_back(WithAutoAck(false));
      o.push_back(WithPrefetch(1));
      o.push_back(WithAckOnError(true));
    }
    return o;
  }

  // Publishes through a second client of the library.
  void Publish(const std::string& body) {
    if (!publisher_) {
      publisher_ = std::make_unique<Rabbitmq>(broker_.url, std::nullopt, Env());
      ASSERT_FALSE(publisher_->Connect());
    }
    ASSERT_FALSE(publisher_->Publish(xsync::Context::Background(), body,
                                     {WithExchange({exchange_, "direct", false}), WithKey("k")}));
  }

  testsupport::RabbitmqBroker broker_;
  std::string queue_;
  std::string exchange_;
  Journal journal_;
  std::unique_ptr<Rabbitmq> publisher_;
};

TEST_F(RabbitmqBrokerTest, PublishedMessagesReachTheHandlerInOrder) {
  Rabbitmq consumer(broker_.url, std::nullopt, Env());
  ASSERT_FALSE(consumer.Subscribe(
      [&](const std::string& body) {
        journal_.Add(body);
        return xerrors::Error();
      },
      SubscribeOptions(false)));
  ASSERT_FALSE(consumer.Connect());
  ASSERT_TRUE(journal_.AwaitLine("Info: rabbitmq start consume queue: " + queue_));
  for (int i = 0; i < 5; ++i) Publish("m" + std::to_string(i));
  ASSERT_TRUE(journal_.AwaitBodies(5));
  EXPECT_EQ(journal_.Bodies(), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  EXPECT_FALSE(consumer.Close());
  EXPECT_FALSE(consumer.Close());
}

TEST_F(RabbitmqBrokerTest, HandlerThatThrowsDoesNotEndTheSubscription) {
  Rabbitmq consumer(broker_.url, std::nullopt, Env());
  ASSERT_FALSE(consumer.Subscribe(
      [&](const std::string& body) -> xerrors::Error {
        journal_.Add(body);
        if (body == "boom") throw std::runtime_error("handler blew up");
        return {};
      },
      [&] {
        auto o = SubscribeOptions(true);
        o.push_back(WithDurableQueue(true));
        return o;
      }()));
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
  std::thread serve([&, ctx = ctx] { EXPECT_FALSE(consumer.Serve(ctx)); });
  ASSERT_TRUE(journal_.AwaitLine("Info: rabbitmq start consume queue: " + queue_));
  Publish("boom");
  Publish("after");
  ASSERT_TRUE(journal_.AwaitBodies(2));
  EXPECT_EQ(journal_.Bodies(), (std::vector<std::string>{"boom", "after"}));
  EXPECT_TRUE(journal_.AwaitLine("Panic: rabbitmq subscribe: handler blew up"));
  cancel();
  serve.join();
  // Both were acknowledged: nothing is left for the next consumer.
  testsupport::AmqpProbe probe(broker_.url);
  ASSERT_FALSE(probe.error()) << probe.error().ToString();
  auto ready = probe.Ready(queue_);
  ASSERT_TRUE(ready.ok()) << ready.error().ToString();
  EXPECT_EQ(*ready, 0u);
  EXPECT_FALSE(probe.DeleteQueue(queue_));
}

TEST_F(RabbitmqBrokerTest, StopFinishesTheMessageInHandAndLeavesTheRestQueued) {
  // A durable queue keeps what the first consumer did not take.
  std::vector<Option> opts = SubscribeOptions(true);
  opts.push_back(WithDurableQueue(true));

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  auto first = std::make_unique<Rabbitmq>(broker_.url, std::nullopt, Env());
  ASSERT_FALSE(first->Subscribe(
      [&](const std::string& body) {
        journal_.Add(body);
        std::unique_lock l(mu);
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
        return xerrors::Error();
      },
      opts));
  ASSERT_FALSE(first->Connect());
  ASSERT_TRUE(journal_.AwaitLine("Info: rabbitmq start consume queue: " + queue_));
  for (int i = 0; i < 4; ++i) Publish("m" + std::to_string(i));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return entered; }));
  }
  // Close while m0 is in hand: it must wait for the handler.
  xerrors::Error close_err;
  std::thread closer([&] { close_err = first->Close(); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return first->Closing(); }));
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  closer.join();
  EXPECT_FALSE(close_err) << close_err.ToString();
  EXPECT_EQ(journal_.Bodies(), std::vector<std::string>{"m0"});

  testsupport::AmqpProbe probe(broker_.url);
  ASSERT_FALSE(probe.error());
  ASSERT_TRUE(testsupport::WaitFor([&] {
    auto r = probe.Ready(queue_);
    return r.ok() && *r == 3u;
  })) << "m1..m3 should be back in the queue";

  // A new consumer gets exactly the rest, once each.
  Rabbitmq second(broker_.url, std::nullopt, Env());
  ASSERT_FALSE(second.Subscribe(
      [&](const std::string& body) {
        journal_.Add(body);
        return xerrors::Error();
      },
      opts));
  ASSERT_FALSE(second.Connect());
  ASSERT_TRUE(journal_.AwaitBodies(4));
  EXPECT_EQ(journal_.Bodies(), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  EXPECT_FALSE(second.Close());
  EXPECT_FALSE(probe.DeleteQueue(queue_));
}

TEST_F(RabbitmqBrokerTest, HandlerErrorRejectsWithoutRequeue) {
  std::vector<Option> opts = {WithQueue(queue_), WithKey("k"), WithExchange({exchange_, "direct", false}),
                              WithAutoAck(false), WithPrefetch(1), WithDurableQueue(true)};
  Rabbitmq consumer(broker_.url, std::nullopt, Env());
  ASSERT_FALSE(consumer.Subscribe(
      [&](const std::string& body) -> xerrors::Error {
        journal_.Add(body);
        if (body == "bad") return xerrors::Error::Plain("cannot use it");
        return {};
      },
      opts));
  ASSERT_FALSE(consumer.Connect());
  ASSERT_TRUE(journal_.AwaitLine("Info: rabbitmq start consume queue: " + queue_));
  Publish("bad");
  Publish("good");
  ASSERT_TRUE(journal_.AwaitBodies(2));
  EXPECT_TRUE(journal_.AwaitLine("Waring: rabbitmq subscribe handle: cannot use it"));
  EXPECT_FALSE(consumer.Close());
  EXPECT_EQ(journal_.Bodies(), (std::vector<std::string>{"bad", "good"}));
  testsupport::AmqpProbe probe(broker_.url);
  auto ready = probe.Ready(queue_);
  ASSERT_TRUE(ready.ok()) << ready.error().ToString();
  EXPECT_EQ(*ready, 0u);
  EXPECT_FALSE(probe.DeleteQueue(queue_));
}

TEST_F(RabbitmqBrokerTest, WrongPasswordIsRefusedAndNeverLogged) {
  std::string url = broker_.url;
  url.replace(url.find("guest:guest"), 11, "guest:Not-The-Pa55word");
  Rabbitmq r(url, std::nullopt, Env());
  auto err = r.Connect();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString().find("Not-The-Pa55word"), std::string::npos) << err.ToString();
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
  std::thread serve([&, ctx = ctx] { r.Serve(ctx); });
  ASSERT_TRUE(journal_.AwaitLine("Error: rabbitmq connect: dial amqp://guest:xxxxx@"));
  cancel();
  serve.join();
  for (const auto& l : journal_.Lines()) EXPECT_EQ(l.find("Not-The-Pa55word"), std::string::npos) << l;
}

TEST_F(RabbitmqBrokerTest, ExchangeDeclaresOnTheLiveConnection) {
  Rabbitmq r(broker_.url, std::nullopt, Env());
  EXPECT_EQ(r.Exchange({exchange_, "fanout", false}).ToString(), kNotConnected);
  ASSERT_FALSE(r.Connect());
  EXPECT_FALSE(r.Exchange({exchange_, "fanout", false}));
  testsupport::AmqpProbe probe(broker_.url);
  // Declaring it again with the same kind succeeds only if it exists as a fanout.
  EXPECT_FALSE(probe.DeclareExchange(exchange_, "fanout", false));
  EXPECT_FALSE(r.Close());
}

}  // namespace
}  // namespace rabbitmq
