/*
 * Turns the byte stream of one pipe into lines, on the calling thread plus one helper thread.
 * ReadNamedPipe opens the path in a loop and hands each descriptor to ReadOpen, which alternates
 * poll and read and feeds the bytes to a LineSplitter that calls the sink. The Session result says
 * whether to open again or end. One StopFd serves all opens, while unfinished text dies with its
 * open.
 */
#include "internal/loggrips/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "pkg/xfs/xfs.h"
#include "pkg/xsync/waitable.h"

namespace loggrips {

namespace {

// A descriptor that becomes readable when the context ends, so poll(2) can
// wait for a pipe and for the stop at once.
class StopFd {
 public:
  explicit StopFd(const xsync::Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    watcher_ = std::thread([this, ctx] {
      xsync::Select(ctx.clock(), {&ctx.Done(), &gone_});
      // Nothing reads this count back, so the descriptor stays readable and later polls see the
      // stop too.
      uint64_t one = 1;
      (void)!::write(fd_.get(), &one, sizeof one);
    });
  }
  ~StopFd() {
    // Wakes the watcher if the context is still running; the join must come before fd_ closes,
    // since the watcher writes to it.
    gone_.Set();
    watcher_.join();
  }
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  int get() const { return fd_.get(); }

 private:
  xfs::UniqueFd fd_;
  xsync::Event gone_;
  std::thread watcher_;
};

enum class Wait { kReadable, kStopped, kFailed };

Wait WaitReadable(int fd, const StopFd& stop) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kFailed;
    }
    // Tested before the pipe, so a steady flow of data cannot hold up the stop.
    if (fds[1].revents != 0) return Wait::kStopped;
    // POLLHUP and POLLERR count as well: the read that follows then yields the EOF or the error.
    if (fds[0].revents != 0) return Wait::kReadable;
  }
}

// Collects bytes into lines and hands each complete one on.
class LineSplitter {
 public:
  LineSplitter(size_t max_line, const std::string& path, const logkit::Logger& logger)
      : max_line_(max_line), path_(path), logger_(logger) {}

  // False when the sink asked to stop.
  bool Feed(std::string_view data, const LineSink& sink) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (!skipping_) {
        // Counts raw bytes before trimming, without the line end: at a limit of 100, 60 held plus
        // 40 new pass, 60 plus 41 do not. skipping_ then swallows the rest of that line, so it
        // warns once.
        if (partial_.size() + piece.size() > max_line_) {
          logger_.Warn("管道中的行过长，已丢弃", logkit::String("path", path_),
                       logkit::Int("limit", static_cast<int64_t>(max_line_)));
          partial_.clear();
          skipping_ = true;
        } else {
          partial_.append(piece);
        }
      }
      if (nl == std::string_view::npos) return true;
      data.remove_prefix(nl + 1);
      if (skipping_) {
        skipping_ = false;
        continue;
      }
      // TrimSpace returns a view into partial_, so the copy must precede the clear.
      std::string line(TrimSpace(partial_));
      partial_.clear();
      if (!sink(std::move(line))) return false;
    }
    return true;
  }
  // Text that came without its line end is not a line.
  void Drop() {
    // Otherwise the next writer's first bytes would be joined to this tail.
    partial_.clear();
    skipping_ = false;
  }

 private:
  const size_t max_line_;
  const std::string& path_;
  const logkit::Logger& logger_;
  std::string partial_;
  bool skipping_ = false;
};

enum class Session { kReopen, kEnd };

// Reads one open of the pipe until the reopen or the end.
Session ReadOpen(const xsync::Context& ctx, int fd, const std::string& path, const LineSink& sink,
                 const logkit::Logger& logger, const PipeOptions& options, const StopFd& stop) {
  LineSplitter lines(options.max_line, path, logger);
  // A zero-byte read returns 0 and would pass for EOF, hence the fallback.
  std::vector<char> buf(options.read_buffer == 0 ? 4096 : options.read_buffer);
  int errors = 0;
  for (;;) {
    if (ctx.IsDone()) return Session::kEnd;
    Wait w = WaitReadable(fd, stop);
    if (w == Wait::kStopped) return Session::kEnd;
    // A failed poll becomes -1 with its errno kept, sharing the path of a failed read.
    ssize_t n = w == Wait::kReadable ? ::read(fd, buf.data(), buf.size()) : -1;
    if (n > 0) {
      if (!lines.Feed(std::string_view(buf.data(), static_cast<size_t>(n)), sink)) return Session::kEnd;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    std::string reason = n == 0 ? "EOF" : std::strerror(errno);
    logger.Error("从pipe中读取数据失败", logkit::String("error", reason), logkit::String("path", path));
    lines.Drop();
    ++errors;
    if (!ctx.Sleep(options.retry)) return Session::kEnd;
    // Good reads do not reset the count. With the defaults the sixth error reopens after its own
    // sleep, 6 x 2 s = 12 s of sleeping in all.
    if (errors >= options.reopen_after) return Session::kReopen;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

void ReadNamedPipe(const xsync::Context& ctx, const std::string& path, const LineSink& sink,
                   const logkit::Logger& logger, const PipeOptions& options) {
  StopFd stop(ctx);
  while (!ctx.IsDone()) {
    xfs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      logger.Warn("打开管道文件失败", logkit::String("path", path),
                  logkit::Error(xfs::PathError("open", path, errno)));
      if (!ctx.Sleep(options.retry)) return;
      continue;
    }
    if (ReadOpen(ctx, fd.get(), path, sink, logger, options, stop) == Session::kEnd) return;
  }
}

}  // namespace loggrips
