// The instruction puller against a real broker (the test run's private
// RabbitMQ, see tests/support/rabbitmq_broker.sh).

#include "internal/sub/rabbitmq_puller.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/journal.h"
#include "tests/support/rabbitmq_broker.h"

namespace sub {
namespace {

using testsupport::Journal;

// A processor that holds the message in hand until released.
class Gate {
 public:
  void Enter() {
    std::unique_lock l(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(l, [&] { return open_; });
  }
  bool AwaitEntered(int n = 1) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

class PullerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testsupport::RabbitmqBroker::FromEnvironment();
    ASSERT_TRUE(b.ok()) << b.error().ToString();
    broker_ = *b;
    queue_ = testsupport::UniqueName("puller-q");
    exchange_ = testsupport::UniqueName("puller-x");
  }

  void TearDown() override {
    testsupport::AmqpProbe probe(broker_.url);
    if (!probe.error()) probe.DeleteQueue(queue_);
  }

  std::unique_ptr<Puller> MakePuller(Journal& journal, const std::string& url = "") {
    rabbitmq::Environment env;
    env.log = [&journal](std::string_view l) { journal.Line(l); };
    return std::make_unique<Puller>(url.empty() ? broker_.url : url, exchange_, "direct", queue_, logs_.logger,
                                    "instruction", "1", env);
  }

  // Publishes like the control centre: a persistent message to the exchange.
  void Publish(const std::string& body) {
    testsupport::AmqpProbe probe(broker_.url);
    ASSERT_FALSE(probe.error()) << probe.error().ToString();
    ASSERT_FALSE(probe.Publish(exchange_, "instruction", body));
  }

  bool AwaitConsuming(Journal& journal, size_t times = 1) {
    return journal.AwaitLine("Info: rabbitmq start consume queue: " + queue_, times);
  }

  size_t Ready() {
    testsupport::AmqpProbe probe(broker_.url);
    auto r = probe.Ready(queue_);
    return r.ok() ? *r : 9999;
  }

  testsupport::RabbitmqBroker broker_;
  std::string queue_;
  std::string exchange_;
  logkit::Observer logs_ = logkit::NewObserver();
};

RabbitMQMsgAckProcessor Recording(Journal& journal) {
  return [&journal](const std::string& body) {
    journal.Add(body);
    return xerrors::Error();
  };
}

TEST_F(PullerTest, ConsumesTheBoundQueueOneMessageAtATimeInOrder) {
  Journal journal;
  auto p = MakePuller(journal);
  EXPECT_EQ(p->ConsumerTag, "1");
  ASSERT_FALSE(p->Start());
  ASSERT_FALSE(p->RegACK(Recording(journal)));
  ASSERT_TRUE(AwaitConsuming(journal));
  for (int i = 0; i < 5; ++i) Publish(R"({"instruct":"Stop","n":)" + std::to_string(i) + "}");
  ASSERT_TRUE(journal.AwaitBodies(5));
  auto bodies = journal.Bodies();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bodies[i], R"({"instruct":"Stop","n":)" + std::to_string(i) + "}");
  EXPECT_FALSE(p->Stop());
  EXPECT_FALSE(p->Stop());
  EXPECT_EQ(Ready(), 0u);
  // Bodies are never logged.
  for (const auto& l : journal.Lines()) EXPECT_EQ(l.find("instruct"), std::string::npos) << l;
}

TEST_F(PullerTest, RegisteringBeforeTheConnectionIsUpStillConsumes) {
  // The processor is registered before the connection task has even begun:
  // consumption must start once the connection is up.
  Journal journal;
  auto p = MakePuller(journal);
  ASSERT_FALSE(p->RegACK(Recording(journal)));
  ASSERT_FALSE(p->Start());
  ASSERT_TRUE(AwaitConsuming(journal));
  Publish("first");
  ASSERT_TRUE(journal.AwaitBodies(1));
  EXPECT_EQ(journal.Bodies(), std::vector<std::string>{"first"});
  EXPECT_FALSE(p->Stop());
}

TEST_F(PullerTest, StopBeforeStartIsNotConnected) {
  Journal journal;
  auto p = MakePuller(journal);
  EXPECT_EQ(p->Stop().ToString(), rabbitmq::kNotConnected);
  EXPECT_TRUE(p->Start());  // a stopped puller is not started again
}

TEST_F(PullerTest, FailedOrThrowingProcessorIsLoggedOnceAndTheNextMessageFollows) {
  Journal journal;
  auto p = MakePuller(journal);
  ASSERT_FALSE(p->RegACK([&](const std::string& body) -> xerrors::Error {
    journal.Add(body);
    if (body == "undecodable") return xerrors::Error::Plain("invalid json");
    if (body == "throws") throw std::runtime_error("processor blew up");
    return {};
  }));
  ASSERT_FALSE(p->Start());
  ASSERT_TRUE(AwaitConsuming(journal));
  Publish("undecodable");
  Publish("throws");
  Publish("fine");
  ASSERT_TRUE(journal.AwaitBodies(3));
  EXPECT_EQ(journal.Bodies(), (std::vector<std::string>{"undecodable", "throws", "fine"}));
  EXPECT_FALSE(p->Stop());
  EXPECT_EQ(journal.Count("Waring: rabbitmq subscribe handle: invalid json"), 1u);
  EXPECT_EQ(journal.Count("Panic: rabbitmq subscribe: processor blew up"), 1u);
  // All three were acknowledged: none comes back.
  EXPECT_EQ(Ready(), 0u);
}

TEST_F(PullerTest, MessagesQueuedOrUnhandledAtStopArriveAfterTheNextStart) {
  Journal journal;
  Gate gate;
  auto first = MakePuller(journal);
  ASSERT_FALSE(first->RegACK([&](const std::string& body) {
    journal.Add(body);
    gate.Enter();
    return xerrors::Error();
  }));
  ASSERT_FALSE(first->Start());
  ASSERT_TRUE(AwaitConsuming(journal));
  Publish("a1");
  Publish("a2");
  Publish("a3");
  ASSERT_TRUE(gate.AwaitEntered());
  // Stop while a1 is in hand: Stop finishes and acknowledges it first.
  xerrors::Error stop_err;
  std::thread stopper([&] { stop_err = first->Stop(); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return first->Stopping(); }));
  gate.Open();
  stopper.join();
  EXPECT_FALSE(stop_err) << stop_err.ToString();
  EXPECT_EQ(journal.Bodies(), std::vector<std::string>{"a1"});

