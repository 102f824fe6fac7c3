// The server's connection handling with short time-outs: idle and slow
// clients are cut at their deadlines, complete requests queue for the
// workers and are refused when the queue is full or too slow, held
// connections make room for new ones, a stop does not wait for a trickling
// body, and compressed bodies are limited unpacked. Giving the listening
// socket up for a hand-over: what the server still counts as held, what it
// closes or refuses instead of waiting for it, and a kept-alive client's next
// request, which is answered unless the reply before it said close.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "api/corvane/v1/node.pb.h"
#include "internal/httpsrv/frontdoor.h"
#include "internal/httpsrv/httpsrv.h"
#include "pkg/xsync/waitable.h"
#include "tests/support/gzip.h"
#include "tests/support/loopback_port.h"
#include "tests/support/raw_client.h"
#include "tests/support/wait.h"

namespace httpsrv {
namespace {

using namespace std::chrono_literals;
using testsupport::Gzip;
using testsupport::Head;
using testsupport::HeaderOf;
using testsupport::Raw;
using testsupport::StatusLine;

constexpr int kWaitMs = 20000;

class FrontDoorTest : public ::testing::Test {
 protected:
  void Start(ServerOptions options) {
    int fd = testsupport::ListenLoopback(&port_);
    ASSERT_GE(fd, 0);
    options.listener = fd;
    options.error_encoder = withReasonCode(logkit::Logger());
    server_ = std::make_unique<Server>(std::move(options));
    server_->Route("GET", "/ok", [](RequestContext& rc) { rc.Result(200, corvane::v1::StopReply()); });
    server_->Route("POST", "/block", [this](RequestContext& rc) {
      entered_.Set();
      open_.Wait();
      rc.Result(200, corvane::v1::StopReply());
    });
    server_->Route("GET", "/big", [this](RequestContext& rc) {
      corvane::v1::UpdateReply out;
      out.set_output(std::string(kBigReply, 'b'));
      rc.Result(200, out);
      big_answered_.Set();
    });
    // A mount that reads its body itself, and answers a body that breaks off
    // as its own failure.
    server_->MountReader("/up", [](const httplib::Request&, httplib::Response& res, const std::string&,
                                   const httplib::ContentReader& reader) {
      size_t got = 0;
      const bool read = reader([&](const char*, size_t n) {
        got += n;
        return true;
      });
      res.status = read ? 200 : 500;
      res.set_content(std::to_string(got), "text/plain");
    });
    server_->Route("POST", "/echo", [](RequestContext& rc) {
      corvane::v1::UpdateReq in;
      if (auto err = rc.Bind(&in); err) return rc.Error(err);
      corvane::v1::UpdateReply out;
      out.set_output(in.upload_id());
      rc.Result(200, out);
    });
    ASSERT_FALSE(server_->Start(xsync::Context::Background()));
  }
  void TearDown() override {
    open_.Set();
    if (server_) server_->Stop();
  }

  // One request on a connection of its own that closes after the reply; the
  // whole reply.
  std::string Call(std::string request) {
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    Raw c(port_);
    c.Send(request);
    bool closed = false;
    return c.ReadToEnd(kWaitMs, &closed);
  }

  // Far more than the socket buffers of a loopback connection hold.
  static constexpr size_t kBigReply = size_t{32} << 20;

