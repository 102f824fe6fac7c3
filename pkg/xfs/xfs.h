#pragma once
// File functions of the agent and of fennick: the one file-writing routine
// (every proxy configuration file, plug-in file and rendered template goes
// through WriteFile / WriteWithFs; it replaces a file whole, never in part),
// directory creation with modes and owners, and an existence test.
//
// File access goes through the small `FileSystem` interface so tests (and
// callers with their own notion of a file system) can substitute it; `OsFs()`
// is the operating system's.
//
// Errors are foreign errors with Go-like texts ("open /x/y: permission
// denied"); `IsNotExist` tells a missing path apart.
//
// Thread safety: the functions keep no state; OsFs() may be used from any
// thread.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/xerrors/error.h"

namespace xfs {

// ---------------------------------------------------------------------------
// File system interface

struct FileInfo {
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;  // only from Lstat
  uint32_t mode = 0;  // permission bits (and set-id/sticky bits), no type bits
  int64_t size = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

class File {
 public:
  virtual ~File() = default;
  // Writes all of `data` or fails.
  virtual xerrors::Error Write(std::string_view data) = 0;
  virtual xerrors::Result<FileInfo> Stat() = 0;
  virtual xerrors::Error Chmod(uint32_t mode) = 0;
  virtual xerrors::Error Chown(int uid, int gid) = 0;
  // Flushes the file's data and metadata to the device (fsync).
  virtual xerrors::Error Sync() = 0;
  // Flushes everything written to the file system that holds this file
  // (syncfs); a file that cannot tell syncs itself alone.
  virtual xerrors::Error SyncFileSystem() { return Sync(); }
  virtual xerrors::Error Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual xerrors::Result<FileInfo> Stat(const std::string& path) = 0;
  // Like Stat, but a symbolic link is described itself, not followed.
  virtual xerrors::Result<FileInfo> Lstat(const std::string& path) = 0;
  // The text a symbolic link holds.
  virtual xerrors::Result<std::string> Readlink(const std::string& path) = 0;
  // Creates one directory; fails when it exists.
  virtual xerrors::Error Mkdir(const std::string& path, uint32_t mode) = 0;
  // Creates a directory and its missing ancestors; succeeds when it exists.
  virtual xerrors::Error MkdirAll(const std::string& path, uint32_t mode) = 0;
  // `flags` are open(2) flags.
  virtual xerrors::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, uint32_t mode) = 0;
  virtual xerrors::Error Chmod(const std::string& path, uint32_t mode) = 0;
  virtual xerrors::Error Chown(const std::string& path, int uid, int gid) = 0;
  // Atomically replaces `to` with `from` (rename(2)).
  virtual xerrors::Error Rename(const std::string& from, const std::string& to) = 0;
  // Removes a file (unlink(2)).
  virtual xerrors::Error Remove(const std::string& path) = 0;
};

// The operating system's file system.
FileSystem& OsFs();

// Owns one open descriptor and closes it on every way out (-1: none).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes all of `data` to the descriptor, again after an interrupted call;
// returns 0 or the errno of the write that failed. `written`, when given,
// receives how many bytes reached the descriptor (a failure included).
int WriteAll(int fd, std::string_view data, size_t* written = nullptr);

// A failure of `op` on `path` with errno `errno_value` ("open /a: No such
// file or directory"); it remembers the errno for IsNotExist.
xerrors::Error PathError(std::string_view op, std::string_view path, int errno_value);
bool IsNotExist(const xerrors::Error& err);

// Lexical clean-up of a path: duplicate separators, "." and resolvable ".."
// parts go, a trailing separator goes, the empty path becomes ".".
std::string Clean(std::string_view path);

// ---------------------------------------------------------------------------
// Readers

// A byte source. Read fills up to `n` bytes and returns how many; 0 means the
// end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual xerrors::Result<size_t> Read(char* buf, size_t n) = 0;
};

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  xerrors::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

class StreamReader final : public Reader {
 public:
  explicit StreamReader(std::istream& in) : in_(in) {}
  xerrors::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::istream& in_;
};

// ---------------------------------------------------------------------------
// Existence

// True when `path` exists and is not a directory; false and no error when it
// does not exist; false and the error for any other failure.
xerrors::Result<bool> ExistsFile(const std::string& path);

// ---------------------------------------------------------------------------
// Reading

// The whole content of the file `path`.
xerrors::Result<std::string> ReadFile(const std::string& path);

// ---------------------------------------------------------------------------
// Mkdir

