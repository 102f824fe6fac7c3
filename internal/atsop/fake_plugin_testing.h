/*
 * Runs a tiny HTTP server on a loopback port for tests of the local control client. The
 * constructor opens the listener and starts one thread, which accepts a connection, reads one
 * request, records it, answers it and closes. A test sets answers with Reply, points the client at
 * base() and then looks at Requests. The answers and the records are shared between the threads
 * under one mutex.
 */
#pragma once
// A loopback test double of the edge plug-in's local control API: answers each
// path with a configured status and body and records every request. One
// connection at a time, "Connection: close".
//
// Thread safety: Reply and Requests may be called from any thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace atsop::testing {

class FakePlugin {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string host;
    std::string body;
  };

  FakePlugin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one and tests can run side by side;
    // getsockname below reads it back for base().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the descriptor and port are set.
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakePlugin() {
    // The order matters: the thread must have ended before the descriptor closes, or Loop could
    // poll a closed or reused number.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The answer for `path` (without query); unknown paths get 404.
  void Reply(const std::string& path, int status, std::string body) {
    std::lock_guard l(mu_);
    // A second Reply for the same path replaces the first.
    replies_[path] = {status, std::move(body)};
  }
  std::vector<Request> Requests(const std::string& path = "") const {
    std::lock_guard l(mu_);
    std::vector<Request> out;
    for (const auto& r : requests_) {
      // The query is ignored in the comparison: "/a?x=1" is found under "/a". An empty path
      // returns all requests in order of arrival.
      if (path.empty() || r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    }
    return out;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets an idle loop look at stop_ again; a timeout and a poll error both
      // just go round.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c);
      ::close(c);
    }
  }

  void Serve(int c) {
    std::string in;
    char buf[4096];
    size_t header_end;
    while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      // A connection that ends before the blank line is neither recorded nor answered.
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    Request r;
    std::string head = in.substr(0, header_end);
    // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // index 4.
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    r.method = head.substr(0, sp1);
    r.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t content_length = 0;
    // pos rests on the line break before a header. The last header has none after it, because head
    // stops short of the blank line, so next becomes npos and ends the loop.
    for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      // The lowered copy serves to match header names in any case; the host value is cut from the
      // original line.
      std::string lower = line;
      for (auto& ch : lower) ch = static_cast<char>(tolower(ch));
      if (lower.rfind("host:", 0) == 0) r.host = line.substr(line.find_first_not_of(' ', 5));
      if (lower.rfind("content-length:", 0) == 0) content_length = std::stoul(line.substr(15));
      pos = next;
    }
    // The reads above may already have taken in part of the body, so only the remainder is
    // fetched. If the client closes early, the short body is recorded as it is.
    r.body = in.substr(header_end + 4);
    while (r.body.size() < content_length) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      r.body.append(buf, static_cast<size_t>(n));
    }
    std::pair<int, std::string> reply{404, "not found"};
    {
      // The request is recorded before the answer is written, so a client that holds its reply
      // will find the request in Requests.
      std::lock_guard l(mu_);
      requests_.push_back(r);
      auto it = replies_.find(r.target.substr(0, r.target.find('?')));
      if (it != replies_.end()) reply = it->second;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.first) + " X\r\nContent-Length: " +
                      std::to_string(reply.second.size()) + "\r\nConnection: close\r\n\r\n" + reply.second;
    (void)::write(c, out.data(), out.size());
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> replies_;
  std::vector<Request> requests_;
};

}  // namespace atsop::testing
