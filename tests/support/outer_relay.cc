#include "tests/support/outer_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace proxytest {
namespace {

int g_outer_net = -1;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

sockaddr_in loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string holdOuterNetwork() {
  if (g_outer_net >= 0) return "";
  g_outer_net = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  return g_outer_net < 0 ? errnoText("open /proc/self/ns/net") : "";
}

OuterRelay::~OuterRelay() { stop(); }

std::string OuterRelay::start(uint16_t port) {
  if (g_outer_net < 0) return "holdOuterNetwork() was not called";
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return errnoText("socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(port);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errnoText("bind relay");
  if (listen(listen_fd_, 64) != 0) return errnoText("listen relay");
  port_ = port;
  stop_.store(false);
  thread_ = std::thread([this] { serve(); });
  return "";
}

void OuterRelay::stop() {
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void OuterRelay::serve() {
  while (!stop_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { relay(fd); });
  }
}

void OuterRelay::relay(int inner) {
  int outer = -1;
  // This thread alone moves to the outer namespace; the socket keeps it.
  if (setns(g_outer_net, CLONE_NEWNET) == 0) {
    outer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port_);
    if (outer >= 0 && connect(outer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(outer);
      outer = -1;
    }
  }
  char buf[16384];
  while (outer >= 0 && !stop_.load()) {
    pollfd p[2] = {{inner, POLLIN, 0}, {outer, POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    bool open = true;
    for (int i = 0; i < 2 && open; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
      open = n > 0 && writeAll(p[1 - i].fd, buf, static_cast<size_t>(n));
    }
    if (!open) break;
  }
  if (outer >= 0) close(outer);
  close(inner);
}

}  // namespace proxytest
