// Process tests of the control API against hostile clients: slow and idle
// connections, compressed bodies that unpack to gigabytes, bodies sent
// without the token, huge fields meant for the log, passwords inside
// addresses, and broken HTTP framing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/node_api/node_fixtures.h"
#include "tests/support/gzip.h"
#include "tests/support/raw_client.h"
#include "tests/support/wait.h"

namespace {

using namespace nodeapi;
using testsupport::BodyOf;
using testsupport::Gzip;
using testsupport::GzipZeros;
using testsupport::Head;
using testsupport::Raw;
using testsupport::StatusLine;

using HardeningTest = ServingNodeTest;

// 1,000 connections that send part of a head slowly, or nothing at all, hold
// no worker: ordinary requests are answered while they stay open, and
// SIGTERM still ends the agent. (The figures are in bench/httpsrv.)
TEST_F(HardeningTest, HeldConnectionsDoNotStarveOrdinaryRequestsOrTheStop) {
  constexpr int kHeld = 1000;
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < kHeld; ++i) {
    held.push_back(std::make_unique<Raw>(node_.port()));
    ASSERT_TRUE(held.back()->connected()) << i;
    // Half of them start a head and stay in the middle of it.
    if (i % 2 == 0) {
      ASSERT_TRUE(held.back()->Send("POST /update HTTP/1.1\r\nHost: node\r\nX-Slow: "));
    }
  }
  // The slow half keeps trickling while the ordinary requests run.
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      for (int i = 0; i < kHeld && !done; i += 2) held[static_cast<size_t>(i)]->Send("a");
      testsupport::WaitFor([&] { return done.load(); }, 500);
    }
  });
  int answered = 0;
  for (int i = 0; i < 100; ++i) {
    Reply r = i % 2 == 0 ? node_.Send("GET", "/", "", "")
                         : node_.WithToken("POST", "/update", R"({"upload_id":"nope"})", "tok-right");
    if (r.status == 404) ++answered;
  }
  done = true;
  trickle.join();
  EXPECT_EQ(answered, 100);
  // They were held throughout, not dropped to make room.
  int still_open = 0;
  for (auto& c : held) still_open += c->ClosedByPeer() ? 0 : 1;
  EXPECT_EQ(still_open, kHeld);

  ASSERT_EQ(::kill(node_.pid(), SIGTERM), 0);
  EXPECT_EQ(node_.Wait(), 0) << node_.Err();
  EXPECT_TRUE(held.front()->ClosedByPeer());
}

TEST_F(HardeningTest, CompressedBodiesAreLimitedUnpacked) {
  // A well-formed compressed order is unpacked and served.
  Reply ok = [&] {
    httplib::Client cli("127.0.0.1", node_.port());
    cli.set_read_timeout(30);
    auto res = cli.Post("/update", {{"Authorization", "tok-right"}, {"Content-Encoding", "gzip"}},
                        Gzip(R"({"upload_id":"nope"})"), "application/json");
    return res ? Reply{res->status, res->body} : Reply{};
  }();
  EXPECT_EQ(ok.status, 404) << ok.body;
  EXPECT_EQ(ok.Json()["metadata"]["describe"], "上传资源id失效或者错误") << ok.body;

  // A few megabytes on the wire, more than the 600 MiB limit unpacked.
  const std::string bomb = GzipZeros((size_t{600} << 20) + (size_t{1} << 20));
  ASSERT_LT(bomb.size(), size_t{4} << 20);
  {
    Raw c(node_.port());
    ASSERT_TRUE(c.Send(Head("POST", "/update",
                            {"Authorization: tok-right", "Content-Encoding: gzip", "Content-Type: application/proto",
                             "Content-Length: " + std::to_string(bomb.size())})));
    c.Send(bomb);
    // Unpacking up to the limit takes the sanitized agent from ten seconds
    // on a quiet machine to a minute or more on a loaded one: the reply is
    // waited for as long as the agent keeps working, within the test's own
    // time limit.
    bool closed = false;
    std::string reply;
    testsupport::WorkWatch agent(node_.pid(), kWaitMs, 7 * kWaitMs);
    while (!closed && agent.Working()) reply += c.ReadToEnd(1000, &closed);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 413 Payload Too Large") << reply.substr(0, 200);
    EXPECT_TRUE(closed);
  }
  // An encoding the agent does not unpack is refused, not passed on packed.
  Raw c(node_.port());
  ASSERT_TRUE(c.Send(Head("POST", "/update",
                          {"Authorization: tok-right", "Content-Encoding: compress", "Content-Length: 2"}) +
                     "{}"));
  bool closed = false;
  EXPECT_EQ(StatusLine(c.ReadToEnd(kWaitMs, &closed)), "HTTP/1.1 415 Unsupported Media Type");
  EXPECT_EQ(node_.Send("GET", "/", "", "").status, 404);
}

