#include "pkg/xfs/xfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace xfs {

// ---------------------------------------------------------------------------
// Descriptors

int WriteAll(int fd, std::string_view data, size_t* written) {
  size_t done = 0;
  int err = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return err;
}

// ---------------------------------------------------------------------------
// Errors and paths

xerrors::Error PathError(std::string_view op, std::string_view path, int errno_value) {
  char buf[256];
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  return xerrors::Error::Plain(fmt::format("{} {}: {}", op, path, text))
      .WithMetadata({{"errno", std::to_string(errno_value)}});
}

bool IsNotExist(const xerrors::Error& err) {
  return err && err.Meta("errno") == std::to_string(ENOENT);
}

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  size_t len = rooted ? 1 : 0;
  for (auto part : parts) len += part.size() + 1;
  out.reserve(len);
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k].data(), parts[k].size());
  }
  if (out.empty()) return std::string(1, '.');
  return out;
}

// ---------------------------------------------------------------------------
// The operating system's file system

namespace {

FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  fi.is_symlink = S_ISLNK(st.st_mode);
  fi.mode = st.st_mode & 07777;
  fi.size = st.st_size;
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  return fi;
}

class OsFile final : public File {
 public:
  OsFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  xerrors::Error Write(std::string_view data) override {
    if (const int err = WriteAll(fd_, data); err != 0) return PathError("write", path_, err);
    return {};
  }
  xerrors::Result<FileInfo> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return PathError("stat", path_, errno);
    return InfoOf(st);
  }
  xerrors::Error Chmod(uint32_t mode) override {
    if (::fchmod(fd_, mode) != 0) return PathError("chmod", path_, errno);
    return {};
  }
  xerrors::Error Chown(int uid, int gid) override {
    if (::fchown(fd_, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) return PathError("chown", path_, errno);
    return {};
  }
  xerrors::Error Sync() override {
    if (::fsync(fd_) != 0) return PathError("sync", path_, errno);
    return {};
  }
  xerrors::Error SyncFileSystem() override {
    if (::syncfs(fd_) != 0) return PathError("syncfs", path_, errno);
    return {};
  }
  xerrors::Error Close() override {
    if (fd_ < 0) return PathError("close", path_, EBADF);
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return PathError("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

class OsFileSystem final : public FileSystem {
 public:
  xerrors::Result<FileInfo> Stat(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
    return InfoOf(st);
  }
  xerrors::Result<FileInfo> Lstat(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
    return InfoOf(st);
  }
  xerrors::Result<std::string> Readlink(const std::string& path) override {
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return PathError("readlink", path, errno);
      // A full buffer may mean a cut-off text: try again with a larger one.
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  }
  xerrors::Error Mkdir(const std::string& path, uint32_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return PathError("mkdir", path, errno);
    return {};
  }
  xerrors::Error MkdirAll(const std::string& path, uint32_t mode) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return PathError("mkdir", path, ENOTDIR);
    }
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto slash = p.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto err = MkdirAll(p.substr(0, slash), mode); err) return err;
    }
    if (::mkdir(p.c_str(), mode) != 0) {
      int e = errno;
      // Someone else may have made it meanwhile.
      if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return PathError("mkdir", p, e);
    }
    return {};
  }
  xerrors::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, uint32_t mode) override {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return PathError("open", path, errno);
    return std::unique_ptr<File>(new OsFile(fd, path));
  }
  xerrors::Error Chmod(const std::string& path, uint32_t mode) override {
    if (::chmod(path.c_str(), mode) != 0) return PathError("chmod", path, errno);
    return {};
  }
  xerrors::Error Chown(const std::string& path, int uid, int gid) override {
    if (::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
      return PathError("chown", path, errno);
    }
    return {};
  }
  xerrors::Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return PathError("rename " + from, to, errno);
    return {};
  }
  xerrors::Error Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
    return {};
  }
};

}  // namespace

FileSystem& OsFs() {
  static OsFileSystem* fs = new OsFileSystem();
  return *fs;
}

// ---------------------------------------------------------------------------
// Readers

xerrors::Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

xerrors::Result<size_t> StreamReader::Read(char* buf, size_t n) {
  if (!in_.good()) {
    if (in_.bad()) return xerrors::Error::Plain("read: stream error");
    return size_t{0};
  }
  in_.read(buf, static_cast<std::streamsize>(n));
  if (in_.bad()) return xerrors::Error::Plain("read: stream error");
  return static_cast<size_t>(in_.gcount());
}

// ---------------------------------------------------------------------------
// ExistsFile

