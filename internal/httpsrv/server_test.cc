// The server's routing and the request shapes that must not cost stack in
// proportion to their length: exact routes and mount points, the longest
// path and Range value, heads the library would read past, multipart bodies
// on the routes, and the workers' own stacks.

#include <gtest/gtest.h>
#include <httplib.h>
#include <pthread.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "api/corvane/v1/node.pb.h"
#include "internal/httpsrv/httpsrv.h"
#include "tests/support/loopback_port.h"
#include "tests/support/raw_client.h"

namespace httpsrv {
namespace {

using nlohmann::json;
using testsupport::BodyOf;
using testsupport::Head;
using testsupport::Raw;
using testsupport::StatusLine;

// Upper limit in milliseconds for reading one reply to its end; a normal reply closes the
// connection long before that.
constexpr int kWaitMs = 20000;
// Compared as parsed JSON, so key order and spacing in the encoder's output do not matter, while
// an extra or absent field does.
const json kNotFound = json::parse(R"({"code":404,"reason":"NOT_FOUND","message":"not found","metadata":{}})");

// The longest request line the library reads, its end included.
constexpr size_t kMaxRequestLine = 8192;

// Fills the request line to exactly kMaxRequestLine bytes. The fixed part (two spaces, the version
// and CRLF) takes 12, so a GET path is 8192 - 3 - 12 = 8177 bytes long, and with "/dl/" 8173 of
// them are 'a'. The prefix must be shorter than that, since the subtraction is unsigned.
std::string LongestPath(const std::string& method, const std::string& prefix) {
  const size_t size = kMaxRequestLine - method.size() - std::string("  HTTP/1.1\r\n").size();
  return prefix + std::string(size - prefix.size(), 'a');
}

// A Range value of `size` bytes that parses: many short ranges.
std::string RangeOf(size_t size) {
  // The first range takes 9 bytes and each further one 4; what is left over becomes leading zeros
  // of the first number. For 256 that is 9 + 61 * 4 = 253 and three zeros ("bytes=0000-0,..."),
  // for 257 it is 62 further ranges and no padding. A size below 9 still gives 9 bytes.
  std::string v = "bytes=0-0";
  while (v.size() + 4 <= size) v += ",0-0";
  while (v.size() < size) v.insert(6, "0");
  return v;
}

// Must be called on the thread being measured, here from inside a route handler. Returns 0 when
// the attributes cannot be read, which no expected size equals.
size_t ThisThreadsStack() {
  pthread_attr_t attr;
  size_t size = 0;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &size);
    ::pthread_attr_destroy(&attr);
  }
  return size;
}

class RoutingTest : public ::testing::Test {
 protected:
  // Tests call this themselves, so each can pass its own options; the listener and the error
  // encoder are overwritten here. A failed ASSERT leaves only this helper, not the calling test.
  void Start(ServerOptions options = {}) {
    int fd = testsupport::ListenLoopback(&port_);
    ASSERT_GE(fd, 0);
    options.listener = fd;
    options.error_encoder = withReasonCode(logkit::Logger());
    server_ = std::make_unique<Server>(std::move(options));
    // An empty message is encoded as "{}", and the range test relies on that body being two bytes
    // long.
    server_->Route("GET", "/ok", [](RequestContext& rc) { rc.Result(200, corvane::v1::StopReply()); });
    server_->Route("GET", "/stack", [this](RequestContext& rc) {
      stack_ = ThisThreadsStack();
      rc.Result(200, corvane::v1::StopReply());
    });
    // Goes through Bind, so this is the route on which body decoding and its "CODEC" error can be
    // seen.
    server_->Route("POST", "/echo", [](RequestContext& rc) {
      corvane::v1::UpdateReq in;
      if (auto err = rc.Bind(&in); err) return rc.Error(err);
      corvane::v1::UpdateReply out;
      out.set_output(in.upload_id());
      rc.Result(200, out);
    });
    // Registered before the Mount of the same prefix, as MountReader requires. POST, PUT, PATCH
    // and DELETE land here and the other methods in the Mount below; the "reader:" and "mount:"
    // bodies show which one answered.
    server_->MountReader("/dl", [](const httplib::Request&, httplib::Response& res, const std::string& path,
                                   const httplib::ContentReader&) { res.set_content("reader:" + path, "text/plain"); });
    server_->Mount("/dl", [](const httplib::Request&, httplib::Response& res, const std::string& path) {
      res.set_content("mount:" + path, "text/plain");
    });
    ASSERT_FALSE(server_->Start(xsync::Context::Background()));
  }
  void TearDown() override {
    // The pointer is still null when the listening socket could not be made and Start gave up
    // early.
    if (server_) server_->Stop();
  }

