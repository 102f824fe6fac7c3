#include "tests/support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace testsupport {

Raw::Raw(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

Raw::~Raw() { ::close(fd_); }

void Raw::LimitReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

bool Raw::Send(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Raw::ReadToEnd(int timeout_ms, bool* closed) {
  using Clock = std::chrono::steady_clock;
  std::string out;
  out.swap(pending_);
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  *closed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return out;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return out;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string Raw::ReadReply(int timeout_ms, bool* closed) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  *closed = false;
  for (;;) {
    const size_t head_end = pending_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::string length = HeaderOf(pending_.substr(0, head_end + 4), "Content-Length");
      const size_t whole = head_end + 4 + std::strtoul(length.c_str(), nullptr, 10);
      if (!length.empty() && pending_.size() >= whole) {
        std::string reply = pending_.substr(0, whole);
        pending_.erase(0, whole);
        return reply;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
  std::string out;
  out.swap(pending_);
  return out;
}

bool Raw::ClosedByPeer() {
  char c;
  ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string Head(const std::string& method, const std::string& path, const std::vector<std::string>& headers) {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: node\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\n";
}

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string BodyOf(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

std::string HeaderOf(const std::string& reply, const std::string& name) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  const size_t head_end = reply.find("\r\n\r\n");
  const std::string head = lower(reply.substr(0, head_end == std::string::npos ? reply.size() : head_end + 2));
  const size_t at = head.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return "";
  size_t from = at + 2 + name.size() + 1;
  const size_t to = head.find("\r\n", from);
  while (from < to && (reply[from] == ' ' || reply[from] == '\t')) ++from;
  std::string value = reply.substr(from, to - from);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  return value;
}

}  // namespace testsupport
