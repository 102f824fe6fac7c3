/*
 * Forwards TCP connections between two network namespaces with one poll loop. holdOuterNetwork
 * opens a descriptor to the namespace the process is in, so it must run before the move into a
 * private one; start then binds its listener in the caller's namespace of that moment. The relay
 * thread crosses over and pairs each accepted socket with a new outer one. stop sets a flag that
 * the loop reads between polls of at most 100 ms, joins the thread and only then closes the
 * listener.
 */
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
#include <utility>
#include <vector>

namespace proxytest {
namespace {

// Shared by every relay in the process and kept open; -1 until held.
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
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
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
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void OuterRelay::serve() {
  // This thread alone moves to the outer namespace (setns acts on the
  // calling thread); the listener made before stays inside.
  if (setns(g_outer_net, CLONE_NEWNET) != 0) return;
  struct Pair {
    int inner;
    int outer;
  };
  std::vector<Pair> pairs;
  char buf[16384];
  while (!stop_.load()) {
    // Slot 0 is the listener; pair i takes slots 1 + 2i and 2 + 2i, so pair 1 sits at 3 and 4.
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}};
    for (const Pair& p : pairs) {
      fds.push_back({p.inner, POLLIN, 0});
      fds.push_back({p.outer, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    // Copies what is ready; a pair ends when either side closes or fails.
    std::vector<Pair> open;
    for (size_t i = 0; i < pairs.size(); ++i) {
      bool alive = true;
      for (const auto& [from, to] : {std::pair{fds[1 + 2 * i], pairs[i].outer}, std::pair{fds[2 + 2 * i], pairs[i].inner}}) {
        if (!alive || (from.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = recv(from.fd, buf, sizeof buf, 0);
        alive = n > 0 && writeAll(to, buf, static_cast<size_t>(n));
      }
      if (alive) {
        open.push_back(pairs[i]);
      } else {
        close(pairs[i].inner);
        close(pairs[i].outer);
      }
    }
    // Accepting comes after the copying, because the slots in fds match only the pairs that
    // existed before poll.
    if (fds[0].revents & POLLIN) {
      const int inner = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      const int outer = inner < 0 ? -1 : socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(port_);
      if (outer >= 0 && connect(outer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        open.push_back({inner, outer});
      } else {
        if (outer >= 0) close(outer);
        if (inner >= 0) close(inner);
      }
    }
    pairs.swap(open);
  }
  for (const Pair& p : pairs) {
    close(p.inner);
    close(p.outer);
  }
}

}  // namespace proxytest
