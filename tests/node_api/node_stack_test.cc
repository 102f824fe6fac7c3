// Process test of the control API on a small stack: the agent started with a
// 1 MiB stack limit (`ulimit -s 1024`) is sent the longest request path and
// the longest Range header its server accepts, with and without the token,
// under the upload mount and beside it, and must answer each of them and
// keep answering afterwards. No step of a request may need stack in
// proportion to the length of what the client sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/gzip.h"
#include "tests/node_api/node_fixtures.h"
#include "tests/support/raw_client.h"

namespace {

using namespace nodeapi;
using testsupport::BodyOf;
using testsupport::Gzip;
using testsupport::Head;
using testsupport::Raw;
using testsupport::StatusLine;

// The longest request line the server reads, its end included, and the
// longest Range value it takes (a longer one is refused with 416).
constexpr size_t kMaxRequestLine = 8192;
constexpr size_t kMaxRange = 256;

// A path of `size` bytes beginning with `prefix`.
std::string PathOf(const std::string& prefix, size_t size) { return prefix + std::string(size - prefix.size(), 'a'); }

// The longest path a request line of `method` may carry.
std::string LongestPath(const std::string& method, const std::string& prefix) {
  return PathOf(prefix, kMaxRequestLine - method.size() - std::string("  HTTP/1.1\r\n").size());
}

// A Range value of exactly `size` bytes that the library parses: many short
// ranges.
std::string RangeOf(size_t size) {
  std::string v = "bytes=0-0";
  while (v.size() + 4 <= size) v += ",0-0";
  while (v.size() < size) v.insert(6, "0");
  return v;
}

TEST_F(SmallStackTest, TheLongestPathAndRangeAreAnsweredOnAOneMebibyteStack) {
  const std::string gz = Gzip(R"({"mgrIp":"10.0.0.1"})");
  const std::string body_headers = "Content-Type: application/json";
  struct Case {
    std::string name;
    std::string request;
    std::string status;
    bool not_found_json;  // the JSON 404 of a path the node does not serve
  } cases[] = {
      {"GET, longest unknown path", Head("GET", LongestPath("GET", "/"), {}), "HTTP/1.1 404 Not Found", true},
      {"POST without token, longest unknown path",
       Head("POST", LongestPath("POST", "/"), {body_headers, "Content-Length: 2"}) + "{}", "HTTP/1.1 404 Not Found",
       true},
      {"GET, longest path under the upload mount", Head("GET", LongestPath("GET", "/dl/"), {}),
       "HTTP/1.1 404 Not Found", false},
      {"POST, longest path under the upload mount",
       Head("POST", LongestPath("POST", "/dl/tmp/"), {"Content-Type: multipart/form-data; boundary=x",
                                                      "Content-Length: 0"}),
       "HTTP/1.1 404 Not Found", false},
      {"GET, one byte past the longest path", Head("GET", LongestPath("GET", "/") + "a", {}),
       "HTTP/1.1 414 URI Too Long", false},
      {"GET, longest Range", Head("GET", "/", {"Range: " + RangeOf(kMaxRange)}), "HTTP/1.1 404 Not Found", false},
      {"POST without token, longest Range",
       Head("POST", "/connection/config", {body_headers, "Range: " + RangeOf(kMaxRange), "Content-Length: 2"}) + "{}",
       "HTTP/1.1 404 Not Found", false},
      {"GET, Range one byte too long", Head("GET", "/", {"Range: " + RangeOf(kMaxRange + 1)}),
       "HTTP/1.1 416 Range Not Satisfiable", false},
      {"GET, Range as long as a header line may be", Head("GET", "/", {"Range: " + RangeOf(8000)}),
       "HTTP/1.1 416 Range Not Satisfiable", false},
      {"POST with a wrong token, gzip body and a long Range",
       Head("POST", "/connection/config",
            {body_headers, "Authorization: tok-wrong", "Content-Encoding: gzip", "Range: " + RangeOf(8000),
             "Content-Length: " + std::to_string(gz.size())}) +
           gz,
       "HTTP/1.1 416 Range Not Satisfiable", false},
      {"POST with a 5,000-byte token",
       Head("POST", "/connection/config",
            {body_headers, "Authorization: " + std::string(5000, 't'), "Content-Length: 2"}) +
           "{}",
       "HTTP/1.1 404 Not Found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = c.request;
    request.insert(request.find("\r\n") + 2, "Connection: close\r\n");
    Raw raw(node_.port());
    ASSERT_TRUE(raw.Send(request));
    bool closed = false;
    const std::string reply = raw.ReadToEnd(kWaitMs, &closed);
    ASSERT_TRUE(Running()) << node_.Err().substr(0, 2000);
    EXPECT_EQ(StatusLine(reply), c.status) << reply.substr(0, 300);
    if (c.not_found_json) {
      EXPECT_EQ(json::parse(BodyOf(reply), nullptr, false), kNotFound) << reply.substr(0, 300);
    }
  }
  // And it still serves.
  EXPECT_EQ(node_.Send("GET", "/", "", "").Json(), kNotFound);
  Reply r = node_.WithToken("POST", "/update", R"({"upload_id":"nope"})", "tok-right");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.Json()["metadata"]["describe"], "上传资源id失效或者错误") << r.body;
  EXPECT_TRUE(Running());
}

}  // namespace
