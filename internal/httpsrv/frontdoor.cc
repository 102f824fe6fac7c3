#include "internal/httpsrv/frontdoor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <utility>

namespace httpsrv {

namespace {

using Clock = std::chrono::steady_clock;

constexpr Millis kSweepEvery{100};
constexpr int kMaxEvents = 256;
constexpr int kMaxAcceptsPerWake = 256;
// How long a listening socket given up still takes connections, and how long
// StopAccepting waits for the serving thread to close it.
constexpr Millis kGiveUpGrace{100};
constexpr Millis kGiveUpWait{5000};
// Out of descriptors while giving the socket up, with no waiting connection
// to close: how long taking what it queued is tried again (each sweep), after
// which it is closed with them.
constexpr Millis kGiveUpShortOfDescriptors{1000};
// How often AwaitHeld reads the caller's exempt count anew.
constexpr Millis kHeldRecheck{20};

const char kHeadTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

void AddressOf(const sockaddr_storage& ss, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// Descriptors left to the rest of the agent (files, the store, the broker,
// child processes) whatever the clients do.
constexpr size_t kReservedDescriptors = 256;

// `wanted`, or less when the process may not open that many descriptors.
size_t ConnectionLimit(size_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  const size_t soft = static_cast<size_t>(rl.rlim_cur);
  const size_t room = soft > 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
  return std::max<size_t>(1, std::min(wanted, room));
}

void Signal(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
}

}  // namespace

Connection::Connection(int fd, FrontDoor& door) : fd_(fd), door_(door) { ++door_.open_; }

Connection::~Connection() {
  ::close(fd_);
  --door_.open_;
}

bool Connection::Wait(short events, Millis timeout) const {
  const bool reading = (events & POLLIN) != 0;
  const auto end = Clock::now() + timeout;
  // Once the server stops, what has not arrived by the end of the grace
  // period will not be waited for; once it gives its socket up, a read waits
  // no longer than the server's cut.
  SteadyTime stop_end = SteadyTime::max();
  bool give_up_seen = false;
  for (;;) {
    const auto now = Clock::now();
    SteadyTime limit = std::min(end, stop_end);
    if (reading) limit = std::min(limit, door_.ReadCut());
    // What is there already is taken even past the limit.
    const auto left = limit > now ? std::chrono::ceil<Millis>(limit - now).count() : 0;
    pollfd p[3] = {{fd_, events, 0}};
    nfds_t count = 1;
    const nfds_t stop_at = stop_end == SteadyTime::max() ? count++ : 0;
    if (stop_at) p[stop_at] = {door_.stop_fd_, POLLIN, 0};
    const nfds_t give_up_at = give_up_seen ? 0 : count++;
    if (give_up_at) p[give_up_at] = {door_.give_up_fd_, POLLIN, 0};
    int n = ::poll(p, count, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[0].revents != 0) return true;
    if (stop_at && (p[stop_at].revents & POLLIN)) {
      stop_end = now + door_.options_.stop_grace;
      continue;
    }
    if (give_up_at && (p[give_up_at].revents & POLLIN)) {
      give_up_seen = true;
      continue;
    }
    if (n == 0 && Clock::now() >= limit) {
      cut_ = limit < end;
      return false;
    }
  }
}

bool Connection::is_readable() const { return Buffered() > 0 || Wait(POLLIN, door_.options_.read_timeout); }

bool Connection::is_writable() const { return Wait(POLLOUT, door_.options_.write_timeout); }

ssize_t Connection::read(char* ptr, size_t size) {
  if (Buffered() > 0) {
    size_t n = std::min(size, Buffered());
    std::memcpy(ptr, buffer_.data() + pos_, n);
    pos_ += n;
    if (pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
    }
    return static_cast<ssize_t>(n);
  }
  for (;;) {
    if (!Wait(POLLIN, door_.options_.read_timeout)) return -1;
    ssize_t n = ::recv(fd_, ptr, size, 0);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

ssize_t Connection::write(const char* ptr, size_t size) {
  for (;;) {
    if (!Wait(POLLOUT, door_.options_.write_timeout)) return -1;
    ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddressOf(ss, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddressOf(ss, ip, port);
}

bool Connection::Fill() {
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[4096];
  // One byte beyond the limit is enough to know that it is passed.
  const size_t max = door_.options_.max_head_bytes;
  while (buffer_.size() <= max) {
    const size_t want = std::min(sizeof chunk, max + 1 - buffer_.size());
    ssize_t n = ::recv(fd_, chunk, want, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
  return true;
}

bool Connection::HeadComplete() const {
  std::string_view pending(buffer_.data() + pos_, buffer_.size() - pos_);
  return pending.find("\r\n\r\n") != std::string_view::npos || pending.find("\n\n") != std::string_view::npos;
}

void Connection::WriteNow(const std::string& text) {
  [[maybe_unused]] ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool Connection::Closing() const { return door_.stopping_.load() || door_.giving_up_.load(); }

void Connection::Answered() {
  {
    std::lock_guard l(door_.mu_);
    if (answered_) return;
    answered_ = true;
    --door_.serving_;
  }
  door_.held_.notify_all();
}

// A thread on a stack of a given size, joined by its destructor.
class FrontDoor::StackThread {
 public:
  StackThread(size_t stack_bytes, std::function<void()> fn);
  ~StackThread();
  StackThread(const StackThread&) = delete;
  StackThread& operator=(const StackThread&) = delete;
  // False when the thread could not be created (fn never runs).
  bool started() const { return started_; }

 private:
  static void* Main(void* self);

  std::function<void()> fn_;
  pthread_t id_{};
  bool started_ = false;
};

FrontDoor::StackThread::StackThread(size_t stack_bytes, std::function<void()> fn) : fn_(std::move(fn)) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  if (::pthread_attr_setstacksize(&attr, std::max<size_t>(stack_bytes, PTHREAD_STACK_MIN)) == 0) {
    started_ = ::pthread_create(&id_, &attr, &StackThread::Main, this) == 0;
  }
  ::pthread_attr_destroy(&attr);
}

FrontDoor::StackThread::~StackThread() {
  if (started_) ::pthread_join(id_, nullptr);
}

void* FrontDoor::StackThread::Main(void* self) {
  static_cast<StackThread*>(self)->fn_();
  return nullptr;
}

FrontDoor::FrontDoor(FrontDoorOptions options, ServeOne serve)
    : options_(std::move(options)), serve_(std::move(serve)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  give_up_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (options_.workers == 0) options_.workers = 1;
  options_.max_connections = ConnectionLimit(options_.max_connections);
}

FrontDoor::~FrontDoor() {
  Stop();
  if (options_.listener >= 0) ::close(options_.listener);
  ::close(epoll_);
  ::close(wake_);
  ::close(stop_fd_);
  ::close(give_up_fd_);
}

void FrontDoor::Stop() {
  if (stopping_.exchange(true)) return;
  Signal(stop_fd_);
  Wake();
}

void FrontDoor::Wake() { Signal(wake_); }

void FrontDoor::StopAccepting() {
  giving_up_ = true;
  Wake();
  std::unique_lock l(mu_);
  // Run closes it, or has ended (Stop closes it then).
  given_up_.wait_for(l, kGiveUpWait, [&] { return listener_closed_ || draining_ || stopping_; });
}

size_t FrontDoor::HeldLocked() const { return parked_count_ + queue_.size() + serving_ + returned_.size(); }

size_t FrontDoor::Busy() const {
  std::lock_guard l(mu_);
  return HeldLocked();
}

void FrontDoor::AwaitHeld(SteadyTime deadline, const std::function<size_t()>& exempt) {
  std::deque<Queued> unserved;
  for (;;) {
    // Read outside the lock: it may take locks of its own.
    const size_t allowed = exempt ? exempt() : 0;
    std::unique_lock l(mu_);
    const auto now = Clock::now();
    if (HeldLocked() <= allowed || now >= deadline) {
      sealed_ = true;
      unserved.swap(queue_);
      break;
    }
    held_.wait_until(l, std::min(deadline, now + kHeldRecheck));
  }
  for (auto& q : unserved) Refuse(std::move(q.conn));
}

bool FrontDoor::Lingering() const {
  if (!HeadsCut()) return false;
  std::lock_guard l(mu_);
  return parked_count_ > 0 || !returned_.empty();
}

SteadyTime FrontDoor::ReadCut() const { return SteadyTime(std::chrono::nanoseconds(read_cut_ns_.load())); }

void FrontDoor::HandedOn() {
  if (options_.on_hand_on) options_.on_hand_on();
}

// On the Run thread: a connection whose handshake began before new ones were
// steered away still arrives here, so the socket is kept for a short grace.
void FrontDoor::GiveUpListener(SteadyTime now) {
  if (options_.listener < 0) return;
  if (give_up_at_ == SteadyTime{}) {
    give_up_at_ = now + kGiveUpGrace;
    return;
  }
  if (now < give_up_at_) return;
  // Out of descriptors, Accept pauses (when no waiting connection can be
  // closed to make room): tried again after the pause, for a bounded time.
  if (!accepting_ && now < accept_again_) return;
  short_of_descriptors_ = false;
  for (pollfd p{options_.listener, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);) {
    if (!Accept(now) || short_of_descriptors_) break;
  }
  if (short_of_descriptors_ && now < give_up_at_ + kGiveUpShortOfDescriptors) return;
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, options_.listener, nullptr);
  ::close(options_.listener);
  options_.listener = -1;
  accepting_ = false;
  // From now on no client is waited for: what is still arriving is cut after
  // a grace. A kept-alive connection waiting for a next request was promised
  // to stay open by its last reply, and the client may be sending that
  // request now: it has the same grace to bring it (its reply, written from
  // now on, says close), and is closed without a word only after it.
  head_cut_ = now + options_.give_up_grace;
  read_cut_ns_ = std::chrono::duration_cast<std::chrono::nanoseconds>(head_cut_.time_since_epoch()).count();
  Signal(give_up_fd_);
  for (auto& c : parked_) {
    if (c) c->deadline = std::min(c->deadline, head_cut_);
  }
  {
    std::lock_guard l(mu_);
    listener_closed_ = true;
  }
  given_up_.notify_all();
}

bool FrontDoor::Run() {
  int listener = options_.listener;
  bool ok = listener >= 0 && epoll_ >= 0 && wake_ >= 0 && stop_fd_ >= 0;
  if (ok) {
    ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    ok = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener, &ev) == 0;
    ev.data.fd = wake_;
    ok = ok && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) == 0;
  }
  if (ok) {
    for (size_t i = 0; i < options_.workers; ++i) {
      auto t = std::make_unique<StackThread>(options_.worker_stack_bytes, [this] { Worker(); });
      if (t->started()) workers_.push_back(std::move(t));
    }
    // Fewer workers than asked for still serve; none cannot.
    ok = !workers_.empty();
  }

  auto next_sweep = Clock::now() + kSweepEvery;
  epoll_event events[kMaxEvents];
  // After the socket was given up, a stop leaves the waiting connections
  // their grace (bounded, see TakeReturned): their next request is refused
  // with a reply rather than met by a closed socket.
  while (ok && (!stopping_ || Lingering())) {
    const auto until_sweep = std::chrono::ceil<Millis>(next_sweep - Clock::now()).count();
    int n = ::epoll_wait(epoll_, events, kMaxEvents,
                         static_cast<int>(std::clamp<int64_t>(until_sweep, 0, kSweepEvery.count())));
    if (n < 0 && errno != EINTR) {
      ok = false;
      break;
    }
    const auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        if (!Accept(now)) ok = false;
      } else if (fd == wake_) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
        TakeReturned(now);
      } else {
        Readable(fd, now);
      }
    }
    if (now >= next_sweep) {
      Sweep(now);
      next_sweep = now + kSweepEvery;
    }
    if (giving_up_ && listener >= 0) {
      GiveUpListener(now);
      listener = options_.listener;
      if (listener >= 0) continue;
      // The heads still arriving are cut on time.
      next_sweep = std::min(next_sweep, head_cut_);
    }
    if (!accepting_ && listener >= 0 && now >= accept_again_ && !stopping_) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = listener;
      accepting_ = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener, &ev) == 0;
    }
  }