  // One request on a connection of its own that closes after the reply.
  std::string Call(std::string request, bool* closed = nullptr) {
    // Goes in right after the request line, whose CRLF is the first in the text, so the rest of
    // the head reaches the server byte for byte. With this header the server closes after its
    // reply and ReadToEnd need not wait out its limit.
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    Raw c(port_);
    c.Send(request);
    bool ended = false;
    std::string reply = c.ReadToEnd(kWaitMs, &ended);
    if (closed) *closed = ended;
    return reply;
  }

  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  // Written by a worker thread in the "/stack" handler and read by the test thread.
  std::atomic<size_t> stack_{0};
};

TEST_F(RoutingTest, RoutesAreFoundByExactPathAndMountsByPrefix) {
  Start();
  const std::string long_mounted = LongestPath("GET", "/dl/");
  // The path is matched after percent-decoding and without its query, so "/%6Fk" and "/ok?x=1&y"
  // both reach "/ok", while case and a trailing slash count. "/dl" alone is not under the mount,
  // which needs the slash after the prefix. HEAD rows leave the body empty as well, but are
  // checked for no body instead of the JSON 404.
  struct Case {
    std::string method, path;
    std::string status;
    std::string body;  // "" for the JSON 404
  } cases[] = {
      {"GET", "/ok", "HTTP/1.1 200 OK", "{}"},
      {"GET", "/ok?x=1&y", "HTTP/1.1 200 OK", "{}"},
      {"GET", "/%6Fk", "HTTP/1.1 200 OK", "{}"},
      {"HEAD", "/ok", "HTTP/1.1 200 OK", ""},
      {"GET", "/ok/", "HTTP/1.1 404 Not Found", ""},
      {"GET", "/OK", "HTTP/1.1 404 Not Found", ""},
      {"POST", "/ok", "HTTP/1.1 404 Not Found", ""},
      {"OPTIONS", "/ok", "HTTP/1.1 404 Not Found", ""},
      {"GET", "/", "HTTP/1.1 404 Not Found", ""},
      {"GET", "/a%0Ab", "HTTP/1.1 404 Not Found", ""},
      {"GET", LongestPath("GET", "/"), "HTTP/1.1 404 Not Found", ""},
      {"POST", LongestPath("POST", "/"), "HTTP/1.1 404 Not Found", ""},
      {"GET", "/dl/a/b", "HTTP/1.1 200 OK", "mount:/a/b"},
      {"HEAD", "/dl/a", "HTTP/1.1 200 OK", ""},
      {"OPTIONS", "/dl/a", "HTTP/1.1 200 OK", "mount:/a"},
      {"POST", "/dl/a", "HTTP/1.1 200 OK", "reader:/a"},
      {"DELETE", "/dl/", "HTTP/1.1 200 OK", "reader:/"},
      {"GET", "/dl/a%0Ab", "HTTP/1.1 200 OK", "mount:/a\nb"},
      {"GET", long_mounted, "HTTP/1.1 200 OK", "mount:" + long_mounted.substr(3)},
      {"GET", "/dl", "HTTP/1.1 404 Not Found", ""},
      {"GET", "/dlx/a", "HTTP/1.1 404 Not Found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path.substr(0, 60));
    // The explicit zero length gives POST and DELETE a complete, empty body.
    std::string reply = Call(Head(c.method, c.path, {"Content-Length: 0"}));
    EXPECT_EQ(StatusLine(reply), c.status) << reply.substr(0, 300);
    if (c.method == "HEAD") {
      EXPECT_EQ(BodyOf(reply), "");
    } else if (c.body.empty()) {
      // With exceptions turned off, a body that is not JSON parses to a discarded value, which
      // fails the comparison and prints the reply instead of throwing out of the loop.
      EXPECT_EQ(json::parse(BodyOf(reply), nullptr, false), kNotFound) << reply.substr(0, 300);
    } else {
      EXPECT_EQ(BodyOf(reply), c.body);
    }
  }
}

TEST_F(RoutingTest, AnOverlongRangeIsRefusedBeforeTheLibraryParsesIt) {
  Start();
  // Within the bound the library applies the range to the reply, as it
  // always has.
  std::string reply = Call(Head("GET", "/ok", {"Range: bytes=0-0"}));
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << reply;
  // The status stays the 200 that the route set, although only the first of the two bytes of "{}"
  // is sent.
  EXPECT_NE(reply.find("Content-Range: bytes 0-0/2\r\n"), std::string::npos) << reply;
  EXPECT_EQ(BodyOf(reply), "{");
  EXPECT_EQ(StatusLine(Call(Head("GET", "/ok", {"Range: " + RangeOf(256)}))).substr(0, 12), "HTTP/1.1 200");

  const json refused = json::parse(R"({"code":416,"reason":"RANGE_NOT_SATISFIABLE",
                                      "message":"Range header longer than 256 bytes","metadata":{}})");
  // One byte over the limit, then a lower-case name with blanks around a long value, then a blank
  // before the colon: none of these spellings may slip past the length check.
  for (const std::string& header : {"Range: " + RangeOf(257), "range:  " + RangeOf(8000) + "  ",
                                   "Range : " + RangeOf(300)}) {
    SCOPED_TRACE(header.substr(0, 20));
    // A served route, a path without a route and a mounted path must give the same 416, which
    // shows that the refusal comes before routing.
    for (const std::string& path : {std::string("/ok"), LongestPath("GET", "/"), std::string("/dl/x")}) {
      bool closed = false;
      reply = Call(Head("GET", path, {header}), &closed);
      EXPECT_EQ(StatusLine(reply), "HTTP/1.1 416 Range Not Satisfiable") << reply.substr(0, 300);
      EXPECT_EQ(json::parse(BodyOf(reply), nullptr, false), refused) << reply.substr(0, 300);
      EXPECT_TRUE(closed);
    }
  }
  // The refusals closed their own connections only; the server still serves a new one.
  EXPECT_EQ(StatusLine(Call(Head("GET", "/ok", {}))), "HTTP/1.1 200 OK");
}