xerrors::Result<bool> ExistsFile(const std::string& path) {
  auto fi = OsFs().Stat(path);
  if (!fi.ok()) {
    if (IsNotExist(fi.error())) return false;
    return fi.error();
  }
  return !fi->is_dir;
}

xerrors::Result<std::string> ReadFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PathError("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Mkdir

MkdirOpt MkdirWithOwner(int uid, int gid) {
  return [uid, gid](MkdirOption& o) {
    o.uid = uid;
    o.gid = gid;
  };
}
MkdirOpt MkdirWithPermission(uint32_t permission) {
  return [permission](MkdirOption& o) { o.permission = permission; };
}
MkdirOpt MkdirWithCreateParent() {
  return [](MkdirOption& o) { o.create_parent = true; };
}
MkdirOpt MkdirWithIfExists() {
  return [](MkdirOption& o) { o.if_exists = true; };
}
MkdirOpt MkdirWithIfExistsUpdate() {
  return [](MkdirOption& o) { o.if_exists_update = true; };
}

xerrors::Error MkdirWithFs(FileSystem& fs, const std::string& path, const std::vector<MkdirOpt>& options) {
  MkdirOption o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  std::string p = Clean(path);

  bool update_existing = false;
  if (o.if_exists) {
    auto fi = fs.Stat(p);
    if (!fi.ok() && !IsNotExist(fi.error())) return fi.error();
    if (fi.ok() && fi->is_dir) {
      if (!o.if_exists_update) return {};
      update_existing = true;
    }
  }
  if (!update_existing) {
    if (!o.create_parent) return fs.Mkdir(p, o.permission);
    // A failure here is returned at once: continuing would report success
    // after changing the mode of whatever file sits at the path.
    if (auto err = fs.MkdirAll(p, o.permission); err) return err;
  }
  if (auto err = fs.Chmod(p, o.permission); err) return err;
  if (o.uid == -1 && o.gid == -1) return {};
  int uid = o.uid == -1 ? static_cast<int>(::getuid()) : o.uid;
  int gid = o.gid == -1 ? static_cast<int>(::getgid()) : o.gid;
  return fs.Chown(p, uid, gid);
}

xerrors::Error Mkdir(const std::string& path, const std::vector<MkdirOpt>& options) {
  return MkdirWithFs(OsFs(), path, options);
}

// ---------------------------------------------------------------------------
// Writing files

WriteOpt WriteWithOwner(int uid, int gid) {
  return [uid, gid](WriteOption& o) {
    o.uid = uid;
    o.gid = gid;
  };
}
WriteOpt WriteWithPermission(uint32_t permission) {
  return [permission](WriteOption& o) { o.permission = permission; };
}
WriteOpt WriteWithCreateParent() {
  return [](WriteOption& o) { o.create_parent = true; };
}

WriteOpt WriteWithoutSync() {
  return [](WriteOption& o) { o.sync = false; };
}

namespace {

int ErrnoOf(const xerrors::Error& err) {
  std::string e = err.Meta("errno");
  if (e.empty()) return 0;
  return std::atoi(e.c_str());
}

// The kernel's own bound on symbolic links followed for one path.
constexpr int kMaxSymlinkHops = 40;

// Follows `path` while it is a symbolic link. Returns the path of the file to
// replace and, in `existing`, that file's description when it exists.
xerrors::Result<std::string> ResolveTarget(FileSystem& fs, const std::string& path,
                                           std::optional<FileInfo>& existing) {
  std::string target = path;
  for (int hop = 0;; ++hop) {
    auto fi = fs.Lstat(target);
    if (!fi.ok()) {
      if (IsNotExist(fi.error())) return target;  // created by the rename
      return fi.error();
    }
    if (!fi->is_symlink) {
      existing = *fi;
      return target;
    }
    if (hop == kMaxSymlinkHops) return PathError("open", path, ELOOP);
    auto link = fs.Readlink(target);
    if (!link.ok()) return link.error();
    if (link->empty()) return PathError("open", path, ENOENT);
    if (link->front() == '/') {
      target = *link;
    } else {
      // Not cleaned: ".." must go up from where the link physically is, which
      // differs from the lexical parent when a folder on the way is a link.
      auto slash = target.rfind('/');
      target = slash == std::string::npos ? *link : target.substr(0, slash + 1) + *link;
    }
  }
}

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempSuffixSize = 12;

std::string RandomSuffix() {
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  static_assert(kTempSuffixSize == 12, "the format below writes twelve digits");
  return fmt::format("{:012x}", rng() & 0xffffffffffffULL);
}

// Longest part of the target's name kept in the temporary name, so the
// temporary name stays below the 255-byte limit of a name.
constexpr size_t kMaxTempBase = 200;

// Attempts at a fresh temporary name before giving up; a clash needs another
// writer with the same random suffix, so more than one attempt is rare.
constexpr int kTempAttempts = 8;

// The temporary file of one write: closed (ignoring the result) and removed
// unless it was committed by the rename.
class TempFile {
 public:
  TempFile(FileSystem& fs, std::string path, std::unique_ptr<File> f)
      : fs_(fs), path_(std::move(path)), f_(std::move(f)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (f_) f_->Close();  // already failing: the first error is the one reported
    if (!renamed_) fs_.Remove(path_);
  }

  File& file() { return *f_; }
  const std::string& path() const { return path_; }

  xerrors::Error Close() {
    auto f = std::move(f_);
    return f->Close();
  }
  xerrors::Error RenameTo(const std::string& target) {
    if (auto err = fs_.Rename(path_, target); err) return err;
    renamed_ = true;
    return {};
  }

 private:
  FileSystem& fs_;
  std::string path_;
  std::unique_ptr<File> f_;
  bool renamed_ = false;
};

// Makes a rename in `dir` durable.
xerrors::Error SyncDir(FileSystem& fs, const std::string& dir) {
  auto d = fs.OpenFile(dir, O_RDONLY | O_DIRECTORY, 0);
  if (!d.ok()) return d.error();
  auto err = (*d)->Sync();
  // Some file systems cannot sync a folder (EINVAL); their renames are as
  // durable as they get.
  if (err && ErrnoOf(err) == EINVAL) err = {};
  auto cerr = (*d)->Close();
  return err ? err : cerr;
}

}  // namespace

xerrors::Error WriteWithFs(FileSystem& fs, Reader& reader, const std::string& path,
                           const std::vector<WriteOpt>& options) {
  WriteOption o;
  for (const auto& opt : options) {
    if (opt) opt(o);
  }
  std::string p = Clean(path);

  auto slash = p.rfind('/');
  if (o.create_parent && slash != std::string::npos) {
    // The parent folder itself is examined (without the trailing "/", which
    // would turn a file parent into "not a directory"), so a parent that is a
    // file is reported as such; a file further up still gives the system's
    // "not a directory".
    std::string parent = slash == 0 ? "/" : p.substr(0, slash);
    auto fi = fs.Stat(parent);
    if (!fi.ok()) {
      if (!IsNotExist(fi.error())) return fi.error();
      if (auto err = fs.MkdirAll(parent, 0755); err) return err;
    } else if (!fi->is_dir) {
      return xerrors::Error::Plain("parent is file");
    }
  }

  std::optional<FileInfo> existing;
  auto resolved = ResolveTarget(fs, p, existing);
  if (!resolved.ok()) return resolved.error();
  const std::string& target = *resolved;
  if (existing && existing->is_dir) return PathError("open", target, EISDIR);
  if (existing && !existing->is_regular) {
    return xerrors::Error::Plain(fmt::format("open {}: not a regular file", target));
  }
  // What open(2) says of a name that must be a folder but is to be a file.
  if (target.back() == '/') return PathError("open", target, EISDIR);

  auto tslash = target.rfind('/');
  std::string dir_prefix = tslash == std::string::npos ? "" : target.substr(0, tslash + 1);
  std::string base = tslash == std::string::npos ? target : target.substr(tslash + 1);
  if (base.size() > kMaxTempBase) base.resize(kMaxTempBase);
  std::string dir = tslash == std::string::npos ? "." : tslash == 0 ? "/" : target.substr(0, tslash);

  std::unique_ptr<TempFile> tmp;
  for (int attempt = 1;; ++attempt) {
    std::string name = dir_prefix + "." + base + std::string(kTempMark) + RandomSuffix();
    auto f = fs.OpenFile(name, O_WRONLY | O_CREAT | O_EXCL, o.permission);
    if (f.ok()) {
      tmp = std::make_unique<TempFile>(fs, std::move(name), std::move(*f));
      break;
    }
    if (ErrnoOf(f.error()) != EEXIST || attempt == kTempAttempts) return f.error();
  }
  File& f = tmp->file();

  char buf[4096];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (auto err = f.Write(std::string_view(buf, *n)); err) return err;
  }

  auto fi = f.Stat();
  if (!fi.ok()) return fi.error();
  if (fi->mode != o.permission) {
    if (auto err = f.Chmod(o.permission); err) return err;
  }
  if (o.uid != -1 && o.gid != -1) {
    if (auto err = f.Chown(o.uid, o.gid); err) return err;
  } else if (existing && (existing->uid != fi->uid || existing->gid != fi->gid)) {
    // The in-place write never changed the owner; the replacement must not
    // either (the proxy may run as the file's owner).
    if (auto err = f.Chown(static_cast<int>(existing->uid), static_cast<int>(existing->gid)); err) return err;
  }
  // Synced after mode and owner so the file is complete on disk, metadata
  // included, before it takes the target's name.
  if (o.sync) {
    if (auto err = f.Sync(); err) return err;
  }
  if (auto err = tmp->Close(); err) return err;
  if (auto err = tmp->RenameTo(target); err) return err;
  return o.sync ? SyncDir(fs, dir) : xerrors::Error();
}

