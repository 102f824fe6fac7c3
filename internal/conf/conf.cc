#include "internal/conf/conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "pkg/app/plainlog.h"
#include "pkg/xstrings/xstrings.h"

namespace conf {

namespace {

const char* const kDefaultCacheTimes[] = {"url_regex=.* scheme=http action=never-cache",
                                          "url_regex=.* scheme=https action=never-cache"};

// Closes a descriptor on every way out unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

xerrors::Error WriteAll(int fd, std::string_view data, off_t offset, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return xerrors::Error::FromErrno("write " + what, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

xerrors::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string out;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return xerrors::Error::FromErrno("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
  return out;
}

// Opened read-write although only read: a file the agent cannot rewrite is
// refused at start-up rather than at the first accepted change.
xerrors::Result<int> OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return xerrors::Error::FromErrno("open " + path, errno);
  return fd;
}

xerrors::Result<Conf> ReadFrom(int fd, const std::string& path) {
  auto text = ReadAll(fd, path);
  if (!text.ok()) return text.error();
  auto c = Decode(*text, path);
  if (!c.ok()) return c.error();
  SetDefault(*c);
  return c;
}

std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

// An unsigned 16-bit number with the base taken from its prefix.
std::optional<uint16_t> ParsePort(std::string_view s) {
  const auto n = xstrings::ParseIntLiteral(s, xstrings::Sign::kRefused);
  if (!n || n->magnitude > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(n->magnitude);
}

}  // namespace

std::optional<uint16_t> ListenPort(std::string_view addr) {
  if (auto colon = addr.find(':'); colon != std::string_view::npos) return ParsePort(addr.substr(colon + 1));
  return ParsePort(addr);
}

void SetDefault(Conf& c) {
  auto& o = c.confOption;
  auto& r = c.reportOption;
  auto& a = c.tsMgrOption;
  if (o.additionRawCacheTimes.empty()) o.additionRawCacheTimes.assign(std::begin(kDefaultCacheTimes),
                                                                      std::end(kDefaultCacheTimes));
  if (a.blackIpListFlushDuration == 0) a.blackIpListFlushDuration = 5;
  if (o.logPipePath.empty()) o.logPipePath = "/opt/ats/var/log/trafficserver/report.pipe";
  if (r.WAFLoggingPath.empty()) r.WAFLoggingPath = "/opt/ats/var/log/trafficserver/firewall.pipe";
  a.AtsAccessLogNamedPipe = o.logPipePath;
  if (c.dbPath.empty()) c.dbPath = "./data.db";
  if (c.launchLock.empty()) c.launchLock = "./corvane-launch.lock";
  if (!o.reservedPort) {
    if (auto port = ListenPort(c.http.listenAddr)) {
      o.reservedPort = std::vector<uint16_t>{*port};
    } else {
      app::PlainLog("parse listen address failed");
    }
  }
  if (a.checkIsRunningInternal == 0) a.checkIsRunningInternal = 5;
  if (r.per10minute.empty()) r.per10minute = "/opt/ats/var/log/node/per10.log";
  if (r.pre1minute.empty()) r.pre1minute = "/opt/ats/var/log/node/per1m.log";
  if (r.sendTimeoutForHttp == 0) r.sendTimeoutForHttp = 10;
  if (r.upStatInterval == 0) r.upStatInterval = 1;
  if (r.upStatInterval > 59) r.upStatInterval = 59;
}

xerrors::Result<Conf> LoadFile(const std::string& path) {
  auto fd = OpenFile(path);
  if (!fd.ok()) return fd.error();
  Fd guard{*fd};
  return ReadFrom(*fd, path);
}

xerrors::Result<std::shared_ptr<Wrapper>> New(const std::string& path) {
  auto fd = OpenFile(path);
  if (!fd.ok()) return fd.error();
  Fd guard{*fd};
  auto c = ReadFrom(*fd, path);
  if (!c.ok()) return c.error();
  return std::shared_ptr<Wrapper>(new Wrapper(path, guard.release(), std::move(*c)));
}

Wrapper::Wrapper(std::string path, int fd, Conf initial)
    : path_(std::move(path)), fd_(fd), current_(std::make_shared<const Conf>(std::move(initial))) {}

Wrapper::~Wrapper() {
  if (fd_ >= 0) ::close(fd_);
}

Conf Wrapper::Load() const { return *current_.load(); }

std::shared_ptr<const Conf> Wrapper::Current() const { return current_.load(); }

void Wrapper::Subscript(Watcher* watcher) {
  std::lock_guard l(mu_);
  watchers_.push_back(watcher);
}

xerrors::Error Wrapper::Set(Conf proposed) {
  SetDefault(proposed);
  std::lock_guard l(mu_);
  std::shared_ptr<const Conf> old = current_.load();
  for (Watcher* w : watchers_) {
    if (auto err = w->Verify(old.get(), proposed); err) return err;
  }
  const std::string text = Encode(proposed);
  // A record that would not load again (for example text that is not UTF-8)
  // must not reach the file: the next start-up would fail on it.
  if (auto back = Decode(text, path_); !back.ok()) return back.error();
  if (auto err = Rewrite(text); err) return err;
  for (Watcher* w : watchers_) w->Commit(old.get(), proposed);
  current_.store(std::make_shared<const Conf>(std::move(proposed)));
  return {};
}

// Replaces the file's contents with `text`. While the path still names the
// file opened at start-up, a temporary file in the same folder is written,
// synced and renamed over it (also when the path is a symbolic link: the link's
// target is replaced), so the file is always either the old or the new text.
// When the path has been replaced by another file since, that file is left
// alone and the text goes to the file that was opened.
xerrors::Error Wrapper::Rewrite(const std::string& text) {
  struct stat kept {};
  if (::fstat(fd_, &kept) != 0) return xerrors::Error::FromErrno("stat " + path_, errno);

  char resolved[PATH_MAX];
  struct stat at {};
  bool same = ::realpath(path_.c_str(), resolved) != nullptr && ::stat(resolved, &at) == 0 &&
              at.st_dev == kept.st_dev && at.st_ino == kept.st_ino;
  if (!same) {
    if (::ftruncate(fd_, 0) != 0) return xerrors::Error::FromErrno("truncate " + path_, errno);
    if (auto err = WriteAll(fd_, text, 0, path_); err) return err;
    if (::fsync(fd_) != 0) return xerrors::Error::FromErrno("sync " + path_, errno);
    return {};
  }

  const std::string target = resolved;
  const std::string dir = DirName(target);
  std::string tmpl = dir + "/." + BaseName(target) + ".tmp-XXXXXX";
  Fd tmp{::mkostemp(tmpl.data(), O_CLOEXEC)};
  if (tmp.fd < 0) return xerrors::Error::FromErrno("create temporary file in " + dir, errno);
  auto fail = [&](xerrors::Error err) {
    ::unlink(tmpl.c_str());
    return err;
  };
  if (::fchmod(tmp.fd, kept.st_mode & 07777) != 0) return fail(xerrors::Error::FromErrno("chmod " + tmpl, errno));
  // Keep the owner when allowed to; an unprivileged agent owns what it writes.
  if (::fchown(tmp.fd, kept.st_uid, kept.st_gid) != 0 && errno != EPERM)
    return fail(xerrors::Error::FromErrno("chown " + tmpl, errno));
  if (auto err = WriteAll(tmp.fd, text, 0, tmpl); err) return fail(err);
  if (::fsync(tmp.fd) != 0) return fail(xerrors::Error::FromErrno("sync " + tmpl, errno));
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return fail(xerrors::Error::FromErrno("rename " + tmpl, errno));
  // The temporary file is now the configuration file: keep it open instead.
  ::close(fd_);
  fd_ = tmp.release();
  Fd dirfd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dirfd.fd < 0 || ::fsync(dirfd.fd) != 0) {
    // The new text is in place; only its durability across a power loss is
    // in doubt, which is no reason to undo an accepted change.
    app::PlainLog("sync folder " + dir + " failed: " + xerrors::Error::FromErrno("", errno).message());
  }
  return {};
}

}  // namespace conf