// Without the token nothing of the body is read: the refusal comes at once,
// while the client is still to send almost all of a large body.
TEST_F(HardeningTest, TheTokenIsCheckedBeforeTheBody) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/update"}, {"POST", "/connection/config"}, {"PUT", "/site"}, {"PUT", "/sites"}}) {
    SCOPED_TRACE(method + " " + path);
    for (const char* token : {"", "Authorization: tok-wrong"}) {
      Raw c(node_.port());
      std::vector<std::string> headers = {"Content-Type: application/json", "Content-Length: 100000000"};
      if (*token) headers.push_back(token);
      ASSERT_TRUE(c.Send(Head(method, path, headers) + "[{},{},{}"));
      bool closed = false;
      std::string reply = c.ReadToEnd(kWaitMs, &closed);
      EXPECT_EQ(StatusLine(reply), "HTTP/1.1 404 Not Found") << reply;
      EXPECT_EQ(json::parse(BodyOf(reply), nullptr, false), kNotFound) << reply;
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
      EXPECT_TRUE(closed);
    }
  }
  // The token holder still learns that the body is malformed.
  EXPECT_EQ(node_.WithToken("POST", "/update", "[{},{}", "tok-right").Json(), kBadData);
  EXPECT_EQ(node_.WithToken("PUT", "/site", "{\"id\":", "tok-right").Json(), kBadData);
}

TEST_F(HardeningTest, LoggedArgumentsAreCutAndAddressesLoseTheirPasswords) {
  // Refused by the switch after decoding: logged at error level with "args".
  const std::string huge(100000, 'x');
  json site = {{"id", "s1"}, {"data", {{"id", "s1"}, {"domain", huge}}}};
  EXPECT_EQ(node_.WithToken("PUT", "/site", site.dump(), "tok-right").Json(), kNotFound);
  // Refused by the heartbeat's check: the address is in "args" and the
  // password must not be.
  json settings = {{"heartAddr", "http://user:PASSWORD-1@cc.example/beat"},
                   {"reportUploadNodeStatAddr", "ftp://u:PASSWORD-2@cc.example/"}};
  Reply r = node_.WithToken("POST", "/connection/config", settings.dump(), "tok-right");
  EXPECT_EQ(r.body.find("PASSWORD"), std::string::npos) << r.body;

  std::string log;
  ASSERT_TRUE(WaitFor([&] {
    log = node_.Log();
    return log.find("/corvane.v1.Node/UpdateSite") != std::string::npos &&
           log.find("/corvane.v1.Node/SetConnectionConfig") != std::string::npos;
  }));
  EXPECT_EQ(log.find("PASSWORD"), std::string::npos);
  EXPECT_NE(log.find("http://user:xxxxx@cc.example/beat"), std::string::npos);
  for (size_t at = 0, end; at < log.size(); at = end + 1) {
    end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find("/corvane.v1.Node/UpdateSite") == std::string::npos) continue;
    EXPECT_LT(line.size(), 12000u);
    EXPECT_NE(line.find("...(truncated, "), std::string::npos) << line.substr(0, 300);
  }
}

TEST_F(HardeningTest, BrokenFramingIsRefusedAndTheConnectionClosed) {
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {Head("POST", "/update", {"Authorization: tok-right", "Content-Length: 2", "Content-Length: 40"}) + "{}",
       "HTTP/1.1 400 Bad Request"},
      {Head("POST", "/update", {"Authorization: tok-right", "Content-Length: abc"}) + "{}",
       "HTTP/1.1 400 Bad Request"},
      {Head("POST", "/update", {"Authorization: tok-right", "Content-Length: -1"}) + "{}",
       "HTTP/1.1 400 Bad Request"},
      {Head("TRACE", "/", {}), "HTTP/1.1 404 Not Found"},
      {Head("FOO", "/update", {"Authorization: tok-right"}), "HTTP/1.1 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Raw raw(node_.port());
    ASSERT_TRUE(raw.Send(c.request));
    bool closed = false;
    std::string reply = raw.ReadToEnd(kWaitMs, &closed);
    EXPECT_EQ(StatusLine(reply), c.status) << reply;
    if (c.status == "HTTP/1.1 404 Not Found") {
      EXPECT_EQ(json::parse(BodyOf(reply), nullptr, false), kNotFound) << reply;
    }
    EXPECT_TRUE(closed);
  }
  // A well-formed request on a kept-alive connection is answered twice.
  Raw raw(node_.port());
  ASSERT_TRUE(raw.Send(Head("GET", "/", {}) + Head("GET", "/x", {"Connection: close"})));
  bool closed = false;
  std::string replies = raw.ReadToEnd(kWaitMs, &closed);
  EXPECT_EQ(StatusLine(replies), "HTTP/1.1 404 Not Found");
  EXPECT_NE(replies.find("HTTP/1.1 404 Not Found", 10), std::string::npos) << replies;
}

}  // namespace