  uint16_t port_ = 0;
  xsync::Event big_answered_;  // "/big" has made its reply
  xsync::Event entered_;  // "/block" was reached
  xsync::Event open_;     // "/block" may answer
  std::unique_ptr<Server> server_;
};

TEST_F(FrontDoorTest, AnIdleKeptAliveConnectionIsClosedAfterTheIdleTimeOut) {
  ServerOptions o;
  o.idle_timeout = 200ms;
  Start(std::move(o));
  Raw c(port_);
  ASSERT_TRUE(c.Send(Head("GET", "/ok", {})));
  bool closed = false;
  std::string reply = c.ReadToEnd(kWaitMs, &closed);
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << reply;
  EXPECT_TRUE(closed);
}

TEST_F(FrontDoorTest, AHeadThatDoesNotCompleteInTimeIsCut) {
  ServerOptions o;
  o.head_timeout = 300ms;
  Start(std::move(o));
  Raw c(port_);
  ASSERT_TRUE(c.Send("GET /ok HTTP/1.1\r\nHost: x\r\n"));
  // Trickling does not extend the deadline.
  for (int i = 0; i < 3; ++i) c.Send("X");
  bool closed = false;
  EXPECT_EQ(c.ReadToEnd(kWaitMs, &closed), "");
  EXPECT_TRUE(closed);
  Raw silent(port_);
  EXPECT_EQ(silent.ReadToEnd(kWaitMs, &closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(FrontDoorTest, RequestsWaitForAWorkerAndAreRefusedWhenTheQueueIsFullOrTooSlow) {
  ServerOptions o;
  o.worker_threads = 1;
  o.max_queued = 1;
  o.queue_timeout = 300ms;
  Start(std::move(o));
  std::string blocked;
  std::thread first([&] { blocked = Call(Head("POST", "/block", {"Content-Length: 0"})); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return entered_.IsSet(); }, kWaitMs));
  // The one worker is busy: the next request queues, the one after finds the
  // queue full, and the queued one is refused after its time-out.
  Raw queued(port_);
  ASSERT_TRUE(queued.Send(Head("GET", "/ok", {})));
  std::string full = Call(Head("GET", "/ok", {}));
  EXPECT_EQ(StatusLine(full), "HTTP/1.1 503 Service Unavailable") << full;
  EXPECT_NE(full.find("\"reason\":\"SERVICE_UNAVAILABLE\""), std::string::npos) << full;
  bool closed = false;
  EXPECT_EQ(StatusLine(queued.ReadToEnd(kWaitMs, &closed)), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE(closed);
  open_.Set();
  first.join();
  EXPECT_EQ(StatusLine(blocked), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusLine(Call(Head("GET", "/ok", {}))), "HTTP/1.1 200 OK");
}

TEST_F(FrontDoorTest, HeldConnectionsMakeRoomForNewOnes) {
  ServerOptions o;
  o.max_connections = 4;
  Start(std::move(o));
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<Raw>(port_));
    held.back()->Send("GET /ok HTTP/1.1\r\n");
  }
  // Each new client is served; the connections that waited longest for
  // their heads are closed to make room.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(StatusLine(Call(Head("GET", "/ok", {}))), "HTTP/1.1 200 OK");
  bool closed = false;
  EXPECT_EQ(held[0]->ReadToEnd(kWaitMs, &closed), "");
  EXPECT_TRUE(closed);
}

// Forks; the child (0 returned) runs with at most `limit` descriptors and
// serves on `listener`, the parent closes its copy of `listener`.
pid_t ForkWithDescriptorLimit(int listener, rlim_t limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
  } else {
    ::close(listener);
  }
  return pid;
}

// With few descriptors to spare, held connections still cannot keep a new
// client out. The server runs in a child process with a low limit.
TEST(FrontDoorLimitTest, NewClientsAreServedWhenDescriptorsRunShort) {
  uint16_t port = 0;
  int fd = testsupport::ListenLoopback(&port);
  ASSERT_GE(fd, 0);
  const pid_t pid = ForkWithDescriptorLimit(fd, 300);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ServerOptions o;
    o.listener = fd;
    o.error_encoder = withReasonCode(logkit::Logger());
    Server server(std::move(o));
    server.Route("GET", "/ok", [](RequestContext& rc) { rc.Result(200, corvane::v1::StopReply()); });
    if (server.Start(xsync::Context::Background())) _exit(3);
    for (;;) ::pause();
  }
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 400; ++i) {
    held.push_back(std::make_unique<Raw>(port));
    held.back()->Send("GET /ok HTTP/1.1\r\n");
  }
  std::string reply;
  for (int i = 0; i < 3; ++i) {
    Raw c(port);
    c.Send(Head("GET", "/ok", {"Connection: close"}));
    bool closed = false;
    reply = c.ReadToEnd(kWaitMs, &closed);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << reply;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(FrontDoorTest, StopDoesNotWaitForATricklingBody) {
  ServerOptions o;
  // Far beyond the test's time limit: only the stop can end the read.
  o.io_timeout = std::chrono::hours(1);
  Start(std::move(o));
  Raw c(port_);
  ASSERT_TRUE(c.Send(Head("POST", "/echo", {"Content-Type: application/json", "Content-Length: 1000"}) + "{"));
  // The body read has begun when the connection is with a worker; a stop
  // then ends it after the grace period, not after the read time-out.
  std::string reply;
  std::thread reader([&] {
    bool closed = false;
    reply = c.ReadToEnd(kWaitMs, &closed);
  });
  server_->Stop();
  reader.join();
  // Cut by the server, not by the client: a refusal the client may retry.
  EXPECT_TRUE(reply.empty() || StatusLine(reply) == "HTTP/1.1 503 Service Unavailable") << reply;
}

TEST_F(FrontDoorTest, CompressedBodiesAreUnpackedWithinTheLimit) {
  ServerOptions o;
  o.max_body_bytes = 1000;
  Start(std::move(o));
  const std::string fits = R"({"upload_id":")" + std::string(900, 'a') + "\"}";
  for (const char* encoding : {"gzip", "deflate", "GZIP"}) {
    SCOPED_TRACE(encoding);
    const std::string packed = Gzip(fits);
    std::string reply = Call(Head("POST", "/echo",
                                  {"Content-Type: application/json", std::string("Content-Encoding: ") + encoding,
                                   "Content-Length: " + std::to_string(packed.size())}) +
                             packed);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << reply;
    EXPECT_NE(reply.find(std::string(900, 'a')), std::string::npos);
  }
  const std::string over = Gzip(R"({"upload_id":")" + std::string(1000, 'a') + "\"}");
  std::string reply = Call(Head("POST", "/echo",
                                {"Content-Type: application/json", "Content-Encoding: gzip",
                                 "Content-Length: " + std::to_string(over.size())}) +
                           over);
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 413 Payload Too Large") << reply;
  reply = Call(Head("POST", "/echo",
                    {"Content-Type: application/json", "Content-Encoding: gzip", "Content-Length: 9"}) +
               "not gzip!");
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 400 Bad Request") << reply;
  // Plain bodies count the same way.
  const std::string plain = R"({"upload_id":")" + std::string(1000, 'a') + "\"}";
  reply = Call(Head("POST", "/echo",
                    {"Content-Type: application/json", "Content-Length: " + std::to_string(plain.size())}) +
               plain);
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 413 Payload Too Large") << reply;
}