xerrors::Error SyncWritten(FileSystem& fs, const std::vector<std::string>& paths) {
  // Up to this many files are synced one by one (two syncs each at most);
  // beyond it one sync of the file system is cheaper.
  constexpr size_t kOneByOne = 8;
  std::vector<std::string> dirs;
  for (const auto& path : paths) {
    std::string p = Clean(path);
    auto slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  // Opens `path` with `flags` and runs `sync` on it; a missing path is
  // skipped.
  auto syncOne = [&](const std::string& path, int flags, xerrors::Error (File::*sync)()) -> xerrors::Error {
    auto f = fs.OpenFile(path, flags, 0);
    if (!f.ok()) return IsNotExist(f.error()) ? xerrors::Error() : f.error();
    auto err = ((**f).*sync)();
    auto cerr = (*f)->Close();
    return err ? err : cerr;
  };
  if (paths.size() > kOneByOne) {
    // Folders on one file system are synced by the first syncfs; the rest
    // find little left to do.
    for (const auto& dir : dirs)
      if (auto err = syncOne(dir, O_RDONLY | O_DIRECTORY, &File::SyncFileSystem); err) return err;
    return {};
  }
  for (const auto& path : paths)
    if (auto err = syncOne(path, O_RDONLY, &File::Sync); err) return err;
  for (const auto& dir : dirs) {
    auto err = SyncDir(fs, dir);
    if (err && !IsNotExist(err)) return err;
  }
  return {};
}

xerrors::Error WriteFile(const std::string& path, Reader& reader) {
  return WriteWithFs(OsFs(), reader, path, {WriteWithCreateParent()});
}

xerrors::Error WriteFile(const std::string& path, std::string_view data) {
  StringReader r(data);
  return WriteFile(path, r);
}

bool IsWriteTempName(std::string_view name) {
  if (name.size() < 2 + kTempMark.size() + kTempSuffixSize || name[0] != '.') return false;
  const std::string_view suffix = name.substr(name.size() - kTempSuffixSize);
  for (char c : suffix) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return name.substr(name.size() - kTempSuffixSize - kTempMark.size(), kTempMark.size()) == kTempMark;
}

namespace {

// One folder of RemoveWriteTempLeftovers, open as `fd` (taken over) on
// `path`; sub-folders are entered as they are met, links never followed.
// Names are read straight from the folder: only a folder or a removed file
// gets a path built (the folders hold a file per site).
xerrors::Error RemoveWriteTempsIn(int fd, const std::string& path, const std::string& top,
                                  std::vector<std::string>& removed) {
  DIR* opened = ::fdopendir(fd);
  if (!opened) {
    const int e = errno;
    ::close(fd);
    return PathError("readdir", top, e);
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(opened, ::closedir);
  const std::string prefix = path.ends_with('/') ? path : path + "/";
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return PathError("readdir", top, errno);
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      const int sub = ::openat(::dirfd(dir.get()), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return PathError("readdir", top, errno);
      if (auto err = RemoveWriteTempsIn(sub, prefix + std::string(name), top, removed); err) return err;
    } else if (type == DT_REG && IsWriteTempName(name)) {
      std::string file = prefix + std::string(name);
      if (::unlinkat(::dirfd(dir.get()), entry->d_name, 0) != 0 && errno != ENOENT)
        return PathError("remove", file, errno);
      removed.push_back(std::move(file));
    }
  }
}

}  // namespace

xerrors::Result<std::vector<std::string>> RemoveWriteTempLeftovers(const std::string& folder) {
  namespace sfs = std::filesystem;
  std::vector<std::string> removed;
  std::error_code ec;
  if (!sfs::is_directory(sfs::symlink_status(folder, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) return PathError("stat", folder, ec.value());
    return removed;
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", folder, errno);
  if (auto err = RemoveWriteTempsIn(fd, folder, folder, removed); err) return err;
  return removed;
}

}  // namespace xfs