  // Stopping: nobody new, nobody waiting for a head (any more); the workers
  // finish what they have and what is queued.
  if (options_.listener >= 0) {
    ::close(options_.listener);
    options_.listener = -1;
  }
  for (auto& c : parked_) {
    if (c) Close(c->fd());
  }
  {
    std::lock_guard l(mu_);
    draining_ = true;
  }
  cv_.notify_all();
  given_up_.notify_all();
  workers_.clear();  // joins them
  std::lock_guard l(mu_);
  returned_.clear();
  return ok;
}

bool FrontDoor::Accept(SteadyTime now) {
  for (int i = 0; i < kMaxAcceptsPerWake; ++i) {
    int fd = ::accept4(options_.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EAGAIN:
#if EAGAIN != EWOULDBLOCK
        case EWOULDBLOCK:
#endif
          return true;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
          continue;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory: the longest-waiting head makes room;
          // with none, accepting pauses for a moment instead of spinning.
          if (EvictOldest()) continue;
          ::epoll_ctl(epoll_, EPOLL_CTL_DEL, options_.listener, nullptr);
          accepting_ = false;
          accept_again_ = now + kSweepEvery;
          short_of_descriptors_ = true;
          return true;
        default:
          return false;
      }
    }
    if (open_.load() >= options_.max_connections) EvictOldest();
    if (open_.load() >= options_.max_connections) {
      ::close(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_unique<Connection>(fd, *this);
    conn->deadline = now + options_.head_timeout;
    {
      std::lock_guard l(mu_);
      ++parked_count_;
    }
    Park(std::move(conn));
  }
  return true;
}

// `conn` is already counted in parked_count_.
void FrontDoor::Park(std::unique_ptr<Connection> conn) {
  const int fd = conn->fd();
  if (static_cast<size_t>(fd) >= parked_.size()) parked_.resize(static_cast<size_t>(fd) + 1);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    Drop(std::move(conn));
    return;
  }
  conn->parked = ++park_seq_;
  park_order_.emplace_back(fd, conn->parked);
  parked_[static_cast<size_t>(fd)] = std::move(conn);
  HandedOn();
}