TEST_F(RoutingTest, AHeadTheLibraryWouldReadPastIsRefused) {
  Start();
  bool closed = false;
  // Header lines ended by a bare LF: the library skips them and waits for an
  // empty CRLF line that the front door never saw.
  std::string reply = Call("GET /ok HTTP/1.1\r\nHost: x\nRange: bytes=0-0\n\n", &closed);
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 400 Bad Request") << reply;
  EXPECT_EQ(json::parse(BodyOf(reply), nullptr, false)["message"], "malformed request head") << reply;
  EXPECT_TRUE(closed);
  // A bare LF line inside a head that ends properly is skipped, as before.
  EXPECT_EQ(StatusLine(Call("GET /ok HTTP/1.1\r\nX-Odd: a\nHost: x\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST_F(RoutingTest, ARouteDoesNotReadAMultipartBody) {
  Start();
  // The 8000-byte field name makes the form long in the place where a form parser would have to
  // match it.
  const std::string form = "--x\r\nContent-Disposition: form-data; name=\"" + std::string(8000, 'n') +
                           "\"\r\n\r\nv\r\n--x--\r\n";
  // The second set adds a JSON Content-Type after the multipart one. CodecForRequest takes the
  // first value that names a codec, so JSON could be picked there, yet the request must still be
  // refused.
  for (const std::vector<std::string>& types :
       {std::vector<std::string>{"Content-Type: multipart/form-data; boundary=x"},
        std::vector<std::string>{"Content-Type: multipart/form-data; boundary=x", "Content-Type: application/json"}}) {
    std::vector<std::string> headers = types;
    headers.push_back("Content-Length: " + std::to_string(form.size()));
    std::string reply = Call(Head("POST", "/echo", headers) + form);
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 400 Bad Request") << reply;
    EXPECT_EQ(json::parse(BodyOf(reply), nullptr, false)["reason"], "CODEC") << reply;
  }
}

TEST_F(RoutingTest, WorkersRunOnTheirOwnStackSize) {
  ServerOptions o;
  // Differs from the default of 2 MiB, so the test cannot pass on an option that was ignored.
  o.worker_stack_bytes = size_t{3} << 20;
  Start(std::move(o));
  ASSERT_EQ(StatusLine(Call(Head("GET", "/stack", {}))), "HTTP/1.1 200 OK");
  EXPECT_EQ(stack_.load(), size_t{3} << 20);
}

// The longest requests the server accepts are served by workers on a small
// stack: no step takes stack in proportion to the path or a header.
TEST_F(RoutingTest, TheLongestRequestsAreServedOnASmallStack) {
  ServerOptions o;
  // A quarter of the default stack.
  o.worker_stack_bytes = size_t{512} << 10;
  Start(std::move(o));
  const std::string requests[] = {
      Head("GET", LongestPath("GET", "/"), {}),
      Head("POST", LongestPath("POST", "/"), {"Content-Length: 2"}) + "{}",
      Head("GET", LongestPath("GET", "/dl/"), {}),
      Head("POST", LongestPath("POST", "/dl/"), {"Content-Length: 0"}),
      Head("GET", "/ok", {"Range: " + RangeOf(256)}),
      Head("GET", "/ok", {"Range: " + RangeOf(8000)}),
      Head("POST", "/echo", {"Content-Type: application/json", "Authorization: " + std::string(8000, 't'),
                             "Content-Length: 2"}) + "{}",
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.substr(0, 40));
    // The requests end in different statuses (404, 200, 416), so only the start of a status line
    // is checked. A worker that overflowed its stack would take the whole test process down.
    EXPECT_EQ(StatusLine(Call(r)).substr(0, 9), "HTTP/1.1 ");
  }
  EXPECT_EQ(StatusLine(Call(Head("GET", "/ok", {}))), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace httpsrv
