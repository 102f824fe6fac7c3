#include "internal/conf/conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/global/errors.h"
#include "pkg/app/plainlog.h"
#include "pkg/xfs/xfs.h"
#include "pkg/xstrings/xstrings.h"

namespace conf {

namespace {

const char* const kDefaultCacheTimes[] = {"url_regex=.* scheme=http action=never-cache",
                                          "url_regex=.* scheme=https action=never-cache"};

// The describe text of a change that was accepted but could not be saved.
const char kSaveFailed[] = "保存配置文件失败";
// The file holds the access token, the broker password and report addresses.
constexpr uint32_t kFileMode = 0600;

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
  xfs::UniqueFd guard(*fd);
  return ReadFrom(*fd, path);
}

xerrors::Result<std::shared_ptr<Wrapper>> New(const std::string& path) {
  auto c = LoadFile(path);
  if (!c.ok()) return c.error();
  // The file is replaced, not written in place, so saving a change needs the
  // folder: say so now rather than at the first accepted change.
  const std::string dir = DirName(path);
  if (::access(dir.c_str(), W_OK) != 0) {
    app::PlainLog("warning: the folder " + dir + " of the configuration file is not writable (" +
                  xerrors::Error::FromErrno("access", errno).message() +
                  "): accepted changes of the configuration cannot be saved");
  }
  return std::shared_ptr<Wrapper>(new Wrapper(path, std::move(*c)));
}

std::shared_ptr<Wrapper> Adopt(const std::string& path, Conf record) {
  return std::shared_ptr<Wrapper>(new Wrapper(path, std::move(record)));
}

Wrapper::Wrapper(std::string path, Conf initial)
    : path_(std::move(path)), current_(std::make_shared<const Conf>(std::move(initial))) {}

Wrapper::~Wrapper() = default;

Conf Wrapper::Load() const { return *current_.load(); }

std::shared_ptr<const Conf> Wrapper::Current() const { return current_.load(); }

void Wrapper::Subscript(Watcher* watcher) {
  std::lock_guard l(mu_);
  watchers_.push_back(watcher);
}

void Wrapper::Subscript(std::shared_ptr<Watcher> watcher) {
  std::lock_guard l(mu_);
  watchers_.push_back(watcher.get());
  owned_.push_back(std::move(watcher));
}

namespace {

// Forwards to a watcher while it lives.
class WeakWatcher final : public Watcher {
 public:
  explicit WeakWatcher(std::weak_ptr<Watcher> target) : target_(std::move(target)) {}
  xerrors::Error Verify(const Conf* old, const Conf& proposed) override {
    auto t = target_.lock();
    return t ? t->Verify(old, proposed) : xerrors::Error();
  }
  void Commit(const Conf* old, const Conf& accepted) override {
    if (auto t = target_.lock()) t->Commit(old, accepted);
  }

 private:
  std::weak_ptr<Watcher> target_;
};

}  // namespace

void Wrapper::SubscriptWeak(std::weak_ptr<Watcher> watcher) {
  Subscript(std::shared_ptr<Watcher>(std::make_shared<WeakWatcher>(std::move(watcher))));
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
  if (auto err = Rewrite(text); err) {
    return global::OrElse(err, global::ErrorWithDescribe(global::OperationFailed(), kSaveFailed));
  }
  for (Watcher* w : watchers_) w->Commit(old.get(), proposed);
  current_.store(std::make_shared<const Conf>(std::move(proposed)));
  return {};
}

// Replaces the file at the path, whatever file is there now: a change
// accepted after an editor or "sed -i" replaced the file must land where the
// next start-up (and the next SIGUSR1) reads. The text goes through the one
// file writer, so the file always holds the old or the new text whole; the
// mode is narrowed to the owner, as the file holds the access token, the
// broker password and the report addresses.
xerrors::Error Wrapper::Rewrite(const std::string& text) {
  xfs::StringReader reader(text);
  return xfs::WriteWithFs(xfs::OsFs(), reader, path_, {xfs::WriteWithPermission(kFileMode)});
}

}  // namespace conf