// What a client has under way when the server gives its listening socket up
// for a hand-over.
enum class Held {
  kHeadArriving,   // part of a request head
  kIdleKeptAlive,  // nothing: a kept-alive connection after its reply
  kBodyArriving,   // a store order whose body is still coming
  kUploadArriving, // the same for a mount that reads the body itself
  kInHandler,      // a request its handler is serving
  kReplyUnread,    // a reply larger than the socket buffers, not read
};

struct HeldRow {
  const char* name;
  Held held;
  // The hand-over waits for it (Busy counts it until it is answered);
  // otherwise Busy drops to nothing without the client's doing.
  bool waited;
};

void PrintTo(const HeldRow& row, std::ostream* os) { *os << row.name; }

class HandOverTest : public FrontDoorTest, public testing::WithParamInterface<HeldRow> {};

// Reads from `c` until `done` holds for what arrived.
template <typename Done>
std::string ReadUntil(Raw& c, Done done) {
  std::string got;
  testsupport::WaitFor([&] {
    bool closed = false;
    got += c.ReadToEnd(50, &closed);
    return done(got) || closed;
  }, kWaitMs, 0);
  return got;
}

// Client time-outs far beyond the test's time limit: only the hand-over can
// end a wait.
ServerOptions WithoutClientTimeouts() {
  ServerOptions o;
  o.head_timeout = std::chrono::hours(1);
  o.idle_timeout = std::chrono::hours(1);
  o.io_timeout = std::chrono::hours(1);
  return o;
}

