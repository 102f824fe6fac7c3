#include "plugins/firewall/event.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "common/src/log_thinner.h"

namespace firewall {

namespace {

constexpr char kTag[] = "firewall_plugin";
constexpr std::string_view kBlank = " ";
constexpr std::string_view kBlankMark = "-split--";
constexpr std::string_view kEmptyMark = "-";
// How often the writer looks again for a reader, and how long one write may
// wait for room in a full pipe before it checks for stop.
constexpr auto kReopenInterval = std::chrono::milliseconds(100);
constexpr int kWritePollMs = 200;

// A write to a FIFO without reader raises SIGPIPE on the writing thread. It
// is blocked there, so it stays pending; take it so it never reaches the
// process once the mask changes.
void consumePendingSigpipe() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  const timespec zero{0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
  }
}

}  // namespace

std::string Event::toString() const {
  std::string line;
  line.reserve(256);
  for (const std::string& field : fields_) {
    if (field.empty()) {
      line += kEmptyMark;
    } else {
      size_t start = 0;
      for (size_t blank = field.find(' '); blank != std::string::npos; blank = field.find(' ', start)) {
        line.append(field, start, blank - start);
        line += kBlankMark;
        start = blank + 1;
      }
      line.append(field, start, std::string::npos);
    }
    line += kBlank;
  }
  line += '\n';
  return line;
}

bool Pipe::open() {
  if (fd_ >= 0) return true;
  // 0600: only the proxy's user (and the agent, running as root) may write
  // events; an existing FIFO is reused.
  if (::mkfifo(path_.c_str(), 0600) != 0 && errno != EEXIST) return false;
  // Non-blocking: fails with ENXIO while no reader has the FIFO open,
  // instead of waiting for one.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  return fd_ >= 0;
}

bool Pipe::write(std::string_view data, const std::atomic<bool>& stop) {
  while (!data.empty() && fd_ >= 0) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && !stop.load()) {
      pollfd pfd{fd_, POLLOUT, 0};
      ::poll(&pfd, 1, kWritePollMs);
      if ((pfd.revents & (POLLERR | POLLHUP)) == 0) continue;
    }
    if (n < 0 && errno == EPIPE) consumePendingSigpipe();
    close();
    return false;
  }
  return fd_ >= 0;
}

void Pipe::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FirewallLog& FirewallLog::getInstance() {
  // Never destroyed: the writer thread runs until the process ends.
  static FirewallLog* const log = new FirewallLog(kPipePath);
  return *log;
}

FirewallLog::FirewallLog(std::string path, size_t capacity)
    : path_(std::move(path)), capacity_(capacity), writer_([this] { run(); }) {}

FirewallLog::~FirewallLog() {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  writer_.join();
}

bool FirewallLog::addEvent(const Event& event) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    queue_.push_back(event);
  }
  wake_.notify_one();
  return true;
}

void FirewallLog::run() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  Pipe pipe(path_);
  uint64_t reported_drops = 0;
  bool open_failure_logged = false;
  std::unique_lock lock(mutex_);
  while (!stop_.load()) {
    wake_.wait(lock, [this] { return stop_.load() || !queue_.empty(); });
    if (stop_.load()) break;
    if (!pipe.isOpen()) {
      lock.unlock();
      const bool opened = pipe.open();
      if (!opened && !open_failure_logged && errno != ENXIO) {
        CDN_LOG(kWarn, kTag, "无法打开安全事件管道 %s: errno %d", path_.c_str(), errno);
        open_failure_logged = true;
      }
      lock.lock();
      if (!opened) {
        // No reader yet (or gone): events wait in the queue.
        wake_.wait_for(lock, kReopenInterval, [this] { return stop_.load(); });
        continue;
      }
      open_failure_logged = false;
    }
    const std::string line = queue_.front().toString();
    queue_.pop_front();
    lock.unlock();
    if (pipe.write(line, stop_)) {
      written_.fetch_add(1, std::memory_order_relaxed);
    } else {
      lost_.fetch_add(1, std::memory_order_relaxed);
    }
    const uint64_t drops = dropped_.load(std::memory_order_relaxed);
    if (drops != reported_drops) {
      // Under a flood this changes at nearly every write: the line carries
      // the running total, so one per period tells it all.
      CDN_LOG_THINNED(kWarn, kTag, "安全事件队列已满，共丢弃 %llu 条事件", static_cast<unsigned long long>(drops));
      reported_drops = drops;
    }
    lock.lock();
  }
}

}  // namespace firewall
