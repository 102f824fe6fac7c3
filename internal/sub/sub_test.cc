#include "internal/sub/sub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/logkit/logkit.h"
#include "pkg/xsync/chan.h"
#include "tests/support/wait.h"

namespace sub {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
constexpr auto kWait = 10s;

// What a subscriber saw, in order, for the test to await.
class Seen {
 public:
  void Add(std::string v) { ch_.TrySend(std::move(v)); }
  std::string Next() {
    auto v = ch_.Recv(xsync::Context::Background(), std::chrono::steady_clock::now() + kWait);
    return v ? *v : "timeout";
  }
  size_t Size() const { return ch_.Size(); }

 private:
  xsync::Chan<std::string> ch_{1000};
};

// A gate per message: the subscriber blocks in its call until the test
// opens the gate for that message. Tests declare gates and journals before
// the bus, so the bus's destructor joins its subscribers before these go.
class Gates {
 public:
  explicit Gates(int n) : gates_(n) {}
  void Pass(int i) { gates_.at(i).Wait(); }
  void Open(int i) { gates_.at(i).Set(); }

 private:
  std::vector<xsync::Event> gates_;
};

TEST(CenterSubTest, TouchTopicTwiceGivesTheSameTopic) {
  CenterSub bus;
  auto a = bus.TouchTopic<std::vector<std::string>>("config-flush");
  auto b = bus.TouchTopic<std::vector<std::string>>("config-flush");
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.Key(), "config-flush");
  EXPECT_FALSE(a == bus.TouchTopic<std::vector<std::string>>("global-domains-modified"));
}

TEST(CenterSubTest, TopicWithoutSubscribersDropsTheMessage) {
  CenterSub bus;
  auto t = bus.TouchTopic<int>("ats-running-expect-state");
  t.Publish(1);
  EXPECT_EQ(bus.Outstanding(), 0u);
  // A later subscriber does not see earlier publications.
  Seen seen;
  bus.SubscriptTopic("ats-running-expect-state", [&](int v) { seen.Add(std::to_string(v)); });
  t.Publish(2);
  EXPECT_EQ(seen.Next(), "2");
}

TEST(CenterSubTest, TopicWithoutArguments) {
  Seen seen;
  CenterSub bus;
  bus.SubscriptTopic("config-loaded", [&] { seen.Add("loaded"); });
  bus.TouchTopic<>("config-loaded").Publish();
  EXPECT_EQ(seen.Next(), "loaded");
}

TEST(CenterSubTest, SlowSubscriberGetsMessagesInOrderAndHoldsThePublisher) {
  Gates gates(3);
  Seen seen;
  std::atomic<int> active{0}, max_active{0};
  CenterSub bus;
  bus.SubscriptTopic("log-subject", [&](const std::string& line) {
    int now = ++active;
    max_active = std::max(max_active.load(), now);
    seen.Add(line);
    gates.Pass(std::stoi(line));
    --active;
  });
  auto topic = bus.TouchTopic<std::string>("log-subject");
  std::atomic<int> published{0};
  std::atomic<bool> publishing_second{false};
  std::thread publisher([&] {
    topic.Publish("0");
    ++published;
    publishing_second = true;
    topic.Publish("1");
    ++published;
    topic.Publish("2");
    ++published;
  });
  EXPECT_EQ(seen.Next(), "0");
  ASSERT_TRUE(testsupport::WaitFor([&] { return publishing_second.load(); }));
  EXPECT_EQ(published.load(), 1);  // the first returned at once; the second waits for "0"
  gates.Open(0);
  EXPECT_EQ(seen.Next(), "1");
  ASSERT_TRUE(testsupport::WaitFor([&] { return published.load() == 2; }));
  gates.Open(1);
  EXPECT_EQ(seen.Next(), "2");
  gates.Open(2);
  publisher.join();
  EXPECT_EQ(published.load(), 3);
  EXPECT_EQ(max_active.load(), 1);
}

TEST(CenterSubTest, TwoSubscribersRunTogetherAndABusyOneHoldsTheNext) {
  Gates first_gates(2), second_gates(2);
  Seen first, second;
  std::atomic<int> in_first{0}, in_second{0};
  CenterSub bus;
  bus.SubscriptTopic("sync-set-node-config-state", [&](int v) {
    ++in_first;
    first.Add(std::to_string(v));
    first_gates.Pass(v);
  });
  bus.SubscriptTopic("sync-set-node-config-state", [&](int v) {
    ++in_second;
    second.Add(std::to_string(v));
    second_gates.Pass(v);
  });
  auto topic = bus.TouchTopic<int>("sync-set-node-config-state");
  topic.Publish(0);
  // Both are inside their call for the same message at the same time.
  EXPECT_EQ(first.Next(), "0");
  EXPECT_EQ(second.Next(), "0");
  std::thread publisher([&] { topic.Publish(1); });
  second_gates.Open(0);  // the second is free, the first still busy with 0
  ASSERT_TRUE(testsupport::WaitFor([&] { return bus.Outstanding() == 1; }));
  EXPECT_EQ(second.Size(), 0u);  // it waits behind the first's hand-over
  first_gates.Open(0);
  EXPECT_EQ(first.Next(), "1");
  EXPECT_EQ(second.Next(), "1");
  first_gates.Open(1);
  second_gates.Open(1);
  publisher.join();
}