// The connection stays counted in parked_count_ until it is queued or
// dropped.
std::unique_ptr<Connection> FrontDoor::Unpark(int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  return std::move(parked_[static_cast<size_t>(fd)]);
}

// Closes a connection counted in parked_count_.
void FrontDoor::Drop(std::unique_ptr<Connection> conn) {
  conn.reset();
  {
    std::lock_guard l(mu_);
    --parked_count_;
  }
  held_.notify_all();
}

void FrontDoor::Close(int fd) { Drop(Unpark(fd)); }

void FrontDoor::Refuse(std::unique_ptr<Connection> conn) { conn->WriteNow(options_.busy_reply); }

bool FrontDoor::EvictOldest() {
  while (!park_order_.empty()) {
    auto [fd, seq] = park_order_.front();
    park_order_.pop_front();
    const auto& c = parked_[static_cast<size_t>(fd)];
    if (c && c->parked == seq) {
      Close(fd);
      return true;
    }
  }
  return false;
}

void FrontDoor::Readable(int fd, SteadyTime now) {
  if (fd < 0 || static_cast<size_t>(fd) >= parked_.size() || !parked_[static_cast<size_t>(fd)]) return;
  Connection& c = *parked_[static_cast<size_t>(fd)];
  const bool open = c.Fill();
  if (c.HeadComplete()) {
    if (stopping_) {
      // A next request brought within its grace after a stop: no request
      // starts any more, the client is told to come again.
      auto conn = Unpark(fd);
      conn->WriteNow(options_.busy_reply);
      Drop(std::move(conn));
      return;
    }
    // Also after the client closed its side: the reply can still go out.
    Enqueue(Unpark(fd));
    return;
  }
  if (!open) {
    Close(fd);
    return;
  }
  if (c.Buffered() > options_.max_head_bytes) {
    c.WriteNow(kHeadTooLarge);
    Close(fd);
    return;
  }
  if (c.idle && c.HeadStarted()) {
    c.idle = false;
    c.deadline = now + options_.head_timeout;
  }
}

