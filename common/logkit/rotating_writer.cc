/*
 * Keeps one log file open under `mu_` and counts its bytes in `size_`, so a write can decide on
 * rotation without asking the file system. A rotation closes, renames and reopens the file, then
 * raises a flag under `mill_mu_` for the clean-up thread, which exists only if ageing or
 * compression is on. That thread rescans the folder and knows backups purely by their names, so
 * name building and parsing must stay in step. Where both locks are held, `mu_` is taken first;
 * the clean-up pass itself runs with neither.
 */
#include "common/logkit/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "pkg/xfs/xfs.h"

namespace logkit {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBackupTimeFormat = "%Y-%m-%dT%H-%M-%S";

struct NameParts {
  std::string dir;
  std::string stem;  // file name without extension
  std::string ext;   // ".log" or empty
};

NameParts SplitName(const std::string& path) {
  fs::path p(path);
  NameParts n;
  n.dir = p.parent_path().string();
  if (n.dir.empty()) n.dir = ".";
  n.stem = p.stem().string();
  n.ext = p.extension().string();
  return n;
}

// Parses the time of a backup name "<stem>-<time><ext>[.gz]"; false when the
// name is no backup of ours.
bool ParseBackupTime(const NameParts& n, const std::string& file, xsync::WallTime* out, bool* gz) {
  // Requiring the dash keeps the live file out: "node.log" does not start with "node-".
  std::string prefix = n.stem + "-";
  if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rest = file.substr(prefix.size());
  *gz = false;
  if (rest.size() > 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0) {
    *gz = true;
    rest.resize(rest.size() - 3);
  }
  if (rest.size() < n.ext.size() || rest.compare(rest.size() - n.ext.size(), n.ext.size(), n.ext) != 0) {
    return false;
  }
  // "2023-11-14T22-13-20.007.log.gz" shrinks from 30 to 27 to 23 characters: 19 for the time, a
  // dot and three digits.
  rest.resize(rest.size() - n.ext.size());
  // 2006-01-02T15-04-05.000
  if (rest.size() != 23 || rest[19] != '.') return false;
  std::tm tm{};
  const char* end = strptime(rest.c_str(), kBackupTimeFormat, &tm);
  if (end == nullptr || *end != '.') return false;
  int ms = 0;
  for (int i = 20; i < 23; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
    ms = ms * 10 + (rest[i] - '0');
  }
  time_t secs = timegm(&tm);
  *out = xsync::WallTime(std::chrono::seconds(secs)) + std::chrono::milliseconds(ms);
  return true;
}

// Replaces `src` by its gzipped copy. The source goes only after `dst` is complete, so an
// interrupted run leaves the plain backup in place and a later pass overwrites the partial copy.
xerrors::Error GzipFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return xerrors::Error::FromErrno("failed to open log file", errno);
  struct stat st {};
  mode_t mode = 0600;
  if (::fstat(in, &st) == 0) mode = st.st_mode & 07777;
  int outfd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (outfd < 0) {
    // Saved first because close() may change errno.
    int e = errno;
    ::close(in);
    return xerrors::Error::FromErrno("failed to open compressed log file", e);
  }
  gzFile gz = gzdopen(outfd, "wb");
  if (gz == nullptr) {
    ::close(outfd);
    ::close(in);
    return xerrors::Error::Plain("failed to start compression of " + src);
  }
  std::vector<char> buf(64 * 1024);
  xerrors::Error err;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = xerrors::Error::FromErrno("failed to read log file", errno);
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != n) {
      err = xerrors::Error::Plain("failed to compress log file " + src);
      break;
    }
  }
  // gzclose writes out the remaining data and also closes `outfd`, so its result counts as much as
  // any write. An earlier error is kept as the cause.
  if (gzclose(gz) != Z_OK && !err) err = xerrors::Error::Plain("failed to finish compressed log file " + dst);
  ::close(in);
  if (err) {
    ::unlink(dst.c_str());
    return err;
  }
  if (::unlink(src.c_str()) != 0) return xerrors::Error::FromErrno("failed to remove compressed log file", errno);
  return {};
}

}  // namespace

// `clock_` reads from `opts_` because `options` has been moved from by then; this relies on
// `opts_` being declared first. A clock passed in must outlive the writer.
RotatingWriter::RotatingWriter(RotatingWriterOptions options)
    : opts_(std::move(options)), clock_(opts_.clock ? *opts_.clock : xsync::SystemClock()) {}

xerrors::Result<std::unique_ptr<RotatingWriter>> RotatingWriter::Open(RotatingWriterOptions options) {
  if (options.path.empty()) return xerrors::Error::Plain("log file path is empty");
  if (options.max_bytes <= 0) options.max_bytes = 100LL * 1024 * 1024;
  std::unique_ptr<RotatingWriter> w(new RotatingWriter(std::move(options)));
  {
    std::lock_guard l(w->mu_);
    if (auto err = w->OpenLocked(true); err) return err;
  }
  // Started after the file has opened and before the writer is handed out, so rotations can test
  // `mill_` without a lock.
  if (w->opts_.max_age_days > 0 || w->opts_.compress) {
    w->mill_ = std::thread([p = w.get()] { p->Mill(); });
  }
  return w;
}