TEST(CenterSubTest, ServeReturnsAfterDeliveriesUnderWayHaveReturned) {
  Gates gates(1);
  Seen seen;
  CenterSub bus;
  bus.SubscriptTopic("logging-raw", [&](const std::vector<std::string>& batch) {
    seen.Add(batch.at(0));
    gates.Pass(0);
  });
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
  std::atomic<bool> served{false};
  xerrors::Error result;
  std::thread server([&, ctx = ctx] {
    result = bus.Serve(ctx);
    served = true;
  });
  bus.TouchTopic<std::vector<std::string>>("logging-raw").Publish({"r1"});
  EXPECT_EQ(seen.Next(), "r1");
  cancel();
  EXPECT_EQ(bus.Outstanding(), 1u);
  EXPECT_FALSE(served.load());
  gates.Open(0);
  server.join();
  EXPECT_TRUE(xsync::IsCanceled(result));
  // The bus keeps working after Serve has returned.
  Seen later;
  bus.SubscriptTopic("notify-bbr", [&](bool on) { later.Add(on ? "on" : "off"); });
  bus.TouchTopic<bool>("notify-bbr").Publish(true);
  EXPECT_EQ(later.Next(), "on");
}

TEST(CenterSubTest, SubscriberPublishingOnItsOwnTopicDoesNotDeadlock) {
  Seen seen;
  CenterSub bus;
  auto topic = bus.TouchTopic<int>("config-flush-count");
  bus.SubscriptTopic("config-flush-count", [&](int n) {
    if (n < 3) topic.Publish(n + 1);  // queued behind this call
    seen.Add(std::to_string(n));
  });
  topic.Publish(1);
  EXPECT_EQ(seen.Next(), "1");
  EXPECT_EQ(seen.Next(), "2");
  EXPECT_EQ(seen.Next(), "3");
}

TEST(CenterSubTest, ThrowingSubscriberIsLoggedAndCannotLoopOnItsOwnErrorLine) {
  CenterSub bus;
  auto log_subject = bus.TouchTopic<std::string>("log-subject");
  auto obs = logkit::NewObserver();
  // The agent's error hook: every error entry is published on "log-subject".
  auto logger = obs.logger.WithHook([log_subject](const logkit::Entry& e) {
    if (e.level == logkit::Level::kError) log_subject.Publish(e.message);
  });
  auto restore = logkit::ReplaceGlobals(logger);

  std::atomic<int> failing_calls{0};
  Seen lines;
  bus.SubscriptTopic("log-subject", [&](const std::string&) {
    ++failing_calls;
    throw std::runtime_error("ring full");
  });
  bus.SubscriptTopic("log-subject", [&](const std::string& line) { lines.Add(line); });

  // The other subscriber sees the message and the failure's error line, in
  // either order (they come from two publishers).
  log_subject.Publish("first");
  EXPECT_THAT((std::vector<std::string>{lines.Next(), lines.Next()}),
              ::testing::UnorderedElementsAre("first", "event subscriber panic"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return bus.Outstanding() == 0; }));
  EXPECT_EQ(failing_calls.load(), 1);
  auto logged = obs.logs->FilterMessage("event subscriber panic");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].entry.Find("topic")->Text(), "log-subject");
  EXPECT_EQ(logged[0].entry.Find("error")->Text(), "ring full");

  // It goes on with its next message.
  log_subject.Publish("second");
  EXPECT_THAT((std::vector<std::string>{lines.Next(), lines.Next()}),
              ::testing::UnorderedElementsAre("second", "event subscriber panic"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return failing_calls.load() == 2 && bus.Outstanding() == 0; }));
  EXPECT_EQ(lines.Size(), 0u);
  restore();
}

TEST(CenterSubTest, SubscribersHoldingTopicsAreReleasedWithTheBus) {
  auto bus = New();
  auto topic = bus->TouchTopic<int>("t");
  bus->SubscriptTopic("t", [topic](int n) {
    if (n == 0) topic.Publish(1);
  });
  topic.Publish(0);
  bus.reset();  // delivers what is held, stops the tasks; nothing leaks
  topic.Publish(2);  // goes nowhere
}

TEST(CenterSubDeathTest, OneNameWithTwoArgumentListsStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CenterSub bus;
        bus.TouchTopic<std::string>("log-subject");
        bus.SubscriptTopic("log-subject", [](int) {});
      },
      "topic \"log-subject\" carries std::tuple<std::__cxx11::basic_string");
}

TEST(PrepareTest, HandlesRunTogetherAndTheFirstErrorWins) {
  std::atomic<int> started{0};
  CenterSub bus;
  auto barrier = [&] {
    ++started;
    return testsupport::WaitFor([&] { return started.load() == 2; });
  };
  bus.RegisterPrepareHandle("p", [&](const PrepareArgs& args) -> xerrors::Error {
    if (!barrier()) return xerrors::Error::Plain("not parallel");
    return std::any_cast<int>(args.at(0)) == 7 ? xerrors::Error() : xerrors::Error::Plain("bad arg");
  });
  bus.RegisterPrepareHandle("p", [&](const PrepareArgs&) -> xerrors::Error {
    if (!barrier()) return xerrors::Error::Plain("not parallel");
    return xerrors::Error::Plain("refused");
  });
  auto fn = bus.TouchPrepareFn("p");
  auto err = fn({std::any(7)});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "refused");
  EXPECT_FALSE(bus.TouchPrepareFn("nothing registered")({}));
}

TEST(PrepareTest, NoErrorWhenEveryHandleSucceeds) {
  std::atomic<int> calls{0};
  CenterSub bus;
  for (int i = 0; i < 3; ++i) {
    bus.RegisterPrepareHandle("p", [&](const PrepareArgs&) -> xerrors::Error {
      ++calls;
      return {};
    });
  }
  EXPECT_FALSE(bus.TouchPrepareFn("p")({}));
  EXPECT_FALSE(bus.TouchPrepareFn("p")({}));  // the same function again
  EXPECT_EQ(calls.load(), 6);
}

}  // namespace
}  // namespace sub