// Queues a connection counted in parked_count_, in one step.
void FrontDoor::Enqueue(std::unique_ptr<Connection> conn) {
  {
    std::lock_guard l(mu_);
    --parked_count_;
    if (queue_.size() < options_.max_queued) {
      queue_.push_back({std::move(conn), Clock::now()});
    }
  }
  if (conn) {
    held_.notify_all();
    Refuse(std::move(conn));
    return;
  }
  cv_.notify_one();
  HandedOn();
}

void FrontDoor::TakeReturned(SteadyTime now) {
  std::vector<std::unique_ptr<Connection>> back;
  {
    // Counted as waiting from here, in the same step.
    std::lock_guard l(mu_);
    back.swap(returned_);
    parked_count_ += back.size();
  }
  // A connection comes back only when its reply promised to keep it open.
  // Once heads are cut, its client may still be sending the next request:
  // it gets the grace of a head still arriving, from its return.
  const SteadyTime cut = HeadsCut() ? std::max(head_cut_, now + options_.give_up_grace) : head_cut_;
  for (auto& c : back) {
    if (c->HeadComplete()) {
      Enqueue(std::move(c));
      continue;
    }
    c->idle = !c->HeadStarted();
    c->deadline = now + (c->idle ? options_.idle_timeout : options_.head_timeout);
    c->deadline = std::min(c->deadline, cut);
    Park(std::move(c));
  }
}

