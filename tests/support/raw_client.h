#pragma once
// A raw HTTP client connection for tests of servers against clients that do
// not behave: send any bytes, read until the server closes, tell whether it
// has closed.
//
// Thread safety: one Raw per thread, except Send, which may run on another
// thread than ReadToEnd.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A TCP connection to 127.0.0.1:`port`.
class Raw {
 public:
  explicit Raw(uint16_t port);
  ~Raw();
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view data);
  // Everything until the server closes the connection (or `timeout_ms`
  // passes); `closed` tells which.
  std::string ReadToEnd(int timeout_ms, bool* closed);
  // Whether the server has closed its side, without waiting.
  bool ClosedByPeer();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// "METHOD path HTTP/1.1", a Host header, `headers` and the blank line.
std::string Head(const std::string& method, const std::string& path, const std::vector<std::string>& headers);
// The first line of a reply, and what follows its head.
std::string StatusLine(const std::string& reply);
std::string BodyOf(const std::string& reply);

}  // namespace testsupport
