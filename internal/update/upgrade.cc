#include "internal/update/update.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "pkg/xfs/xfs.h"
#include "pkg/xsync/clock.h"

extern char** environ;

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

// How a new socket relates to those already on its address.
enum class Bind {
  kAlone,  // the address must be free (another program there is an error)
  kJoin,   // joins the port-sharing group of our own socket there
};

// Binds and listens on one resolved address; -1 with errno set on failure.
int BindListen(const addrinfo& ai, bool dual_stack, Bind mode) {
  auto open = [&](bool share) {
    int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // A graceful upgrade adds a second socket on the same address for the
    // new process (only a process of the same user can join).
    if (share) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    if (ai.ai_family == AF_INET6) {
      int v6only = dual_stack ? 0 : 1;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    return fd;
  };
  if (mode == Bind::kAlone) {
    // Port sharing would let a second agent on the same address go
    // unnoticed: the address must take a socket that does not share first.
    int probe = open(false);
    if (probe < 0) return -1;
    int rc = ::bind(probe, ai.ai_addr, ai.ai_addrlen);
    int e = errno;
    ::close(probe);
    if (rc != 0) {
      errno = e;
      return -1;
    }
  }
  int fd = open(true);
  if (fd < 0) return -1;
  if (::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

xerrors::Result<int> ListenOn(const std::string& addr, const char* host, const std::string& port, int family,
                              bool dual_stack, Bind mode) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host, port.c_str(), &hints, &res);
  if (rc != 0) return ListenError(addr, ::gai_strerror(rc));
  int last_errno = 0;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = BindListen(*ai, dual_stack, mode);
    if (fd >= 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    last_errno = errno;
  }
  ::freeaddrinfo(res);
  return ListenError(addr, last_errno ? std::strerror(last_errno) : "no address to listen on");
}

xerrors::Result<int> ListenTCPAs(const std::string& addr, Bind mode) {
  std::string host, port, why;
  if (!SplitHostPort(addr, &host, &port, &why)) return ListenError(addr, why);
  if (port.empty()) port = "0";
  if (!host.empty()) return ListenOn(addr, host.c_str(), port, AF_UNSPEC, false, mode);
  // Every address: one IPv6 socket that takes IPv4 too, or IPv4 alone on a
  // host without IPv6.
  auto fd = ListenOn(addr, "::", port, AF_INET6, true, mode);
  if (fd.ok()) return fd;
  return ListenOn(addr, "0.0.0.0", port, AF_INET, false, mode);
}

std::atomic<bool> g_upgrader_made{false};

// Names what a new copy inherits: one "network address" line per listening
// socket, the sockets on descriptors 4, 5, ... and the readiness pipe on 3.
constexpr const char kUpgradeEnv[] = "CORVANE_UPGRADE_LISTENERS";
// The descriptor of the pipe on which the old process says that its stores
// are closed (a byte, or the end of the pipe when it has ended). A copy
// started by a build without it opens its stores at once.
constexpr const char kStoresEnv[] = "CORVANE_UPGRADE_STORES";
// Present in a copy's environment when the old process waits for the copy to
// ask for the stores (a byte kAskStores on the readiness pipe) before it gives
// them up.
constexpr const char kAskEnv[] = "CORVANE_UPGRADE_ASK";
constexpr char kAskStores = 2;
constexpr char kReadyByte = 1;
constexpr int kReadyFd = 3;
constexpr int kFirstListenerFd = 4;
constexpr auto kUpgradeTimeout = std::chrono::seconds(60);
// How long the old socket's queue may take to drain, and the moment given to
// the old server to start reading the connections it took last.
constexpr auto kDrainLimit = std::chrono::seconds(2);
constexpr auto kReadGrace = std::chrono::milliseconds(100);

struct Listener {
  std::string network;
  std::string addr;  // as requested
  int fd = -1;       // a socket waiting to be taken by Listen; -1 when none
};

bool IsListeningSocket(int fd) {
  struct stat st;
  int on = 0;
  socklen_t len = sizeof on;
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) &&
         ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on == 1;
}

// The address a further member of a socket's group binds: the requested
// host with the port the first socket got.
std::string GroupAddress(const std::string& requested, int fd) {
  std::string bound = LocalAddress(fd);
  auto colon = bound.rfind(':');
  auto req_colon = requested.rfind(':');
  if (colon == std::string::npos || req_colon == std::string::npos) return requested;
  return requested.substr(0, req_colon) + bound.substr(colon);
}

