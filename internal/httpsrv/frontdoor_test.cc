// The server's connection handling with short time-outs: idle and slow
// clients are cut at their deadlines, complete requests queue for the
// workers and are refused when the queue is full or too slow, held
// connections make room for new ones, a stop does not wait for a trickling
// body, and compressed bodies are limited unpacked.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "api/corvane/v1/node.pb.h"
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

  uint16_t port_ = 0;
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

// With few descriptors to spare, held connections still cannot keep a new
// client out. The server runs in a child process with a low limit.
TEST(FrontDoorLimitTest, NewClientsAreServedWhenDescriptorsRunShort) {
  uint16_t port = 0;
  int fd = testsupport::ListenLoopback(&port);
  ASSERT_GE(fd, 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = 300;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
    ServerOptions o;
    o.listener = fd;
    o.error_encoder = withReasonCode(logkit::Logger());
    Server server(std::move(o));
    server.Route("GET", "/ok", [](RequestContext& rc) { rc.Result(200, corvane::v1::StopReply()); });
    if (server.Start(xsync::Context::Background())) _exit(3);
    for (;;) ::pause();
  }
  ::close(fd);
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
  EXPECT_TRUE(reply.empty() || StatusLine(reply) == "HTTP/1.1 400 Bad Request") << reply;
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

}  // namespace
}  // namespace httpsrv
