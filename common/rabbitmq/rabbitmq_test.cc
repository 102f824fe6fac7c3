// The client against a real broker (the test run's private RabbitMQ, see
// tests/support/rabbitmq_broker.sh).

#include "common/rabbitmq/rabbitmq.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

// Each test gets fresh queue and exchange names, so tests that share the broker never see each
// other's messages. Handlers and every client made with Env() write to the same journal, and the
// tests wait on its lines and bodies instead of sleeping. An xerrors::Error tests true when it
// holds an error, so ASSERT_FALSE on a call means that it succeeded.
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

  // With `manual`, prefetch 1 holds the broker to one unacknowledged message at a time, and a
  // failed handler still has its message acknowledged. The exchange and key must match those in
  // Publish below, or nothing reaches the queue.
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
  // Declared after journal_ and therefore destroyed before it: the client's log function writes to
  // journal_ until its destructor has waited for its tasks.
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
  // Wait for the consumer before publishing: a direct exchange drops a message when no queue is
  // bound with its key.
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
        // Durable here also means not auto-delete, so the queue outlives the consumer and can be
        // counted after Serve has ended.
        o.push_back(WithDurableQueue(true));
        return o;
      }()));
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
  // Serve occupies its thread until the context ends. The init-capture copies ctx because a
  // structured binding cannot portably be captured by name before C++20.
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
  // Counted only after Serve has returned: a message left unacknowledged goes back to the queue
  // when its channel closes, so it would show up here as ready.
  auto ready = probe.Ready(queue_);
  ASSERT_TRUE(ready.ok()) << ready.error().ToString();
  EXPECT_EQ(*ready, 0u);
  EXPECT_FALSE(probe.DeleteQueue(queue_));
}