std::string ReadProcText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Gives every new connection of a port-sharing group to its member number
// `index` (in the order the members joined); false when the kernel refuses.
bool SteerGroup(int member_fd, uint32_t index) {
  sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, index)};
  sock_fprog prog{1, code};
  return ::setsockopt(member_fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) == 0;
}

// Waits until a listening socket's queue has been taken (at most
// kDrainLimit), then gives its server a moment to start reading what it took
// last: a server that stops drops a connection it has not begun to read.
void AwaitQueueTaken(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  for (;;) {
    tcp_info info{};
    socklen_t len = sizeof info;
    // For a listening socket: the connections waiting to be accepted.
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_unacked == 0) break;
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(kReadGrace);
}

// See the header comment for the hand-over. The listening sockets are members
// of port-sharing groups (SO_REUSEPORT); the copy gets a new member of each,
// and a one-instruction BPF program on the group says which member takes new
// connections: this process's until the copy is ready, the copy's from then
// on.
class GracefulUpgrader final : public Upgrader, public std::enable_shared_from_this<GracefulUpgrader> {
 public:
  GracefulUpgrader(std::string pidfile, std::string cwd, int ready_fd, int stores_fd, bool ask,
                   std::vector<Listener> inherited)
      : pidfile_(std::move(pidfile)),
        cwd_(std::move(cwd)),
        ready_fd_(ready_fd),
        stores_fd_(stores_fd),
        ask_(ask),
        waiting_(std::move(inherited)) {}
  ~GracefulUpgrader() override {
    for (auto& l : registered_) CloseFd(l.fd);
    for (auto& l : waiting_) CloseFd(l.fd);
    for (auto& l : next_) CloseFd(l.fd);
    CloseFd(ready_fd_);
    CloseFd(stores_fd_);
    CloseFd(release_fd_);
  }

  xerrors::Result<int> Listen(const std::string& network, const std::string& addr) override {
    if (network != "tcp") return xerrors::Error::Plain("listen " + network + " " + addr + ": unknown network");
    std::lock_guard l(mu_);
    int fd = -1;
    for (auto& w : waiting_) {
      if (w.fd >= 0 && w.network == network && w.addr == addr) {
        fd = std::exchange(w.fd, -1);
        break;
      }
    }
    if (fd < 0) {
      auto made = ListenTCP(addr);
      if (!made.ok()) return made.error();
      fd = *made;
    }
    // Our own view of the socket: it stays in its group until the hand-over
    // has seen its queue drain.
    registered_.push_back(Listener{network, addr, ::fcntl(fd, F_DUPFD_CLOEXEC, 0)});
    group_.push_back(GroupAddress(addr, fd));
    return fd;
  }

  void GiveBack() override {
    std::lock_guard l(mu_);
    // Our own views stay open: they keep the sockets, and what waits on
    // them, for the next Listen.
    for (auto& r : registered_) waiting_.push_back(r);
    registered_.clear();
    group_.clear();
  }