  Publish("a4");  // while nobody consumes
  ASSERT_TRUE(testsupport::WaitFor([&] { return Ready() == 3u; }));

  Journal later;
  auto second = MakePuller(later);
  ASSERT_FALSE(second->RegACK(Recording(later)));
  ASSERT_FALSE(second->Start());
  ASSERT_TRUE(later.AwaitBodies(3));
  EXPECT_EQ(later.Bodies(), (std::vector<std::string>{"a2", "a3", "a4"}));
  EXPECT_FALSE(second->Stop());
  EXPECT_EQ(Ready(), 0u);
}

TEST_F(PullerTest, ReconnectsByItselfAfterTheBrokerRestarts) {
  Journal journal;
  Gate gate;
  auto p = MakePuller(journal);
  ASSERT_FALSE(p->RegACK([&](const std::string& body) {
    journal.Add(body);
    if (body == "in-hand") gate.Enter();
    return xerrors::Error();
  }));
  ASSERT_FALSE(p->Start());
  ASSERT_TRUE(AwaitConsuming(journal));
  Publish("before");
  Publish("in-hand");
  ASSERT_TRUE(gate.AwaitEntered());

  // The broker goes away while a message is in hand; its acknowledgement
  // cannot reach the broker any more.
  ASSERT_FALSE(broker_.Down());
  ASSERT_TRUE(testsupport::WaitFor([&] { return !p->Connected(); }));
  gate.Open();
  EXPECT_TRUE(journal.AwaitLine("Warning: connection notify close:"));
  ASSERT_FALSE(broker_.Up());

  ASSERT_TRUE(journal.AwaitLine("Info: rabbitmq reconnect success", 1, 90));
  ASSERT_TRUE(AwaitConsuming(journal, 2));
  Publish("after");
  ASSERT_TRUE(journal.AwaitBodies(4, 60));
  // The unacknowledged message comes once more (and only once), then the new
  // one.
  EXPECT_EQ(journal.Bodies(), (std::vector<std::string>{"before", "in-hand", "in-hand", "after"}));
  EXPECT_FALSE(p->Stop());
  EXPECT_EQ(Ready(), 0u);
  for (const auto& l : journal.Lines()) EXPECT_EQ(l.find("guest:guest"), std::string::npos) << l;
}

// Runs a puller in a child process whose processor reports the body on
// `report_fd` and then ends the process abruptly, as a crash would.
pid_t SpawnCrashingAgent(const std::string& url, const std::string& exchange, const std::string& queue,
                         int report_fd, char who) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::alarm(60);  // never outlive the test
  rabbitmq::Environment env;
  env.log = [](std::string_view) {};
  Puller p(url, exchange, "direct", queue, logkit::Logger(), "instruction", "1", env);
  p.RegACK([report_fd, who](const std::string& body) -> xerrors::Error {
    std::string line = std::string(1, who) + ":" + body + "\n";
    ssize_t n = ::write(report_fd, line.data(), line.size());
    (void)n;
    ::_exit(0);
  });
  p.Start();
  for (;;) ::pause();
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST_F(PullerTest, InstructionThatKillsTheAgentIsTriedAtMostTwice) {
  // Set up queue, exchange and binding the way the puller declares them.
  {
    testsupport::AmqpProbe probe(broker_.url);
    ASSERT_FALSE(probe.error());
    ASSERT_FALSE(probe.DeclareQueue(queue_, true));
    ASSERT_FALSE(probe.DeclareExchange(exchange_, "direct", true));
    ASSERT_FALSE(probe.Bind(queue_, exchange_, "instruction"));
  }
  Publish("poison");

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Two agents in a row die while handling it: the first try, and the
  // second, which took the redelivered message off the queue first.
  for (char who : {'A', 'B'}) {
    pid_t child = SpawnCrashingAgent(broker_.url, exchange_, queue_, fds[1], who);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "agent " << who << " did not get the message";
  }
  ::close(fds[1]);
  EXPECT_EQ(ReadAll(fds[0]), "A:poison\nB:poison\n");
  ::close(fds[0]);

  // A third agent never sees it again; the queue goes on.
  Publish("next");
  Journal journal;
  auto p = MakePuller(journal);
  ASSERT_FALSE(p->RegACK(Recording(journal)));
  ASSERT_FALSE(p->Start());
  ASSERT_TRUE(journal.AwaitBodies(1));
  EXPECT_FALSE(p->Stop());
  EXPECT_EQ(journal.Bodies(), std::vector<std::string>{"next"});
  EXPECT_EQ(Ready(), 0u);
}

}  // namespace
}  // namespace sub