TEST_F(RabbitmqBrokerTest, StopFinishesTheMessageInHandAndLeavesTheRestQueued) {
  // A durable queue keeps what the first consumer did not take.
  std::vector<Option> opts = SubscribeOptions(true);
  opts.push_back(WithDurableQueue(true));

  // The gate that holds the handler on m0: the handler sets `entered` and sleeps until the test
  // sets `release`. These locals come before `first`, so they outlive the client whose handler
  // task uses them.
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
  // Release the handler only once Close has begun. Released earlier, m0 could be acknowledged
  // while the client is still consuming, and m1 would be delivered and handled too.
  ASSERT_TRUE(testsupport::WaitFor([&] { return first->Closing(); }));
  {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  closer.join();
  EXPECT_FALSE(close_err) << close_err.ToString();
  // Four messages were published and prefetch 1 kept the broker from pushing m1 while m0 was
  // unacknowledged, so one body is recorded here and three must be ready below.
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
  // The journal still holds m0 from the first client, so four bodies means three new ones.
  ASSERT_TRUE(journal_.AwaitBodies(4));
  EXPECT_EQ(journal_.Bodies(), (std::vector<std::string>{"m0", "m1", "m2", "m3"}));
  EXPECT_FALSE(second.Close());
  EXPECT_FALSE(probe.DeleteQueue(queue_));
}

TEST_F(RabbitmqBrokerTest, HandlerErrorRejectsWithoutRequeue) {
  // SubscribeOptions(true) is not used because it sets WithAckOnError. With the defaults
  // ack_on_error = false and requeue = false, the failed message is rejected and dropped. A
  // requeued "bad" would appear as another body or in the ready count.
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
  // 11 is the length of "guest:guest". If the broker's address did not contain it, find would give
  // npos and replace would throw, so the test cannot go on with the right password.
  url.replace(url.find("guest:guest"), 11, "guest:Not-The-Pa55word");
  Rabbitmq r(url, std::nullopt, Env());
  auto err = r.Connect();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString().find("Not-The-Pa55word"), std::string::npos) << err.ToString();
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
  // A failed Connect leaves the client unconnected and free to run Serve. The two calls cover both
  // ways out for the password: the returned error and the log.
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

// A TCP relay between the client and the broker that the test controls: it
// forwards both ways until told to stop reading from the client (so that a
// large publish stays half-written in the socket), and can then cut the
// client's connection with a reset, as a broker that goes away does.
class Relay {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back. The thread starts
  // last because Run uses the listener and the wake pipe at once.
  explicit Relay(int broker_port) : broker_port_(broker_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::pipe2(wake_, O_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
  }
  // The join must come before Drop and the closes: client_ and upstream_ are plain ints that the
  // relay thread owns while it runs.
  ~Relay() {
    stop_ = true;
    Wake();
    thread_.join();
    Drop(false);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  // Swaps only the port: the last ':' is the one before it, so "...@host:5672/" with port_ 40000
  // becomes "...@host:40000/". Anything after the old port is replaced by "/".
  std::string Url(const std::string& broker_url) const {
    auto at = broker_url.rfind(':');
    return broker_url.substr(0, at + 1) + std::to_string(port_) + "/";
  }
  // Stops reading what the client sends.
  void Stall() {
    stalled_ = true;
    Wake();
  }
  // Whether a stalled client's data has filled the way up.
  bool Backlogged() const { return backlogged_; }
  // Resets the client's connection and forwards new ones again.
  void Cut() {
    cut_ = true;
    Wake();
  }

 private:
  void Wake() {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
  }
  // A linger time of zero makes close send a reset and discard unsent data, where a plain close
  // would end the stream in order. Both descriptors go back to -1, which poll ignores.
  void Drop(bool reset) {
    if (client_ >= 0) {
      if (reset) {
        linger l{1, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::close(client_);
    }
    if (upstream_ >= 0) ::close(upstream_);
    client_ = upstream_ = -1;
  }
  // False on end of stream, a read error or an incomplete send; the caller then drops both sides.
  // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would kill the test
  // process.
  static bool Copy(int from, int to) {
    char buf[65536];
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    return ::send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) == n;
  }
  void Run() {
    while (!stop_) {
      // Handled before the poll set is built, so that it never holds descriptors closed here.
      // Clearing `stalled_` as well lets the client's next connection be forwarded normally.
      if (cut_) {
        Drop(true);
        cut_ = stalled_ = backlogged_ = false;
      }
      pollfd p[4] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {client_, POLLIN, 0}, {upstream_, POLLIN, 0}};
      // Leaving the client's socket unread fills the kernel buffers until the client can no longer
      // write. The broker's side is still forwarded.
      if (stalled_) p[2].fd = -1;
      ::poll(p, 4, 100);
      if (p[0].revents) {
        char buf[16];
        [[maybe_unused]] ssize_t n = ::read(wake_[0], buf, sizeof buf);
      }
      // FIONREAD gives the bytes received but not yet read. 32 << 10 is 32768, far more than small
      // protocol frames add up to, so reaching it means the large publish is under way. The poll
      // timeout repeats this check at least about every 100 ms.
      if (stalled_ && client_ >= 0) {
        int queued = 0;
        ::ioctl(client_, FIONREAD, &queued);
        backlogged_ = queued >= (32 << 10);
      }
      if (p[1].revents & POLLIN) {
        int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          Drop(false);
          client_ = c;
          upstream_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_port = htons(static_cast<uint16_t>(broker_port_));
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          // While the broker is down this connect fails and the client is dropped too, so its dial
          // fails as it would against the broker itself.
          if (::connect(upstream_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Drop(false);
        }
        // The remaining poll results belong to the descriptors from before the accept, so poll
        // again before copying.
        continue;
      }
      if ((p[2].revents & (POLLIN | POLLHUP | POLLERR)) && !Copy(client_, upstream_)) Drop(false);
      // The line above may just have dropped both sides, which leaves upstream_ at -1 while p[3]
      // still carries old events.
      if (upstream_ >= 0 && (p[3].revents & (POLLIN | POLLHUP | POLLERR)) && !Copy(upstream_, client_)) Drop(false);
    }
  }

  int broker_port_;
  int listener_ = -1;
  uint16_t port_ = 0;
  int wake_[2] = {-1, -1};
  int client_ = -1;
  int upstream_ = -1;
  std::atomic<bool> stop_{false}, stalled_{false}, backlogged_{false}, cut_{false};
  std::thread thread_;
};

// Brings the broker back however the test ends: the other broker tests need
// it.
struct BrokerRestart {
  const testsupport::RabbitmqBroker& broker;
  bool down = false;
  xerrors::Error Down() {
    // Set before the call, so that a stop which fails halfway is also undone by the destructor.
    down = true;
    return broker.Down();
  }
  xerrors::Error Up() {
    down = false;
    return broker.Up();
  }
  ~BrokerRestart() {
    if (down) broker.Up();
  }
};

// The broker goes away while a publish is half-written: that attempt fails,
// the next one (300 ms later, as the instruction puller is tuned) waits for
// the reconnection, and the message arrives once, whole, after the broker is
// back.
TEST_F(RabbitmqBrokerTest, APublishCutByTheBrokersStopIsRetriedAfterTheRestart) {
  using namespace std::chrono_literals;
  {
    // The client under test only publishes, so the route must exist beforehand. Exchange and queue
    // are durable because they have to survive the broker's restart.
    testsupport::AmqpProbe probe(broker_.url);
    ASSERT_FALSE(probe.error()) << probe.error().ToString();
    ASSERT_FALSE(probe.DeclareExchange(exchange_, "direct", true));
    ASSERT_FALSE(probe.DeclareQueue(queue_, true));
    ASSERT_FALSE(probe.Bind(queue_, exchange_, "k"));
  }
  Relay relay(broker_.amqp_port);
  Rabbitmq r(relay.Url(broker_.url), std::nullopt, Env());
  // Allows up to 1 + 3 attempts. Both values must be set before Connect starts the connection
  // task.
  r.PublishMaxTries = 3;
  r.PublishRetryDelay = 300ms;
  ASSERT_FALSE(r.Connect());

  relay.Stall();
  // 32 << 20 is 33554432 bytes, chosen well above what the socket buffers on the way hold, so the
  // write cannot complete while the relay is stalled.
  const std::string body(32 << 20, 'm');
  // Starts as an error, so the final check passes only if Publish really returned success.
  xerrors::Error published = xerrors::Error::Plain("not finished");
  std::thread publisher([&] {
    published = r.Publish(xsync::Context::Background(), body,
                          {WithExchange({exchange_, "direct", true}), WithKey("k")});
  });
  // However the test ends, the publisher thread ends first.
  struct Joiner {
    std::thread& t;
    Relay& relay;
    Rabbitmq& r;
    ~Joiner() {
      // After the normal join there is nothing left to do. On an early exit, Cut breaks the stuck
      // write and Close fails an attempt that waits for a connection, so the join can return;
      // destroying a joinable std::thread would terminate the process.
      if (!t.joinable()) return;
      relay.Cut();
      r.Close();
      t.join();
    }
  } joiner{publisher, relay, r};
  // The publish is in progress: its bytes are stuck on the way.
  ASSERT_TRUE(testsupport::WaitFor([&] { return relay.Backlogged(); }));
  BrokerRestart restart{broker_};
  // The broker must be down before the cut, or the client could reconnect through the relay at
  // once and never meet the outage. The reconnect error awaited below shows that it did, before
  // the broker comes back.
  ASSERT_FALSE(restart.Down());
  relay.Cut();
  EXPECT_TRUE(journal_.AwaitLine("Error: rabbitmq reconnect:"));
  ASSERT_FALSE(restart.Up());
  publisher.join();
  EXPECT_FALSE(published) << published.ToString();

  testsupport::AmqpProbe probe(broker_.url);
  // Exactly one ready message shows that the interrupted attempt left no copy behind; the size
  // check below shows that the retry arrived at full length.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    auto ready = probe.Ready(queue_);
    return ready.ok() && *ready == 1;
  }));
  auto got = probe.Get(queue_);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->body.size(), body.size());
  EXPECT_FALSE(probe.DeleteQueue(queue_));
  EXPECT_FALSE(r.Close());
}

}  // namespace
}  // namespace rabbitmq
