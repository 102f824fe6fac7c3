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
  // Caps what the kernel holds of the server's data until it is read (no
  // growing beyond `bytes`), so that a large reply cannot be written whole
  // before the client reads it.
  void LimitReceiveBuffer(int bytes);
  bool Send(std::string_view data);
  // Everything until the server closes the connection (or `timeout_ms`
  // passes); `closed` tells which.
  std::string ReadToEnd(int timeout_ms, bool* closed);
  // One whole reply (its head, then as many body bytes as its
  // Content-Length names, or everything until the server closes when it
  // names none), as soon as it has arrived, or what came of it in
  // `timeout_ms`; what follows it is kept for the next read. `closed` tells
  // whether the server closed the connection before the reply was whole.
  std::string ReadReply(int timeout_ms, bool* closed);
  // Whether the server has closed its side, without waiting.
  bool ClosedByPeer();

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;  // received after the last reply ReadReply returned
};

// "METHOD path HTTP/1.1", a Host header, `headers` and the blank line.
std::string Head(const std::string& method, const std::string& path, const std::vector<std::string>& headers);
// The first line of a reply, and what follows its head.
std::string StatusLine(const std::string& reply);
std::string BodyOf(const std::string& reply);
// The value of the first header `name` (any case) in a reply's head; "" when
// it has none.
std::string HeaderOf(const std::string& reply, const std::string& name);

}  // namespace testsupport