void FrontDoor::Sweep(SteadyTime now) {
  for (auto& c : parked_) {
    if (!c || c->deadline > now) continue;
    // Cut by the give-up rather than by its own time-out: told to come
    // again.
    if (HeadsCut() && c->HeadStarted()) c->WriteNow(options_.busy_reply);
    Close(c->fd());
  }
  while (!park_order_.empty()) {
    auto [fd, seq] = park_order_.front();
    const auto& c = parked_[static_cast<size_t>(fd)];
    if (c && c->parked == seq) break;
    park_order_.pop_front();
  }
  std::vector<std::unique_ptr<Connection>> late;
  {
    std::lock_guard l(mu_);
    while (!queue_.empty() && queue_.front().since + options_.queue_timeout <= now) {
      late.push_back(std::move(queue_.front().conn));
      queue_.pop_front();
    }
  }
  if (late.empty()) return;
  held_.notify_all();
  for (auto& c : late) Refuse(std::move(c));
}

void FrontDoor::Worker() {
  for (;;) {
    std::unique_ptr<Connection> conn;
    bool sealed = false;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return !queue_.empty() || draining_; });
      if (queue_.empty()) return;
      conn = std::move(queue_.front().conn);
      queue_.pop_front();
      sealed = sealed_;
      if (!sealed) {
        ++serving_;
        conn->answered_ = false;
      }
    }
    if (sealed) {
      // What the requests use may be gone: the client is told to come again.
      held_.notify_all();
      Refuse(std::move(conn));
      continue;
    }
    HandedOn();
    // The reply says whether the connection stays open: from the start when
    // the server already stops or gives its socket up, else as decided when
    // the request has been answered (Connection::Closing). It is closed
    // exactly when its reply said so; one whose reply promised to stay open
    // comes back for its next request, whatever began meanwhile.
    const bool closing = stopping_.load() || giving_up_.load();
    const bool keep = serve_(*conn, closing);
    if (!keep || closing) {
      const bool answered = conn->answered_;  // written on this thread only
      conn.reset();  // closes it
      if (!answered) {
        {
          std::lock_guard l(mu_);
          --serving_;
        }
        held_.notify_all();
      }
      continue;
    }
    {
      std::lock_guard l(mu_);
      if (!conn->answered_) --serving_;
      returned_.push_back(std::move(conn));
    }
    HandedOn();
    Wake();
  }
}

}  // namespace httpsrv
