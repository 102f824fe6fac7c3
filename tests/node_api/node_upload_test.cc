// Process tests of the upload route against clients that do not behave: an
// upload declared larger than the store takes, and multipart heads of the
// longest size the agent accepts, sent to an agent whose threads have small
// stacks.

#include <gtest/gtest.h>

#include <string>

#include "tests/node_api/node_fixtures.h"
#include "tests/support/raw_client.h"

namespace {

using namespace nodeapi;
using testsupport::BodyOf;
using testsupport::Head;
using testsupport::Raw;
using testsupport::StatusLine;

// The upload route's limits, as a client meets them.
constexpr uint64_t kMaxFile = 524288000;
constexpr uint64_t kFormOverhead = uint64_t{1} << 20;  // besides the file's bytes
constexpr size_t kMaxPartLine = 8192;                   // one line of a part's head
constexpr size_t kMaxPartHead = 16384;                  // a part's head, its lines joined

constexpr char kDispositionStart[] = "Content-Disposition: form-data; name=\"file\"; filename=\"";

// The file name's length in a disposition line of `line` bytes.
size_t FileNameSize(size_t line) { return line - (sizeof kDispositionStart - 1) - 1; }

// The head of the part "file": a disposition line of `first_line` bytes and,
// when `head_size` is larger, a content type line that makes the head (its
// lines joined by CRLF) `head_size` bytes long.
std::string PartHead(size_t first_line, size_t head_size) {
  std::string disposition = kDispositionStart + std::string(FileNameSize(first_line), 'n') + "\"";
  std::string head = disposition;
  if (head_size > first_line) {
    const std::string type = "Content-Type: application/";
    head += "\r\n" + type + std::string(head_size - first_line - 2 - type.size(), 't');
  }
  return head;
}

std::string UploadRequest(const std::string& part_head, const std::string& data) {
  const std::string body = "--XyZ\r\n" + part_head + "\r\n\r\n" + data + "\r\n--XyZ--\r\n";
  return Head("POST", "/dl/tmp/upload",
              {"Content-Type: multipart/form-data; boundary=XyZ", "Connection: close",
               "Content-Length: " + std::to_string(body.size())}) +
         body;
}

TEST_F(SmallStackTest, UploadsOverTheLimitOrWithTheLongestHeadsLeaveTheAgentServing) {
  struct Case {
    const char* what;
    std::string request;
    std::string status;
    std::string body;  // empty: the JSON of a stored upload
  } cases[] = {
      {"the longest head line", UploadRequest(PartHead(kMaxPartLine, kMaxPartLine), "pkg"), "HTTP/1.1 200 OK", ""},
      {"the longest head", UploadRequest(PartHead(kMaxPartLine, kMaxPartHead), "pkg"), "HTTP/1.1 200 OK", ""},
      {"a head line one byte longer", UploadRequest(PartHead(kMaxPartLine + 1, kMaxPartLine + 1), "pkg"),
       "HTTP/1.1 400 Bad Request", "multipart: part header too large"},
      {"a head one byte longer", UploadRequest(PartHead(kMaxPartLine, kMaxPartHead + 1), "pkg"),
       "HTTP/1.1 400 Bad Request", "multipart: part header too large"},
      // Declared lengths no form within the limits has: answered from the
      // head, with no byte of the body sent.
      {"declared over the limit",
       Head("POST", "/dl/tmp/upload",
            {"Content-Type: multipart/form-data; boundary=XyZ",
             "Content-Length: " + std::to_string(kMaxFile + kFormOverhead + 1)}),
       "HTTP/1.1 400 Bad Request", "上传文件超出大小限制"},
      {"declared over the server's body cap",
       Head("POST", "/dl/tmp/upload",
            {"Content-Type: multipart/form-data; boundary=XyZ", "Content-Length: " + std::to_string(uint64_t{1} << 40)}),
       "HTTP/1.1 400 Bad Request", "上传文件超出大小限制"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Raw raw(node_.port());
    ASSERT_TRUE(raw.Send(c.request));
    bool closed = false;
    const std::string reply = raw.ReadToEnd(kWaitMs, &closed);
    EXPECT_EQ(StatusLine(reply), c.status) << reply.substr(0, 300);
    if (c.body.empty()) {
      // Stored under the whole file name the head gave.
      const json stored = json::parse(BodyOf(reply), nullptr, false);
      ASSERT_TRUE(stored.is_object()) << BodyOf(reply);
      const std::string url = stored.value("url", "");
      EXPECT_EQ(url.size(), std::string("file/").size() + 36 + 1 + FileNameSize(kMaxPartLine)) << url;
    } else {
      EXPECT_EQ(BodyOf(reply), c.body);
    }
    EXPECT_TRUE(closed);
  }
  // Still serving.
  EXPECT_EQ(node_.Send("GET", "/", "", "").status, 404);
}

}  // namespace
