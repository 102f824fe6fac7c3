/*
 * Unpacks a gzip tar stream, entry by entry, below one folder. libarchive pulls its input through
 * ReadCallback, and UnTarGz turns each entry name into a path that is checked first as text by
 * Within and then on disk by CheckResolved. Only after both checks is a file, folder or link made.
 * The disk check is repeated for each unpacked entry because an earlier one may have made a link
 * that changes where a later path leads.
 */
#include "pkg/xcompress/xcompress.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>

#include "pkg/xfs/xfs.h"

namespace xcompress {

namespace {

namespace fs = std::filesystem;

// Lets the smart pointer free the reader on every early return of UnTarGz.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// libarchive's pull callback over an istream.
struct Source {
  // Borrowed: the stream must stay alive for as long as the archive is read.
  std::istream* in;
  // libarchive uses these bytes after the callback has returned, so they can't be a local array of
  // ReadCallback.
  char buf[64 * 1024];
};

la_ssize_t ReadCallback(archive* a, void* client, const void** out) {
  auto* s = static_cast<Source*>(client);
  s->in->read(s->buf, sizeof s->buf);
  std::streamsize n = s->in->gcount();
  // A short last read still delivers its bytes, so only a bad stream with no bytes is an error.
  // Zero bytes from a stream that is not bad mean the end of the input.
  if (n == 0 && s->in->bad()) {
    archive_set_error(a, EIO, "read error");
    return -1;
  }
  *out = s->buf;
  return static_cast<la_ssize_t>(n);
}

xerrors::Error ArchiveError(archive* a, const std::string& what) {
  const char* msg = archive_error_string(a);
  return xerrors::Error::Plain(what + ": " + (msg ? msg : "unknown error"));
}

// Compares text only, so both paths must be clean beforehand. The byte after the root must be a
// slash: with root "/a/b", "/a/b/c" is within but "/a/bc" is not. Root "/" has its own case
// because it already ends in that slash.
bool Within(const std::string& path, const std::string& root) {
  if (path == root) return true;
  if (root == "/") return !path.empty() && path[0] == '/';
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// An empty result means failure, and UnTarGz then reads the reason from errno.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

xerrors::Error Refused(const std::string& name, const std::string& why) {
  return xerrors::Error::Plain("tar entry \"" + name + "\" " + why);
}

// The deepest part of `target` that exists, resolved, must lie inside the
// destination: then nothing below it can lead outside, since only this
// unpacking creates what is missing. A last component that is a symbolic
// link is followed too (a file would be written through it).
xerrors::Error CheckResolved(const std::string& target, const std::string& real_dest, const std::string& name) {
  fs::path p(target);
  struct stat st;
  // lstat sees the link itself, so a link with a missing target also ends the climb. If only
  // "/d/a" exists, "/d/a/b/c" climbs past "b" and stops at "a".
  while (::lstat(p.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return xfs::PathError("lstat", p.string(), errno);
    if (!p.has_parent_path() || p.parent_path() == p) break;
    p = p.parent_path();
  }
  // An unchanged path means that no climb took place and the link is the last component itself. If
  // its target is missing it has no real path, and the entry is refused too.
  if (S_ISLNK(st.st_mode) && p.string() == target) {
    std::string resolved = RealPath(target);
    if (resolved.empty() || !Within(resolved, real_dest)) return Refused(name, "is written through a link leading outside");
    return {};
  }
  std::string resolved = RealPath(p.string());
  if (resolved.empty() || !Within(resolved, real_dest)) return Refused(name, "passes through a link leading outside");
  return {};
}

// Reads the content of the entry whose header came last from the archive, so it must run before
// the next header is read. The mask drops the set-user, set-group and sticky bits.
xerrors::Error WriteFile(archive* a, const std::string& target, mode_t mode) {
  int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode & 0777);
  if (fd < 0) return xfs::PathError("open", target, errno);
  xerrors::Error err;
  for (;;) {
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int rc = archive_read_data_block(a, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      err = ArchiveError(a, "read " + target);
      break;
    }
    // Each block names its own offset, since a sparse file has gaps between its blocks.
    if (::lseek(fd, offset, SEEK_SET) < 0) {
      err = xfs::PathError("seek", target, errno);
      break;
    }
    if (int e = xfs::WriteAll(fd, std::string_view(static_cast<const char*>(block), size)); e != 0) {
      err = xfs::PathError("write", target, e);
      break;
    }
  }
  // A failed close is reported only when nothing failed earlier, so the first cause is kept.
  if (::close(fd) != 0 && !err) err = xfs::PathError("close", target, errno);
  return err;
}

// Creates `target` and its missing parents below `root` with mode 0775
// (under the process's file-creation mask).
xerrors::Error MakeFolders(const std::string& root, const std::string& target) {
  // The target must begin with the root, because that many bytes are cut off. For "/d" and
  // "/d/a/b" the rest is "/a/b", and the loop makes "/d/a", then "/d/a/b".
  std::string path = root;
  std::string_view rest = std::string_view(target).substr(root.size());
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of('/');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find('/');
    path += "/";
    path += rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (::mkdir(path.c_str(), 0775) != 0 && !(errno == EEXIST && ExistDir(path))) {
      return xfs::PathError("mkdir", path, errno);
    }
  }
  return {};
}

}  // namespace

xerrors::Error UnTarGz(std::istream& in, const std::string& dest) {
  const std::string clean_dest = xfs::Clean(dest);
  // Fails when the destination does not exist, so the caller has to create it first.
  const std::string real_dest = RealPath(clean_dest);
  if (real_dest.empty()) return xfs::PathError("realpath", clean_dest, errno);

  ArchivePtr a(archive_read_new());
  if (!a) return xerrors::Error::Plain("tar: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto source = std::make_unique<Source>();
  source->in = &in;
  if (archive_read_open(a.get(), source.get(), nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return ArchiveError(a.get(), "gzip");
  }
  // A plain tar opens without an error as well, so the filter that was found is checked here,
  // ahead of the first entry.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return xerrors::Error::Plain("gzip: invalid header");

  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return ArchiveError(a.get(), "tar");
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const std::string target = xfs::Clean(clean_dest + "/" + name);
    if (!Within(target, clean_dest)) return Refused(name, "is outside the destination");
    // Hard links and devices are not part of an update package.
    if (archive_entry_hardlink(entry) != nullptr) continue;
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) continue;
    if (auto err = CheckResolved(target, real_dest, name); err) return err;

    if (type == AE_IFREG) {
      if (auto err = WriteFile(a.get(), target, archive_entry_perm(entry)); err) return err;
    } else if (type == AE_IFDIR) {
      if (ExistDir(target)) continue;
      if (auto err = MakeFolders(clean_dest, target); err) return err;
    } else {
      const char* link = archive_entry_symlink(entry);
      // The link text is stored as given, even when it points outside; CheckResolved refuses a
      // later entry that goes through it. An existing name is not replaced but ends in an error.
      if (::symlink(link ? link : "", target.c_str()) != 0) return xfs::PathError("symlink", target, errno);
    }
  }
}

bool ExistDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace xcompress
