#include "internal/update/update.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>

#include "internal/global/errors.h"

namespace update {

namespace {

xerrors::Error ListenError(const std::string& addr, const std::string& why) {
  return xerrors::Error::Plain("listen tcp " + addr + ": " + why);
}

// Splits "host:port" / "[v6]:port" / ":port".
bool SplitHostPort(const std::string& addr, std::string* host, std::string* port, std::string* why) {
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos) {
      *why = "missing ']' in address";
      return false;
    }
    if (close + 1 >= addr.size() || addr[close + 1] != ':') {
      *why = "missing port in address";
      return false;
    }
    *host = addr.substr(1, close - 1);
    *port = addr.substr(close + 2);
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    *why = "missing port in address";
    return false;
  }
  *host = addr.substr(0, colon);
  if (host->find(':') != std::string::npos) {
    *why = "too many colons in address";
    return false;
  }
  *port = addr.substr(colon + 1);
  return true;
}

// Binds and listens on one resolved address; -1 with errno set on failure.
int BindListen(const addrinfo& ai, bool dual_stack) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ai.ai_family == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

xerrors::Result<int> ListenOn(const std::string& addr, const char* host, const std::string& port, int family,
                              bool dual_stack) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host, port.c_str(), &hints, &res);
  if (rc != 0) return ListenError(addr, ::gai_strerror(rc));
  int last_errno = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = BindListen(*ai, dual_stack);
    if (fd >= 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last_errno = errno;
  }
  ::freeaddrinfo(res);
  return ListenError(addr, last_errno ? std::strerror(last_errno) : "no address to listen on");
}

std::atomic<bool> g_upgrader_made{false};

// The handle until the hand-over is built: a fresh socket every time, the
// pid file, and an upgrade that says plainly it cannot happen yet.
class FreshListenUpgrader final : public Upgrader {
 public:
  explicit FreshListenUpgrader(std::string pidfile) : pidfile_(std::move(pidfile)) {}

  xerrors::Result<int> Listen(const std::string& network, const std::string& addr) override {
    if (network != "tcp") return xerrors::Error::Plain("listen " + network + " " + addr + ": unknown network");
    return ListenTCP(addr);
  }

  xerrors::Error Ready() override {
    if (pidfile_.empty()) return {};
    return WritePidFile(pidfile_, static_cast<long>(::getpid()));
  }

  xerrors::Error Upgrade() override {
    return xerrors::Error::Plain("graceful upgrade is not built yet: no new copy of the agent was started");
  }

 private:
  std::string pidfile_;
};

}  // namespace

xerrors::Result<int> ListenTCP(const std::string& addr) {
  std::string host, port, why;
  if (!SplitHostPort(addr, &host, &port, &why)) return ListenError(addr, why);
  if (port.empty()) port = "0";
  if (!host.empty()) return ListenOn(addr, host.c_str(), port, AF_UNSPEC, false);
  // Every address: one IPv6 socket that takes IPv4 too, or IPv4 alone on a
  // host without IPv6.
  auto fd = ListenOn(addr, "::", port, AF_INET6, true);
  if (fd.ok()) return fd;
  return ListenOn(addr, "0.0.0.0", port, AF_INET, false);
}

std::string LocalAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return {};
}

xerrors::Error WritePidFile(const std::string& path, long pid) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string tmpl = (dir / (target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return xerrors::Error::FromErrno("create pid file " + tmpl, errno);
  const std::string text = std::to_string(pid);
  bool ok = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok || ::rename(tmpl.c_str(), path.c_str()) != 0) {
    if (ok) e = errno;
    ::unlink(tmpl.c_str());
    return xerrors::Error::FromErrno("write pid file " + path, e);
  }
  return {};
}

xerrors::Result<std::shared_ptr<Upgrader>> NewUpgrader(const std::string& pidfile) {
  if (g_upgrader_made.exchange(true)) return xerrors::Error::Plain("only one graceful-upgrade handle per process");
  std::error_code ec;
  (void)std::filesystem::current_path(ec);
  if (ec) {
    g_upgrader_made = false;
    return xerrors::Error::Plain("get working directory: " + ec.message());
  }
  return std::shared_ptr<Upgrader>(std::make_shared<FreshListenUpgrader>(pidfile));
}

app::HandleSingleFn HandleSIGHUP(std::shared_ptr<Upgrader> upgrader, logkit::Logger logger) {
  return [upgrader = std::move(upgrader), logger = std::move(logger)](int, const app::ShutdownFunc& shutdown) {
    logger.Info("开始进入升级handle");
    shutdown();
    if (auto err = upgrader->Upgrade(); err) {
      logger.Warn("升级可能失败", logkit::Error(err));
    } else {
      logger.Info("升级完成");
    }
    return xerrors::Error();
  };
}

OptionFn WithOutput(std::ostream* out) {
  return [out](Option& o) { o.Output = out; };
}

OptionFn WithDetailInfo(bool detail) {
  return [detail](Option& o) { o.DetailInfo = detail; };
}

xerrors::Error Update(std::istream&, const std::vector<std::string>&, const std::vector<OptionFn>&) {
  // The package runner (unpack, check, run update.sh) is not built yet: say
  // so instead of pretending the update ran.
  return global::ErrorWithDescribe(global::ResourceNotFound(), "update package runner is not built yet");
}

}  // namespace update