  void AwaitStores() override {
    int fd;
    {
      std::lock_guard l(mu_);
      fd = std::exchange(stores_fd_, -1);
      // The old process serves with its stores until asked: this copy has
      // started and read its configuration. (It may have ended meanwhile: the
      // write fails and its end of the stores pipe says so.)
      if (fd >= 0 && ask_ && ready_fd_ >= 0) (void)xfs::WriteAll(ready_fd_, std::string_view(&kAskStores, 1));
    }
    if (fd < 0) return;
    char byte;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fd);
  }

  xerrors::Error Ready() override {
    std::lock_guard l(mu_);
    // Sockets the previous process passed on for addresses no longer
    // configured.
    for (auto& w : waiting_) CloseFd(w.fd);
    waiting_.clear();
    CloseFd(stores_fd_);
    if (state_ == State::kFailed) {  // built again: a later SIGHUP may upgrade
      state_ = State::kIdle;
      asked_ = diverted_ = false;
    }
    if (!pidfile_.empty()) {
      if (auto err = WritePidFile(pidfile_, static_cast<long>(::getpid())); err) return err;
    }
    if (ready_fd_ >= 0) {
      (void)xfs::WriteAll(ready_fd_, std::string_view(&kReadyByte, 1));
      CloseFd(ready_fd_);
    }
    return {};
  }

  xerrors::Error Begin(std::function<void()> release, OutcomeFn on_outcome) override {
    std::lock_guard l(mu_);
    if (state_ == State::kUnderWay) return xerrors::Error::Plain("an upgrade is already under way");
    if (state_ == State::kHandedOver) return xerrors::Error::Plain("this process has already handed over");
    std::vector<Listener> made;
    auto drop = [&made] {
      for (auto& m : made) CloseFd(m.fd);
    };
    for (size_t i = 0; i < registered_.size(); ++i) {
      // This process keeps taking every connection until the copy is ready.
      // Steered before the new member joins: a group without a program
      // spreads connections over its members, and one that landed on the
      // copy's member would be reset if the copy failed.
      (void)SteerGroup(registered_[i].fd, 0);
      auto fd = ListenTCPAs(group_[i], Bind::kJoin);
      if (!fd.ok()) {
        drop();
        return fd.error();
      }
      made.push_back(Listener{registered_[i].network, registered_[i].addr, *fd});
    }
    next_ = std::move(made);
    auto child = StartCopy();
    if (!child.ok()) {
      for (auto& n : next_) CloseFd(n.fd);
      next_.clear();
      return child.error();
    }
    state_ = State::kUnderWay;
    asked_ = diverted_ = false;
    decided_ = std::make_shared<xsync::Event>();
    std::thread([self = shared_from_this(), started = std::move(*child), release = std::move(release),
                 on_outcome = std::move(on_outcome)]() mutable {
      self->Watch(std::move(started), release, on_outcome);
    }).detach();
    return {};
  }

  bool Divert() override {
    std::lock_guard l(mu_);
    if (state_ == State::kIdle) return false;
    if (!diverted_) {
      diverted_ = true;
      // The copy's members joined after ours: number 1 of each group.
      for (auto& n : next_) (void)SteerGroup(n.fd, 1);
      if (state_ == State::kFailed) {
        for (auto& w : waiting_) (void)SteerGroup(w.fd, 1);
      }
    }
    // The server closes its socket once it has taken the queue; our own view
    // of it goes now, so the group keeps only the new members.
    for (auto& r : registered_) CloseFd(r.fd);
    registered_.clear();
    group_.clear();
    return true;
  }

  void StoresReleased() override {
    std::lock_guard l(mu_);
    if (release_fd_ < 0) return;
    const char done = 1;
    (void)xfs::WriteAll(release_fd_, std::string_view(&done, 1));
    CloseFd(release_fd_);
  }

  bool Pending() const override {
    std::lock_guard l(mu_);
    return state_ == State::kUnderWay;
  }

  std::optional<Outcome> AwaitOutcomeOr(const xsync::Waitable& stop) override {
    std::shared_ptr<xsync::Event> decided;
    {
      std::lock_guard l(mu_);
      decided = decided_;
    }
    if (decided && xsync::Select(xsync::SystemClock(), {&stop, decided.get()}) == 0) return std::nullopt;
    std::lock_guard l(mu_);
    switch (state_) {
      case State::kHandedOver:
        return Outcome::kHandedOver;
      case State::kFailed:
        return Outcome::kFailed;
      default:
        return Outcome::kNone;
    }
  }

  Outcome AwaitOutcome() override {
    const xsync::Event never;
    return *AwaitOutcomeOr(never);
  }

 private:
  enum class State { kIdle, kUnderWay, kHandedOver, kFailed };

  struct Started {
    std::unique_ptr<xexec::Process> process;
    int ready_rd = -1;
  };

  // On the upgrade's own thread: gives the stores up when the copy asks for
  // them, waits until it is ready and hands the connections over to it; or
  // ends the copy: this process then serves on as it was when it had not
  // begun to give anything up, else it keeps the sockets meant for the copy
  // to be built again on them.
  void Watch(Started started, const std::function<void()>& release, const OutcomeFn& on_outcome) {
    auto err = AwaitCopyReady(started, release);
    std::vector<int> old;
    bool rebuild = false;
    {
      std::lock_guard l(mu_);
      if (!err && !diverted_) {
        // A copy that did not ask first: the connections go to it now, and
        // what waits on our sockets is taken by our server before it stops.
        diverted_ = true;
        for (auto& r : registered_) old.push_back(r.fd);
        for (auto& n : next_) (void)SteerGroup(n.fd, 1);
      }
      rebuild = err && (asked_ || diverted_);
    }
    for (int fd : old) AwaitQueueTaken(fd);
    {
      std::lock_guard l(mu_);
      if (!err) {
        for (auto& r : registered_) CloseFd(r.fd);
        registered_.clear();
        group_.clear();
        for (auto& n : next_) CloseFd(n.fd);
      } else if (rebuild) {
        // Build again on the new members: they hold what arrived meanwhile.
        for (auto& n : next_) waiting_.push_back(n);
      } else {
        // Nothing was steered to them: nothing waits there.
        for (auto& n : next_) CloseFd(n.fd);
      }
      next_.clear();
      CloseFd(release_fd_);
    }
    if (on_outcome) on_outcome(err);
    std::lock_guard l(mu_);
    state_ = !err ? State::kHandedOver : rebuild ? State::kFailed : State::kIdle;
    if (state_ == State::kIdle) asked_ = diverted_ = false;
    decided_->Set();
  }

  // Reads the copy's word on the readiness pipe: a request for the stores
  // (this process is then released: `release`), then "ready"; at most the
  // upgrade time-out from its start.
  xerrors::Error AwaitCopyReady(Started& started, const std::function<void()>& release) {
    const auto deadline = std::chrono::steady_clock::now() + kUpgradeTimeout;
    auto ask_release = [&] {
      {
        std::lock_guard l(mu_);
        if (asked_) return;
        asked_ = true;
      }
      if (release) release();
    };
    for (;;) {
      pollfd p{started.ready_rd, POLLIN, 0};
      int r = 0;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (r >= 0 || errno != EINTR) break;
      }
      if (r == 0) {
        CloseFd(started.ready_rd);
        // Ended and reaped before this process builds itself again: a copy
        // that still held the stores has let them go.
        started.process->Signal(SIGKILL);
        started.process->Wait();
        return xerrors::Error::Plain("the new process was not ready within 60s");
      }
      char byte = 0;
      ssize_t n = 0;
      do {
        n = ::read(started.ready_rd, &byte, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 1 && byte == kAskStores) {
        ask_release();
        continue;
      }
      CloseFd(started.ready_rd);
      if (n == 1) {
        // Ready (a copy that did not ask first has the stores too: this
        // process stops now).
        ask_release();
        return {};
      }
      // It closed the pipe without a word: it has ended, or is ending.
      auto status = started.process->Wait();
      return xerrors::Error::Plain("the new process ended before it was ready: " + status.String());
    }
  }

  // Under mu_: starts the copy on next_, with the readiness pipe and the
  // stores pipe.
  xerrors::Result<Started> StartCopy() {
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return xerrors::Error::FromErrno("find the program", errno);
    std::string path(exe, static_cast<size_t>(n));
    // The program file was replaced (the usual way to install a new one).
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
      path.resize(path.size() - deleted.size());
    }
    std::vector<std::string> argv;
    const std::string cmdline = ReadProcText("/proc/self/cmdline");
    for (size_t pos = 0; pos < cmdline.size();) {
      size_t end = cmdline.find('\0', pos);
      if (end == std::string::npos) end = cmdline.size();
      argv.push_back(cmdline.substr(pos, end - pos));
      pos = end + 1;
    }

    int ready[2], stores[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return xerrors::Error::FromErrno("upgrade: pipe", errno);
    if (::pipe2(stores, O_CLOEXEC) != 0) {
      int e = errno;
      ::close(ready[0]);
      ::close(ready[1]);
      return xerrors::Error::FromErrno("upgrade: pipe", e);
    }
    xexec::Command cmd;
    cmd.path = path;
    if (argv.size() > 1) cmd.args.assign(argv.begin() + 1, argv.end());
    cmd.dir = cwd_;
    cmd.inherit_output = true;
    cmd.files.push_back(ready[1]);
    std::string names;
    for (const auto& l : next_) {
      cmd.files.push_back(l.fd);
      names += l.network + " " + l.addr + "\n";
    }
    const int stores_fd_in_copy = kReadyFd + static_cast<int>(cmd.files.size());
    cmd.files.push_back(stores[0]);
    std::vector<std::string> env;
    const std::string prefix = std::string(kUpgradeEnv) + "=";
    const std::string stores_prefix = std::string(kStoresEnv) + "=";
    const std::string ask_prefix = std::string(kAskEnv) + "=";
    for (char** e = environ; e && *e; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with(prefix) && !entry.starts_with(stores_prefix) && !entry.starts_with(ask_prefix)) {
        env.emplace_back(entry);
      }
    }
    env.push_back(prefix + names);
    env.push_back(stores_prefix + std::to_string(stores_fd_in_copy));
    env.push_back(ask_prefix + "1");
    cmd.env = std::move(env);

    auto child = xexec::Default().Start(cmd);
    ::close(ready[1]);
    ::close(stores[0]);
    if (!child.ok()) {
      ::close(ready[0]);
      ::close(stores[1]);
      return child.error();
    }
    release_fd_ = stores[1];
    return Started{std::move(*child), ready[0]};
  }

  mutable std::mutex mu_;
  std::string pidfile_;
  std::string cwd_;
  int ready_fd_;
  int stores_fd_;  // in a copy: the old process's word on its stores
  const bool ask_;  // in a copy: ask the old process for the stores first
  int release_fd_ = -1;               // during an upgrade: the copy's stores pipe
  std::vector<Listener> waiting_;     // to be taken by Listen
  std::vector<Listener> registered_;  // what Listen handed out, in order
  std::vector<std::string> group_;    // the address each one's group binds
  std::vector<Listener> next_;        // made by Begin for the copy
  State state_ = State::kIdle;
  bool asked_ = false;                // during an upgrade: this process was released
  bool diverted_ = false;             // during an upgrade: new connections go to next_
  std::shared_ptr<xsync::Event> decided_;  // set when the latest upgrade has its outcome
};