struct MkdirOption {
  int uid = -1;  // -1: the process's real user id, when gid is set
  int gid = -1;
  uint32_t permission = 0755;
  bool create_parent = false;
  bool if_exists = false;         // succeed when the directory exists
  bool if_exists_update = false;  // with if_exists: apply mode and owner again
};
using MkdirOpt = std::function<void(MkdirOption&)>;

MkdirOpt MkdirWithOwner(int uid, int gid);
MkdirOpt MkdirWithPermission(uint32_t permission);
MkdirOpt MkdirWithCreateParent();
MkdirOpt MkdirWithIfExists();
MkdirOpt MkdirWithIfExistsUpdate();

// Creates the directory `path` (see MkdirOption); then sets its mode (the
// file-creation mask no longer applies) and, when an owner is given, its
// owner. Without create_parent only the one directory is made and neither
// mode nor owner is set afterwards.
xerrors::Error Mkdir(const std::string& path, const std::vector<MkdirOpt>& options = {});
xerrors::Error MkdirWithFs(FileSystem& fs, const std::string& path, const std::vector<MkdirOpt>& options = {});

// ---------------------------------------------------------------------------
// Writing files

struct WriteOption {
  int uid = -1;  // owner set only when both uid and gid are given
  int gid = -1;
  uint32_t permission = 0644;
  bool create_parent = false;  // create missing parent folders (mode 0755)
  bool if_exists = false;      // not consulted by WriteWithFs
  bool sync = true;            // sync the file and its folder (see WriteWithoutSync)
};
using WriteOpt = std::function<void(WriteOption&)>;

WriteOpt WriteWithOwner(int uid, int gid);
WriteOpt WriteWithPermission(uint32_t permission);
WriteOpt WriteWithCreateParent();
// Leaves out the two syncs (the file's before the rename, the folder's
// after it): the replacement is still whole, but not yet durable. For many
// files written together; the writer then makes them durable at once with
// SyncWritten before it relies on them.
WriteOpt WriteWithoutSync();

// Makes files written with WriteWithoutSync durable: each file and each of
// their folders synced when they are few, otherwise one sync of each file
// system that holds them (syncfs), which costs one flush however many files
// there are. A path that no longer exists is skipped.
xerrors::Error SyncWritten(FileSystem& fs, const std::vector<std::string>& paths);

// Writes the file `path` from `reader` through `fs` so that the file at
// `path` always holds either its old content or the whole new content: a
// crash, a full disk or a failing reader in the middle never leaves a partial
// proxy configuration behind, and the proxy never reads a half-written file.
//
// Steps: cleans the path; with create_parent makes missing parent folders
// (mode 0755) and fails with "parent is file" when the parent is a file.
// When `path` is a symbolic link (or a chain of them), the file it points to
// is replaced and the link stays. The content goes to a new temporary file
// ".<name>.tmp-<random>" beside the target (created exclusively with
// `permission`), copied through a 4096-byte buffer; its mode is set to
// `permission` when it differs; its owner is set when uid and gid are both
// given, and otherwise, when the target exists, to the target's owner so the
// replacement keeps the ownership (a failure to do so is an error). The
// temporary file is synced and closed (a failed close is an error: the data
// may not have reached the disk), then renamed over the target, and the
// folder is synced so the rename survives a crash. On a failure before the
// rename the temporary file is removed and the target is untouched; a
// failure to sync the folder after the rename is still reported although the
// new content is in place.
//
// A target that is a directory or another non-regular file (a device, a
// pipe) is refused rather than replaced. Replacing needs write permission on
// the folder, not only on the file, so this is not the way to write kernel
// files under /proc or /sys: open and write those in place.
xerrors::Error WriteWithFs(FileSystem& fs, Reader& reader, const std::string& path,
                           const std::vector<WriteOpt>& options = {});

// WriteWithFs on the operating system's file system, creating parents.
xerrors::Error WriteFile(const std::string& path, Reader& reader);
xerrors::Error WriteFile(const std::string& path, std::string_view data);

// True for a name of the temporary files of WriteWithFs:
// ".<name>.tmp-" followed by twelve lower-case hexadecimal digits.
bool IsWriteTempName(std::string_view file_name);

// Removes the temporary files that WriteWithFs leaves behind when the process
// dies between creating one and renaming it over its target (SIGKILL, a
// crash, a power cut): regular files in `folder` and below whose names pass
// IsWriteTempName; symbolic links are neither followed nor removed. Call it
// only for a folder whose files this process alone writes, before it writes
// any. A missing folder is no error. Returns the removed paths; the first
// failure to read a folder or remove a file ends the walk.
xerrors::Result<std::vector<std::string>> RemoveWriteTempLeftovers(const std::string& folder);

}  // namespace xfs