// A pass that is under way finishes before the join returns; one that is only pending is dropped,
// and its backups wait for a rotation by a later writer.
RotatingWriter::~RotatingWriter() {
  {
    std::lock_guard l(mill_mu_);
    mill_stop_ = true;
    mill_cv_.notify_all();
  }
  if (mill_.joinable()) mill_.join();
  std::lock_guard l(mu_);
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::BackupName(const std::string& path, xsync::WallTime t) {
  NameParts n = SplitName(path);
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast rounds towards zero, which is upwards before 1970: -0.5 s becomes 0. Stepping back to
  // -1 s leaves 500 ms, keeping the fraction within 0 to 999.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, kBackupTimeFormat, &tm);
  return (fs::path(n.dir) / fmt::format("{}-{}.{:03d}{}", n.stem, stamp, ms, n.ext)).string();
}

// Needs `mu_` held and `fd_` at -1. Both fields are set only on success, so after a failure the
// next Write tries again.
xerrors::Error RotatingWriter::OpenLocked(bool append) {
  fs::path p(opts_.path);
  if (p.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) return xerrors::Error::Plain("can't make directories for new logfile: " + ec.message());
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND;
  if (!append) flags |= O_TRUNC;
  int fd = ::open(opts_.path.c_str(), flags, 0600);
  if (fd < 0) return xerrors::Error::FromErrno("can't open new logfile", errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return xerrors::Error::FromErrno("can't stat logfile", e);
  }
  fd_ = fd;
  // Bytes left by an earlier run count towards the limit too.
  size_ = st.st_size;
  return {};
}

xerrors::Error RotatingWriter::RotateLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  struct stat st {};
  // If the file has vanished there is nothing to rename, and a new one is simply opened.
  if (::stat(opts_.path.c_str(), &st) == 0) {
    std::string backup = BackupName(opts_.path, clock_.WallNow());
    if (::rename(opts_.path.c_str(), backup.c_str()) != 0) {
      int e = errno;
      // Keep logging into the old file rather than losing entries.
      OpenLocked(true);
      return xerrors::Error::FromErrno("can't rename log file", e);
    }
  }
  if (auto err = OpenLocked(false); err) return err;
  if (mill_.joinable()) {
    std::lock_guard l(mill_mu_);
    mill_pending_ = true;
    mill_cv_.notify_all();
  }
  return {};
}

xerrors::Error RotatingWriter::Write(std::string_view data) {
  std::lock_guard l(mu_);
  if (fd_ < 0) {
    if (auto err = OpenLocked(true); err) return err;
  }
  // An exact fit stays: with a limit of 10, 6 + 4 bytes do not rotate. The `size_ > 0` test stops
  // an oversized piece from rotating an empty file.
  if (size_ > 0 && size_ + static_cast<int64_t>(data.size()) > opts_.max_bytes) {
    // A failed rename still leaves the old file open, so the entry is written there; only a
    // missing descriptor ends the call.
    if (auto err = RotateLocked(); err && fd_ < 0) return err;
  }
  size_t written = 0;
  const int err = xfs::WriteAll(fd_, data, &written);
  // Counted before the error check, since a failed write may have put part of the data into the
  // file.
  size_ += static_cast<int64_t>(written);
  if (err != 0) return xerrors::Error::FromErrno("write log file", err);
  return {};
}

xerrors::Error RotatingWriter::Sync() {
  std::lock_guard l(mu_);
  // fsync gives EINVAL for targets that cannot be synced, such as a pipe; that is not treated as a
  // failure.
  if (fd_ >= 0 && ::fsync(fd_) != 0 && errno != EINVAL) return xerrors::Error::FromErrno("sync log file", errno);
  return {};
}

void RotatingWriter::WaitIdle() {
  std::unique_lock l(mill_mu_);
  // Both flags are needed: `mill_pending_` is already cleared while the pass runs. Without a
  // clean-up thread both stay false and the call returns at once.
  mill_cv_.wait(l, [&] { return mill_stop_ || (!mill_pending_ && !mill_busy_); });
}

void RotatingWriter::Mill() {
  std::unique_lock l(mill_mu_);
  for (;;) {
    mill_cv_.wait(l, [&] { return mill_stop_ || mill_pending_; });
    if (mill_stop_) return;
    // Cleared before the pass, so a rotation during it sets the flag again and gets another pass.
    // Several rotations in that time share one.
    mill_pending_ = false;
    mill_busy_ = true;
    l.unlock();
    MillOnce();
    l.lock();
    mill_busy_ = false;
    mill_cv_.notify_all();
  }
}

void RotatingWriter::MillOnce() {
  NameParts n = SplitName(opts_.path);
  std::error_code ec;
  fs::directory_iterator it(n.dir, ec);
  if (ec) return;
  struct Backup {
    std::string path;
    xsync::WallTime time;
    bool gz;
  };
  // Collected first, because the pass adds and removes files in the folder it would otherwise
  // still be iterating.
  std::vector<Backup> backups;
  for (const auto& de : it) {
    if (!de.is_regular_file(ec)) continue;
    Backup b;
    if (ParseBackupTime(n, de.path().filename().string(), &b.time, &b.gz)) {
      b.path = de.path().string();
      backups.push_back(std::move(b));
    }
  }
  auto cutoff = clock_.WallNow() - std::chrono::hours(24) * opts_.max_age_days;
  for (const auto& b : backups) {
    // With an age of 0 the cutoff equals the current time, so the first test is what keeps all
    // backups. Age comes from the name, not the file's modification time.
    if (opts_.max_age_days > 0 && b.time < cutoff) {
      ::unlink(b.path.c_str());
      continue;
    }
    if (opts_.compress && !b.gz) {
      if (auto err = GzipFile(b.path, b.path + ".gz"); err) {
        std::fprintf(stderr, "failed to compress log file: %s\n", err.ToString().c_str());
      }
    }
  }
}

}  // namespace logkit