TEST_P(HandOverTest, WaitsOnlyForRequestsThatMayStillUseAStore) {
  const HeldRow& row = GetParam();
  Start(WithoutClientTimeouts());
  Raw c(port_);
  switch (row.held) {
    case Held::kHeadArriving:
      ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: node\r\n"));
      break;
    case Held::kIdleKeptAlive:
      ASSERT_TRUE(c.Send(Head("GET", "/ok", {})));
      ASSERT_EQ(StatusLine(ReadUntil(c, [](const std::string& got) { return got.ends_with("}"); })),
                "HTTP/1.1 200 OK");
      break;
    case Held::kBodyArriving:
      ASSERT_TRUE(c.Send(Head("POST", "/echo", {"Content-Type: application/json", "Content-Length: 1000"}) + "{"));
      break;
    case Held::kUploadArriving:
      ASSERT_TRUE(c.Send(Head("POST", "/up/file", {"Content-Length: 1000"}) + "part"));
      break;
    case Held::kInHandler:
      ASSERT_TRUE(c.Send(Head("POST", "/block", {"Content-Length: 0"})));
      ASSERT_TRUE(testsupport::WaitFor([&] { return entered_.IsSet(); }, kWaitMs));
      break;
    case Held::kReplyUnread:
      ASSERT_TRUE(c.Send(Head("GET", "/big", {})));
      ASSERT_TRUE(testsupport::WaitFor([&] { return big_answered_.IsSet(); }, kWaitMs));
      break;
  }
  if (row.held != Held::kReplyUnread) {
    ASSERT_TRUE(testsupport::WaitFor([&] { return server_->Busy() == 1; }, kWaitMs)) << server_->Busy();
  }

  server_->StopAccepting();
  if (row.waited) {
    EXPECT_EQ(server_->Busy(), 1u);
    open_.Set();
  }
  EXPECT_TRUE(testsupport::WaitFor([&] { return server_->Busy() == 0; }, kWaitMs)) << server_->Busy();

  bool closed = false;
  const std::string reply = c.ReadToEnd(kWaitMs, &closed);
  EXPECT_TRUE(closed);
  switch (row.held) {
    case Held::kHeadArriving:
      EXPECT_TRUE(reply.empty() || StatusLine(reply) == "HTTP/1.1 503 Service Unavailable") << reply;
      break;
    case Held::kIdleKeptAlive:
      EXPECT_EQ(reply, "");
      break;
    case Held::kBodyArriving:
    case Held::kUploadArriving:
      // Well-formed so far: refused as the server's doing, never as the
      // client's.
      EXPECT_EQ(StatusLine(reply), "HTTP/1.1 503 Service Unavailable") << reply;
      EXPECT_NE(reply.find("\"reason\":\"SERVICE_UNAVAILABLE\""), std::string::npos) << reply;
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
      break;
    case Held::kInHandler:
    case Held::kReplyUnread:
      // Answered in full, after the socket was given up.
      EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << reply.substr(0, 200);
      EXPECT_GT(reply.size(), row.held == Held::kReplyUnread ? kBigReply : 0);
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HandOverTest,
    testing::Values(HeldRow{"AHeadStillArrivingIsNotWaitedFor", Held::kHeadArriving, false},
                    HeldRow{"AnIdleKeptAliveConnectionIsClosed", Held::kIdleKeptAlive, false},
                    HeldRow{"ABodyStillArrivingIsRefusedAsUnavailable", Held::kBodyArriving, false},
                    HeldRow{"AnUploadStillArrivingIsRefusedAsUnavailable", Held::kUploadArriving, false},
                    HeldRow{"ARequestInItsHandlerIsWaitedFor", Held::kInHandler, true},
                    HeldRow{"AReplyBeingWrittenIsNotWaitedFor", Held::kReplyUnread, false}),
    [](const testing::TestParamInfo<HeldRow>& info) { return std::string(info.param.name); });

// A kept-alive connection whose last reply promised to stay open when the
// server gives its socket up: the client's next request may already be on its
// way. Either a reply says "Connection: close" (the client then goes to a new
// connection), or the next request on the connection is answered - served,
// or refused with the busy 503 once the caller has sealed the server - never
// met by a closed socket.
enum class KeptAlive {
  kIdle,            // its reply read, the next request not yet sent
  kInHandler,       // its request in the handler as the socket is given up
  kReplyAcrossCut,  // its reply still being written when heads are cut
  kIdleSealed,      // idle, and the caller's wait for held requests is over
  kIdleStopped,     // idle, and the server is stopped after the give-up
  kInHandlerStop,   // its request in the handler as the server stops, no give-up
};

struct KeptAliveRow {
  const char* name;
  KeptAlive kept;
  // The status of the answer to the request sent after the give-up.
  const char* next_status;
};

void PrintTo(const KeptAliveRow& row, std::ostream* os) { *os << row.name; }

class KeptAliveAcrossTheGiveUpTest : public FrontDoorTest, public testing::WithParamInterface<KeptAliveRow> {};

TEST_P(KeptAliveAcrossTheGiveUpTest, EveryRequestIsAnsweredOrTheReplySaysClose) {
  const KeptAliveRow& row = GetParam();
  ServerOptions o = WithoutClientTimeouts();
  // Generous, so that a loaded machine sends the next request within it.
  // The grace of a connection back from a worker runs from the reply's last
  // write, while the socket buffers still hold megabytes of it for the
  // client to read: more again there.
  o.give_up_grace = row.kept == KeptAlive::kReplyAcrossCut ? 10s : 3s;
  Start(std::move(o));
  Raw c(port_);
  bool closed = false;
  std::string first;  // the reply that was being served or read at the give-up
  std::thread stopper;
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{stopper};
  switch (row.kept) {
    case KeptAlive::kIdle:
    case KeptAlive::kIdleSealed:
    case KeptAlive::kIdleStopped:
      ASSERT_TRUE(c.Send(Head("GET", "/ok", {})));
      first = c.ReadReply(kWaitMs, &closed);
      ASSERT_EQ(StatusLine(first), "HTTP/1.1 200 OK") << first;
      ASSERT_EQ(HeaderOf(first, "Connection"), "");
      server_->StopAccepting();
      if (row.kept == KeptAlive::kIdleSealed) {
        server_->AwaitHeld(std::chrono::steady_clock::now(), [] { return size_t{0}; });
      }
      if (row.kept == KeptAlive::kIdleStopped) stopper = std::thread([this] { server_->Stop(); });
      break;
    case KeptAlive::kInHandler:
      ASSERT_TRUE(c.Send(Head("POST", "/block", {"Content-Length: 0"})));
      ASSERT_TRUE(testsupport::WaitFor([&] { return entered_.IsSet(); }, kWaitMs));
      server_->StopAccepting();
      open_.Set();
      first = c.ReadReply(kWaitMs, &closed);
      ASSERT_EQ(StatusLine(first), "HTTP/1.1 200 OK") << first;
      break;
    case KeptAlive::kInHandlerStop: {
      // An idle kept-alive connection shows when the stop has begun: it is
      // closed then.
      Raw idle(port_);
      ASSERT_TRUE(idle.Send(Head("GET", "/ok", {})));
      ASSERT_EQ(StatusLine(idle.ReadReply(kWaitMs, &closed)), "HTTP/1.1 200 OK");
      ASSERT_TRUE(c.Send(Head("POST", "/block", {"Content-Length: 0"})));
      ASSERT_TRUE(testsupport::WaitFor([&] { return entered_.IsSet(); }, kWaitMs));
      stopper = std::thread([this] { server_->Stop(); });
      idle.ReadToEnd(kWaitMs, &closed);
      ASSERT_TRUE(closed);
      open_.Set();
      first = c.ReadReply(kWaitMs, &closed);
      ASSERT_EQ(StatusLine(first), "HTTP/1.1 200 OK") << first;
      // Nothing would answer a next request: the reply must say so.
      EXPECT_EQ(HeaderOf(first, "Connection"), "close") << first;
      break;
    }
    case KeptAlive::kReplyAcrossCut: {
      // The machine's socket buffers may grow to hold the whole reply.
      c.LimitReceiveBuffer(64 << 10);
      ASSERT_TRUE(c.Send(Head("GET", "/big", {})));
      // The handler has returned: the reply is being written, and the client
      // does not read it until heads are cut, as a part of a head on another
      // connection shows.
      ASSERT_TRUE(testsupport::WaitFor([&] { return big_answered_.IsSet() && server_->Busy() == 0; }, kWaitMs));
      Raw trickling(port_);
      ASSERT_TRUE(trickling.Send("GET /ok HTTP/1.1\r\n"));
      ASSERT_TRUE(testsupport::WaitFor([&] { return server_->Busy() == 1; }, kWaitMs));
      server_->StopAccepting();
      bool cut = false;
      trickling.ReadToEnd(2 * kWaitMs, &cut);
      ASSERT_TRUE(cut);
      first = c.ReadReply(kWaitMs, &closed);
      ASSERT_EQ(StatusLine(first), "HTTP/1.1 200 OK") << first.substr(0, 200);
      ASSERT_GT(first.size(), kBigReply);
      break;
    }
  }
  if (closed || HeaderOf(first, "Connection") == "close") {
    // Told: the client does not use the connection again.
    EXPECT_NE(row.kept, KeptAlive::kIdle);
    return;
  }
  ASSERT_TRUE(c.Send(Head("GET", "/ok", {})));
  const std::string next = c.ReadReply(kWaitMs, &closed);
  // A stop is not waited for: the request may be refused or, when it came
  // first, served.
  EXPECT_TRUE(StatusLine(next) == row.next_status || (row.kept == KeptAlive::kIdleStopped &&
                                                       StatusLine(next) == "HTTP/1.1 200 OK"))
      << next;
  // The server takes no more requests after a give-up: it says so.
  EXPECT_EQ(HeaderOf(next, "Connection"), "close") << next;
  EXPECT_TRUE(c.ReadToEnd(kWaitMs, &closed).empty());
  EXPECT_TRUE(closed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, KeptAliveAcrossTheGiveUpTest,
    testing::Values(KeptAliveRow{"AnIdleConnectionsNextRequestIsServed", KeptAlive::kIdle, "HTTP/1.1 200 OK"},
                    KeptAliveRow{"AReplyServedAsTheSocketIsGivenUpSaysClose", KeptAlive::kInHandler,
                                 "HTTP/1.1 200 OK"},
                    KeptAliveRow{"AReplyWrittenAcrossTheHeadCutLetsTheNextRequestIn", KeptAlive::kReplyAcrossCut,
                                 "HTTP/1.1 200 OK"},
                    KeptAliveRow{"AnIdleConnectionsNextRequestIsRefusedOnceSealed", KeptAlive::kIdleSealed,
                                 "HTTP/1.1 503 Service Unavailable"},
                    KeptAliveRow{"AnIdleConnectionsNextRequestIsRefusedOnceStopped", KeptAlive::kIdleStopped,
                                 "HTTP/1.1 503 Service Unavailable"},
                    KeptAliveRow{"AReplyServedAsTheServerStopsSaysClose", KeptAlive::kInHandlerStop, ""}),
    [](const testing::TestParamInfo<KeptAliveRow>& info) { return std::string(info.param.name); });

// The hand-over's wait does not wait for the requests its caller exempts (a
// running update); it waits for the others up to its deadline, and then
// refuses what has not reached a worker, so that nothing starts once the
// caller has closed what the requests use.
TEST_F(FrontDoorTest, AwaitHeldDoesNotWaitForTheExemptRequests) {
  ServerOptions o;
  o.worker_threads = 1;
  Start(std::move(o));
  std::string blocked;
  std::thread first([&] { blocked = Call(Head("POST", "/block", {"Content-Length: 0"})); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return entered_.IsSet(); }, kWaitMs));
  server_->StopAccepting();
  const auto far = std::chrono::steady_clock::now() + 2 * std::chrono::milliseconds(kWaitMs);
  // Only the exempt request is held: no wait.
  server_->AwaitHeld(far, [] { return size_t{1}; });
  EXPECT_LT(std::chrono::steady_clock::now(), far);
  open_.Set();
  first.join();
  EXPECT_EQ(StatusLine(blocked), "HTTP/1.1 200 OK") << blocked;
}

TEST_F(FrontDoorTest, AwaitHeldRefusesARequestThatHasNotReachedAWorkerByItsDeadline) {
  ServerOptions o;
  o.worker_threads = 1;
  Start(std::move(o));
  std::string blocked;
  std::thread first([&] { blocked = Call(Head("POST", "/block", {"Content-Length: 0"})); });
  ASSERT_TRUE(testsupport::WaitFor([&] { return entered_.IsSet(); }, kWaitMs));
  // The one worker is taken: this request waits in the queue.
  Raw queued(port_);
  ASSERT_TRUE(queued.Send(Head("GET", "/ok", {})));
  ASSERT_TRUE(testsupport::WaitFor([&] { return server_->Busy() == 2; }, kWaitMs));
  server_->StopAccepting();
  server_->AwaitHeld(std::chrono::steady_clock::now() + 200ms, [] { return size_t{0}; });
  bool closed = false;
  const std::string refused = queued.ReadToEnd(kWaitMs, &closed);
  EXPECT_EQ(StatusLine(refused), "HTTP/1.1 503 Service Unavailable") << refused;
  EXPECT_NE(refused.find("\"reason\":\"SERVICE_UNAVAILABLE\""), std::string::npos) << refused;
  EXPECT_TRUE(closed);
  // The request that was being served is answered.
  open_.Set();
  first.join();
  EXPECT_EQ(StatusLine(blocked), "HTTP/1.1 200 OK") << blocked;
}

// Busy never misses a connection while it passes from the waiting set to the
// queue, to a worker and back: each time one is handed on, it is counted.
TEST(FrontDoorCountTest, BusyCountsAConnectionEachTimeItIsHandedOn) {
  uint16_t port = 0;
  FrontDoorOptions o;
  o.listener = testsupport::ListenLoopback(&port);
  ASSERT_GE(o.listener, 0);
  o.workers = 2;
  std::mutex mu;
  std::vector<size_t> seen;
  const FrontDoor* door_seen = nullptr;
  o.on_hand_on = [&] {
    const size_t busy = door_seen->Busy();
    std::lock_guard l(mu);
    seen.push_back(busy);
  };
  FrontDoor door(std::move(o), [](Connection& conn, bool) {
    // The request has no body: its head is all that was received.
    std::string head(conn.Pending());
    conn.read(head.data(), head.size());
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    return conn.write(reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
  });
  door_seen = &door;
  std::thread run([&] { door.Run(); });
  constexpr int kRequests = 5;
  Raw c(port);
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(c.Send(Head("GET", "/", {})));
    EXPECT_TRUE(ReadUntil(c, [](const std::string& got) { return got.ends_with("ok"); }).ends_with("ok"));
  }
  // Waiting once accepted; then queued, taken, returned and waiting again for
  // each request. The client stays connected until all were seen.
  const size_t hand_ons = 1 + 4 * kRequests;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard l(mu);
    return seen.size() >= hand_ons;
  }, kWaitMs));
  door.Stop();
  run.join();
  std::lock_guard l(mu);
  EXPECT_EQ(seen.size(), hand_ons);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1u) << "hand-on " << i;
}

// Out of descriptors with no waiting connection to close, a server giving its
// socket up does not keep trying to take what the socket queued: it gives it
// up, and the client that could not be taken is told. The server runs in a
// child process with a low limit.
TEST(FrontDoorLimitTest, GivingTheSocketUpOutOfDescriptorsEnds) {
  uint16_t port = 0;
  int fd = testsupport::ListenLoopback(&port);
  ASSERT_GE(fd, 0);
  const pid_t pid = ForkWithDescriptorLimit(fd, 128);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FrontDoorOptions o;
    o.listener = fd;
    o.workers = 1;
    FrontDoor door(std::move(o), [](Connection&, bool) { return false; });
    std::thread run([&] { door.Run(); });
    // Every descriptor but one in use; the last is the client's.
    std::vector<int> filler;
    for (int f; (f = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(f);
    if (filler.empty()) _exit(3);
    ::close(filler.back());
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
    door.StopAccepting();
    // The listening socket is closed: the connection it held is reset.
    pollfd p{client, POLLIN, 0};
    const bool reset = ::poll(&p, 1, kWaitMs) == 1 && (p.revents & (POLLHUP | POLLERR | POLLIN)) != 0;
    _exit(reset ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace httpsrv