// What an older process of the agent passed on, read once; the variables are
// removed so that no child inherits them.
void TakeInherited(int* ready_fd, int* stores_fd, bool* ask, std::vector<Listener>* listeners) {
  const char* raw = std::getenv(kUpgradeEnv);
  const char* stores_raw = std::getenv(kStoresEnv);
  const std::string list = raw ? raw : "";
  const std::string stores = stores_raw ? stores_raw : "";
  *ask = std::getenv(kAskEnv) != nullptr;
  ::unsetenv(kUpgradeEnv);
  ::unsetenv(kStoresEnv);
  ::unsetenv(kAskEnv);
  if (!raw) return;
  struct stat st;
  if (::fstat(kReadyFd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  std::vector<Listener> found;
  std::istringstream lines(list);
  std::string line;
  int fd = kFirstListenerFd;
  for (; std::getline(lines, line); ++fd) {
    auto space = line.find(' ');
    if (space == std::string::npos || !IsListeningSocket(fd)) return;
    found.push_back(Listener{line.substr(0, space), line.substr(space + 1), fd});
  }
  for (auto& l : found) ::fcntl(l.fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(kReadyFd, F_SETFD, FD_CLOEXEC);
  *ready_fd = kReadyFd;
  *listeners = std::move(found);
  // Only the descriptor right after the sockets, and only a pipe.
  if (!stores.empty() && stores == std::to_string(fd) && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    *stores_fd = fd;
  }
}

}  // namespace

xerrors::Result<int> ListenTCP(const std::string& addr) { return ListenTCPAs(addr, Bind::kAlone); }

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
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    g_upgrader_made = false;
    return xerrors::Error::Plain("get working directory: " + ec.message());
  }
  int ready_fd = -1;
  int stores_fd = -1;
  bool ask = false;
  std::vector<Listener> inherited;
  TakeInherited(&ready_fd, &stores_fd, &ask, &inherited);
  return std::shared_ptr<Upgrader>(
      std::make_shared<GracefulUpgrader>(pidfile, cwd.string(), ready_fd, stores_fd, ask, std::move(inherited)));
}

app::HandleSingleFn HandleSIGHUP(std::shared_ptr<Upgrader> upgrader, logkit::Logger logger) {
  return [upgrader = std::move(upgrader), logger = std::move(logger)](int, const app::ShutdownFunc& shutdown) {
    logger.Info("开始进入升级handle");
    auto on_outcome = [logger](const xerrors::Error& err) {
      if (err) {
        logger.Warn("升级可能失败", logkit::Error(err));
      } else {
        logger.Info("升级完成");
      }
    };
    // This process serves on, stores and all, until the copy asks for the
    // stores; without a copy there is no upgrade, and no reason to stop.
    if (auto err = upgrader->Begin(shutdown, on_outcome); err) {
      logger.Warn("升级可能失败", logkit::Error(err));
    }
    return xerrors::Error();
  };
}

}  // namespace update
