/*
 * Drives the framer with literal requests and checks status, body, header and error text. frame()
 * plays the connection: it cuts the wire text into pieces, feeds them to a new framer and gathers
 * the outputs into one Framed. The accepted requests run at several piece sizes, the refused ones
 * in one piece.
 */
#include "common/src/tsext/request_framer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tsext {
namespace {

// What a whole run of feeds gave: the last status, the body pieces joined, and how many calls
// handed out a header.
struct Framed {
  RequestFramer::Status status = RequestFramer::Status::kNeedMore;
  std::string header;
  std::string body;
  int header_calls = 0;
  std::string error;
};

// Feeds `wire` in pieces of `step` bytes (0: all at once).
Framed frame(const std::string& wire, std::size_t step = 0) {
  RequestFramer framer;
  Framed got;
  std::size_t pos = 0;
  // Feeds at least once, even for an empty `wire`, and stops early when the framer completes or
  // fails.
  do {
    std::size_t n = step == 0 ? wire.size() : std::min(step, wire.size() - pos);
    RequestFramer::Output out;
    got.status = framer.feed(std::string_view(wire).substr(pos, n), out);
    pos += n;
    if (out.header) {
      got.header = *out.header;
      ++got.header_calls;
    }
    for (const auto& piece : out.body_pieces) got.body += piece;
  } while (pos < wire.size() && got.status == RequestFramer::Status::kNeedMore);
  got.error = framer.error();
  return got;
}

struct Case {
  const char* name;
  std::string wire;
  RequestFramer::Status status;
  std::string body;
};

TEST(RequestFramer, FramesRequestsWhateverTheSplit) {
  const std::string head = "DELETE /_ats_cache_control HTTP/1.1\r\nHost: localhost\r\n";
  // In the chunked case the sizes 4 and "a" (10) add up to the 14 bytes of the same JSON sent with
  // Content-Length: 14.
  const std::vector<Case> cases = {
      {"no body", "GET /x HTTP/1.1\r\nHost: a\r\n\r\n", RequestFramer::Status::kComplete, ""},
      {"content length", head + "Content-Length: 14\r\n\r\n{\"urls\":[\"*\"]}", RequestFramer::Status::kComplete,
       "{\"urls\":[\"*\"]}"},
      {"bytes after the body are ignored", head + "Content-Length: 2\r\n\r\n{}GET / HTTP/1.1\r\n",
       RequestFramer::Status::kComplete, "{}"},
      {"body still missing", head + "Content-Length: 10\r\n\r\n12345", RequestFramer::Status::kNeedMore, "12345"},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n4\r\n{\"ur\r\na;ext=1\r\nls\":[\"*\"]}\r\n0\r\n\r\n",
       RequestFramer::Status::kComplete, "{\"urls\":[\"*\"]}"},
      {"chunked with trailer", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n",
       RequestFramer::Status::kComplete, "{}"},
      {"bare line feeds", "GET /x HTTP/1.0\nHost: a\n\n", RequestFramer::Status::kComplete, ""},
      {"zero length", head + "Content-Length: 0\r\n\r\n", RequestFramer::Status::kComplete, ""},
  };
  for (const Case& c : cases) {
    // One byte at a time splits every line end and the blank line; 3 and 7 put the cuts elsewhere.
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      Framed got = frame(c.wire, step);
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.body);
      // Holds for the unfinished body too: the header is handed out before the body is complete.
      EXPECT_EQ(got.header_calls, 1);
      EXPECT_EQ(got.header.substr(0, 3), c.wire.substr(0, 3));
    }
  }
}

TEST(RequestFramer, RefusesWhatItCannotFrame) {
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\n";
  // 99999999999 fits in 64 bits, so it fails on the body limit and not as a bad number. The last
  // case has no blank line, so it meets the limit on a header whose end has not been found.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {head + "Content-Length: 1x\r\n\r\n", "invalid Content-Length"},
      {head + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", "conflicting Content-Length fields"},
      {head + "Transfer-Encoding: gzip\r\n\r\n", "unsupported Transfer-Encoding"},
      {head + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "invalid chunk size"},
      {head + "Transfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n", "missing line end after chunk"},
      {head + "Content-Length: 99999999999\r\n\r\n", "request body too large"},
      {"GET\r\n\r\n", "malformed request line"},
      {head + "NoColon\r\n\r\n", "malformed header field"},
      {"GET / HTTP/1.1\r\nX: " + std::string(RequestFramer::kMaxHeaderBytes, 'a'), "request header too large"},
  };
  for (const auto& [wire, message] : cases) {
    SCOPED_TRACE(message);
    Framed got = frame(wire);
    EXPECT_EQ(got.status, RequestFramer::Status::kError);
    EXPECT_EQ(got.error, message);
  }
}

TEST(RequestFramer, KnowsMethodAndFields) {
  RequestFramer framer;
  RequestFramer::Output out;
  // The lower-case name and the spaces around the value check that lookup ignores case and that
  // values are stored trimmed.
  framer.feed("DELETE /p HTTP/1.1\r\nhost:  localhost \r\nContent-Length: 0\r\n\r\n", out);
  EXPECT_EQ(framer.method(), "DELETE");
  EXPECT_EQ(framer.field("Host").value_or(""), "localhost");
  EXPECT_FALSE(framer.field("Cookie").has_value());
}

}  // namespace
}  // namespace tsext
