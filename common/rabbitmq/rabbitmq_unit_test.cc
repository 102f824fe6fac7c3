// The client's behaviour that needs no broker: its lifecycle errors, how it
// waits, the pace of its connection attempts and what its log shows.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "common/rabbitmq/rabbitmq.h"
#include "common/rabbitmq/stdlog.h"
#include "tests/support/loopback_port.h"

namespace rabbitmq {
namespace {

using testsupport::RefusedPort;

using std::chrono::milliseconds;

// Collects log lines and failed connection attempts from the client's tasks.
class Recorder {
 public:
  void Line(std::string_view l) {
    std::lock_guard g(mu_);
    lines_.emplace_back(l);
    cv_.notify_all();
  }
  void Attempt(const xerrors::Error& err) {
    std::lock_guard g(mu_);
    errors_.push_back(err.ToString());
    cv_.notify_all();
  }
  bool AwaitAttempts(size_t n) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(20), [&] { return errors_.size() >= n; });
  }
  size_t Attempts() {
    std::lock_guard g(mu_);
    return errors_.size();
  }
  std::vector<std::string> Errors() {
    std::lock_guard g(mu_);
    return errors_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> errors_;
};

TEST(RabbitmqTest, CloseBeforeAnyStartIsNotConnected) {
  Rabbitmq r("amqp://127.0.0.1:1/");
  auto err = r.Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), kNotConnected);
  // Subscribing needs no connection: consumption starts once one is up.
  EXPECT_FALSE(r.Subscribe([](const std::string&) { return xerrors::Error(); }, {WithQueue("q")}));
}

TEST(RabbitmqTest, ClosedClientRefusesWorkAndSecondCloseIsQuiet) {
  RefusedPort port;
  xsync::FakeClock clock;
  Recorder rec;
  Environment env;
  env.clock = &clock;
  env.log = [&](std::string_view l) { rec.Line(l); };
  env.on_connect_error = [&](const xerrors::Error& e) { rec.Attempt(e); };
  Rabbitmq r("amqp://127.0.0.1:" + std::to_string(port.port()) + "/", std::nullopt, env);
  std::thread serve([&] { EXPECT_FALSE(r.Serve(xsync::Context::Background(clock))); });
  ASSERT_TRUE(rec.AwaitAttempts(1));
  EXPECT_FALSE(r.Close());
  serve.join();
  EXPECT_FALSE(r.Close());
  auto sub = r.Subscribe([](const std::string&) { return xerrors::Error(); });
  EXPECT_EQ(sub.ToString(), kClosed);
  auto pub = r.Publish(xsync::Context::Background(clock), "x");
  EXPECT_EQ(pub.ToString(), kClosed);
  EXPECT_FALSE(r.Serve(xsync::Context::Background(clock)));  // done for good, at once
}

TEST(RabbitmqTest, PublishWaitsForAConnectionUntilTheContextEnds) {
  Rabbitmq r("amqp://127.0.0.1:1/");
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
  std::thread canceller([c = cancel] { c(); });
  auto err = r.Publish(ctx, "body", {WithKey("k")});
  canceller.join();
  EXPECT_TRUE(xsync::IsCanceled(err)) << err.ToString();
}

TEST(RabbitmqTest, ConnectAttemptsBackOffInsteadOfSpinning) {
  RefusedPort port;
  xsync::FakeClock clock;
  Recorder rec;
  Environment env;
  env.clock = &clock;
  env.log = [&](std::string_view l) { rec.Line(l); };
  env.on_connect_error = [&](const xerrors::Error& e) { rec.Attempt(e); };
  env.random = [] { return 0.5; };  // no jitter: the nominal schedule
  Rabbitmq r("amqp://agent:hunter2@127.0.0.1:" + std::to_string(port.port()) + "/", std::nullopt, env);
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
  std::thread serve([&, ctx = ctx] { EXPECT_FALSE(r.Serve(ctx)); });

  // The first retry comes at once, then the task waits on the clock.
  ASSERT_TRUE(rec.AwaitAttempts(2));
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(rec.Attempts(), 2u);
  const int64_t intervals_us[] = {100000, 150000, 225000, 337500};
  size_t want = 2;
  for (int64_t us : intervals_us) {
    clock.Advance(std::chrono::microseconds(us - 1));
    EXPECT_EQ(rec.Attempts(), want) << "before the " << us << " us interval ended";
    clock.Advance(std::chrono::microseconds(1));
    ASSERT_TRUE(rec.AwaitAttempts(++want));
    ASSERT_TRUE(clock.AwaitPending(1));
    EXPECT_EQ(rec.Attempts(), want);
  }
  cancel();
  serve.join();

  for (const auto& e : rec.Errors()) {
    EXPECT_NE(e.find("amqp://agent:xxxxx@127.0.0.1:"), std::string::npos) << e;
    EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
  }
  EXPECT_FALSE(r.Connected());
}

TEST(RabbitmqTest, ConnectErrorsAreLoggedWithoutThePassword) {
  RefusedPort port;
  Recorder rec;
  Environment env;
  env.log = [&](std::string_view l) {
    rec.Line(l);
    rec.Attempt(xerrors::Error());
  };
  Rabbitmq r("amqp://agent:hunter2@127.0.0.1:" + std::to_string(port.port()) + "/", std::nullopt, env);
  auto err = r.Connect();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString().find("hunter2"), std::string::npos) << err.ToString();
  EXPECT_NE(err.ToString().find("agent:xxxxx@"), std::string::npos) << err.ToString();

  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
  std::thread serve([&, ctx = ctx] { r.Serve(ctx); });
  ASSERT_TRUE(rec.AwaitAttempts(1));
  cancel();
  serve.join();
  auto lines = rec.Lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_NE(l.find("Error: rabbitmq connect: dial amqp://agent:xxxxx@"), std::string::npos) << l;
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace rabbitmq
