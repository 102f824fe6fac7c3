/*
 * Runs the xfs functions that clean paths, read, write and sweep files and make folders against
 * real files in a fresh folder under /tmp. Tests about the order of steps pass a RecordingFs,
 * which logs calls as text, forwards them to OsFs() unless told to fail or fake one, and wraps
 * opened files so their calls land in the same log. The expected lines show how a write goes: fill
 * a temporary file beside the target, sync and close it, rename it over the target, then sync the
 * folder. FailingReader and DyingReader break a write from the input side.
 */
#include "pkg/xfs/xfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace xfs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Hides the library's function of the same name inside this namespace, so tests of the library's
// own reader spell out xfs::ReadFile. A file that cannot be opened reads as an empty string,
// without an error.
std::string ReadFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows symbolic links and keeps the permission bits plus setuid, setgid and sticky, dropping
// the file type. If stat fails, the test is marked failed and the zeroed struct makes the result
// 0.
uint32_t ModeOf(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// GoogleTest builds a new fixture object for each test, so tests share no files and may reuse
// short names such as "f" and "d".
class TempDirTest : public ::testing::Test {
 protected:
  TempDirTest() {
    // mkdtemp overwrites the six X in place, so this has to be a writable array and not a pointer
    // to a literal.
    char tmpl[] = "/tmp/xfs_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDirTest() override { stdfs::remove_all(dir_); }
  // Expects a relative name: joining an absolute one with operator/ would discard dir_ and point
  // outside the test folder.
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  stdfs::path dir_;
};

// Wraps the real file system and records what was asked of it. The random
// part of a temporary name is recorded as "*".
class RecordingFs final : public FileSystem {
 public:
  // One entry per call, in call order, across the file system and the files opened through it. An
  // entry is added before the call is forwarded, so calls that fail are listed too.
  std::vector<std::string> ops;
  int fail_write = 0;  // fail the n-th write of a file (1-based), 0: never
  int fail_sync = 0;   // fail the n-th sync of any file (1-based), 0: never
  int fail_close = 0;  // fail the n-th close (after closing), 0: never
  bool fail_rename = false;
  // Lstat of a regular file reports this owner, and fchown is only recorded,
  // so keeping a foreign owner can be checked without privileges.
  std::optional<std::pair<uint32_t, uint32_t>> fake_owner;

  xerrors::Result<FileInfo> Stat(const std::string& path) override {
    ops.push_back("stat " + path);
    return OsFs().Stat(path);
  }
  // The fake owner is put in only after a successful lookup of a regular file, so a missing path
  // still gives its real error and folders and links keep their true owner.
  xerrors::Result<FileInfo> Lstat(const std::string& path) override {
    ops.push_back("lstat " + Norm(path));
    auto fi = OsFs().Lstat(path);
    if (fi.ok() && fi->is_regular && fake_owner) {
      fi->uid = fake_owner->first;
      fi->gid = fake_owner->second;
    }
    return fi;
  }
  xerrors::Result<std::string> Readlink(const std::string& path) override {
    ops.push_back("readlink " + path);
    return OsFs().Readlink(path);
  }
  xerrors::Error Mkdir(const std::string& path, uint32_t mode) override {
    ops.push_back(fmt::format("mkdir {} {:o}", path, mode));
    return OsFs().Mkdir(path, mode);
  }
  xerrors::Error MkdirAll(const std::string& path, uint32_t mode) override {
    ops.push_back(fmt::format("mkdirall {} {:o}", path, mode));
    return OsFs().MkdirAll(path, mode);
  }
  // Flags are logged in hex and the mode in octal; on Linux O_WRONLY | O_CREAT | O_EXCL shows as
  // 0xc1. The opened file is handed to a RecFile, which owns it from then on.
  xerrors::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, uint32_t mode) override {
    ops.push_back(fmt::format("open {} {:#x} {:o}", Norm(path), flags, mode));
    auto f = OsFs().OpenFile(path, flags, mode);
    if (!f.ok()) return f.error();
    return std::unique_ptr<File>(new RecFile(this, std::move(*f)));
  }
  xerrors::Error Chmod(const std::string& path, uint32_t mode) override {
    ops.push_back(fmt::format("chmod {} {:o}", path, mode));
    return OsFs().Chmod(path, mode);
  }
  xerrors::Error Chown(const std::string& path, int uid, int gid) override {
    ops.push_back(fmt::format("chown {} {} {}", path, uid, gid));
    return OsFs().Chown(path, uid, gid);
  }
  xerrors::Error Rename(const std::string& from, const std::string& to) override {
    ops.push_back(fmt::format("rename {} {}", Norm(from), to));
    // Returns before the real rename, so both the temporary file and the target are still in place
    // when the caller handles the error.
    if (fail_rename) return xerrors::Error::Plain("rename: cross-device link");
    return OsFs().Rename(from, to);
  }
  xerrors::Error Remove(const std::string& path) override {
    ops.push_back("remove " + Norm(path));
    return OsFs().Remove(path);
  }

  // Temporary names differ from run to run, which would make exact comparison of the log
  // impossible. Only a suffix of ".tmp-" (5 characters) and exactly 12 lower-case hex digits is
  // folded: ".f.tmp-0123456789ab" becomes ".f.tmp-*". Other paths come back unchanged, so a name
  // of the wrong shape shows up as a mismatch.
  static std::string Norm(const std::string& path) {
    auto at = path.rfind(".tmp-");
    if (at == std::string::npos || path.size() - at != 5 + 12) return path;
    if (path.find_first_not_of("0123456789abcdef", at + 5) != std::string::npos) return path;
    return path.substr(0, at) + ".tmp-*";
  }

 private:
  // Counts syncs over all files opened here, folders included: in a full write the file's sync is
  // number 1 and the folder's is number 2. The counters start at 0 and are raised before the
  // comparison, so a fail value of 0 cannot match.
  int syncs_ = 0;
  int closes_ = 0;

  class RecFile final : public File {
   public:
    // Keeps a plain pointer to the recorder, which therefore has to outlive the files it opened.
    RecFile(RecordingFs* fs, std::unique_ptr<File> f) : fs_(fs), f_(std::move(f)) {}
    xerrors::Error Write(std::string_view data) override {
      fs_->ops.push_back(fmt::format("write {}", data.size()));
      // The failing write puts none of its bytes in the real file, while the earlier ones did, so
      // the temporary file is left partly filled.
      if (++writes_ == fs_->fail_write) return xerrors::Error::Plain("write: disk full");
      return f_->Write(data);
    }
    xerrors::Result<FileInfo> Stat() override {
      fs_->ops.push_back("fstat");
      return f_->Stat();
    }
    xerrors::Error Chmod(uint32_t mode) override {
      fs_->ops.push_back(fmt::format("fchmod {:o}", mode));
      return f_->Chmod(mode);
    }
    xerrors::Error Chown(int uid, int gid) override {
      fs_->ops.push_back(fmt::format("fchown {} {}", uid, gid));
      if (fs_->fake_owner) return {};
      return f_->Chown(uid, gid);
    }
    xerrors::Error Sync() override {
      fs_->ops.push_back("sync");
      if (++fs_->syncs_ == fs_->fail_sync) return xerrors::Error::Plain("sync: input/output error");
      return f_->Sync();
    }
    xerrors::Error Close() override {
      fs_->ops.push_back("close");
      // The real descriptor is released even when an error is about to be reported, so an injected
      // failure leaks nothing.
      auto err = f_->Close();
      if (++fs_->closes_ == fs_->fail_close) return xerrors::Error::Plain("close: input/output error");
      return err;
    }

   private:
    RecordingFs* fs_;
    std::unique_ptr<File> f_;
    // Kept per file, unlike the sync and close counters, so fail_write counts anew for each opened
    // file.
    int writes_ = 0;
  };
};

// Hands out `good` bytes, then fails.
class FailingReader final : public Reader {
 public:
  explicit FailingReader(size_t good) : left_(good) {}
  // Gives at most n bytes a call: with 10 good bytes and n of 4, the calls return 4, 4 and 2, and
  // the fourth one fails.
  xerrors::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return xerrors::Error::Plain("read: connection reset by peer");
    size_t k = std::min(n, left_);
    std::memset(buf, 'r', k);
    left_ -= k;
    return k;
  }

 private:
  size_t left_;
};

// Every name below `dir` that looks like a temporary file of a write.
std::vector<std::string> TempLeftovers(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    // Looser than Norm on purpose of the check: any name containing ".tmp-" counts, whatever
    // follows it, so a malformed temporary name is caught as well.
    if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

// Covers how ".." is resolved: it cancels the name before it, is dropped at the root, and stays
// when nothing is left to cancel. In "a/b/../../.." the first two remove b and a, and the third
// remains. An empty path becomes ".".
TEST(CleanTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},          {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},    {"a/../b", "b"},     {"../a", "../a"},    {"/../a", "/a"},
      {"a/b/../../..", ".."}, {"/opt/ats/etc/trafficserver/", "/opt/ats/etc/trafficserver"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

// Separates "no" from "cannot tell": a folder or a missing name is a plain false, while a path
// that runs through a regular file is an error.
TEST_F(TempDirTest, ExistsFile) {
  { std::ofstream(P("f")) << "x"; }
  stdfs::create_directory(P("d"));
  { std::ofstream(P("nodir")) << "x"; }
  struct Case {
    std::string path;
    bool want;
    bool want_err;
  } cases[] = {
      {P("f"), true, false},
      {P("d"), false, false},
      {P("missing"), false, false},
      {P("nodir/child"), false, true},  // "not a directory"
  };
  for (const auto& c : cases) {
    auto r = ExistsFile(c.path);
    EXPECT_EQ(!r.ok(), c.want_err) << c.path;
    // The value may be read only from a successful result; the row that expects an error stops at
    // the check above.
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.path;
    }
  }
}

TEST_F(TempDirTest, ReadFileWholeContentAndErrors) {
  const std::string big(10000, 'x');
  { std::ofstream(P("f")) << big; }
  auto got = xfs::ReadFile(P("f"));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, big);
  auto missing = xfs::ReadFile(P("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Text(), "open " + P("missing") + ": No such file or directory");
  stdfs::create_directory(P("d"));
  // On Linux a folder can be opened for reading and only the read itself fails, which is why this
  // message starts with "read" where the missing file's starts with "open".
  auto dir = xfs::ReadFile(P("d"));
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().Text(), "read " + P("d") + ": Is a directory");
}

TEST_F(TempDirTest, WriteFileReplacesLongerContent) {
  { std::ofstream(P("f")) << "a much longer earlier content"; }
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  // The new text is shorter than the old, so leftover bytes at the end would show in the next
  // comparison.
  ASSERT_FALSE(WriteFile(P("f"), "new"));
  EXPECT_EQ(ReadFile(P("f")), "new");
}

TEST_F(TempDirTest, WriteFileCreatesParentsWithMode0755AndFile0644) {
  std::string path = P("a/b/c/remap.config");
  ASSERT_FALSE(WriteFile(path, std::string(10000, 'x')));
  EXPECT_EQ(ReadFile(path), std::string(10000, 'x'));
  EXPECT_EQ(ModeOf(P("a")), 0755u);
  EXPECT_EQ(ModeOf(P("a/b/c")), 0755u);
  EXPECT_EQ(ModeOf(path), 0644u);
}

// A regular file as the direct parent gets the library's own message, compared in full; the second
// path has the file one level higher and reports the system's text.
TEST_F(TempDirTest, WriteFileWhoseParentIsAFileFails) {
  { std::ofstream(P("file")) << "x"; }
  auto err = WriteFile(P("file/x.json"), "{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "parent is file");
  // A file further up is the system's "not a directory".
  err = WriteFile(P("file/sub/x.json"), "{}");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.ToString(), HasSubstr("Not a directory"));
  EXPECT_EQ(ReadFile(P("file")), "x");
}

// WriteWithFs creates parents only when given WriteWithCreateParent(), unlike WriteFile, so here
// the failure comes from opening the temporary file in the missing folder.
TEST_F(TempDirTest, WriteWithoutCreateParentFailsOnMissingFolder) {
  StringReader r("x");
  auto err = WriteWithFs(OsFs(), r, P("missing/f"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_THAT(err.ToString(), HasSubstr("open "));
}

// The mode comes from the write's options, 0644 by default, and not from the file being replaced.
// The old file is set to 0600 so that the change can be seen.
TEST_F(TempDirTest, WriteResetsTheModeOfAnExistingFile) {
  { std::ofstream(P("f")) << "x"; }
  ASSERT_EQ(::chmod(P("f").c_str(), 0600), 0);
  ASSERT_FALSE(WriteFile(P("f"), "y"));
  EXPECT_EQ(ModeOf(P("f")), 0644u);
}

// Pins the whole sequence of a write with all three options given. The data of 5000 bytes goes out
// as 4096 and 904.
TEST_F(TempDirTest, WriteWithFsStepsInOrder) {
  RecordingFs fs;
  const std::string data(5000, 'z');
  StringReader r(data);
  std::string path = P("new/dir/f.txt");
  std::string tmp = P("new/dir/.f.txt.tmp-*");
  // The process's own ids are used because an unprivileged process may not give a file to another
  // user.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  // The path is passed in an untidy form, while every logged path is the cleaned one, so cleaning
  // has to come first.
  ASSERT_FALSE(WriteWithFs(fs, r, P("new//dir/./f.txt"),
                           {WriteWithCreateParent(), WriteWithPermission(0666), WriteWithOwner(uid, gid)}));
  // The order carries the guarantee: syncing before the rename keeps the target's name from
  // pointing at data not yet on disk, and syncing the folder afterwards makes the rename itself
  // last. The fchmod is needed because open applies the umask: 0666 under a umask of 022 would
  // give 0644.
  EXPECT_THAT(fs.ops,
              ElementsAre("stat " + P("new/dir"), "mkdirall " + P("new/dir") + " 755", "lstat " + path,
                          fmt::format("open {} {:#x} 666", tmp, O_WRONLY | O_CREAT | O_EXCL), "write 4096",
                          "write 904", "fstat", "fchmod 666", fmt::format("fchown {} {}", uid, gid), "sync", "close",
                          fmt::format("rename {} {}", tmp, path),
                          fmt::format("open {} {:#x} 0", P("new/dir"), O_RDONLY | O_DIRECTORY), "sync", "close"));
  EXPECT_EQ(ReadFile(path), data);
  EXPECT_EQ(ModeOf(path), 0666u);  // past the umask
  EXPECT_THAT(TempLeftovers(dir_), IsEmpty());
}

// No content means no write entry, and without the create-parent option the parent is not looked
// up. The fstat finds the mode already at 0644, given a umask that lets it through, so fchmod is
// left out. An owner option with -1 for one id leads to no fchown.
TEST_F(TempDirTest, WriteWithFsSkipsChmodWhenModeMatchesAndChownWithOneId) {
  RecordingFs fs;
  StringReader r("");
  std::string path = P("f");
  std::string tmp = P(".f.tmp-*");
  { std::ofstream(path) << "old"; }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_FALSE(WriteWithFs(fs, r, path, {WriteWithOwner(0, -1)}));
  // The existing file is ours, so keeping its owner needs no chown either.
  EXPECT_THAT(fs.ops, ElementsAre("lstat " + path, fmt::format("open {} {:#x} 644", tmp, O_WRONLY | O_CREAT | O_EXCL),
                                  "fstat", "sync", "close", fmt::format("rename {} {}", tmp, path),
                                  fmt::format("open {} {:#x} 0", dir_.string(), O_RDONLY | O_DIRECTORY), "sync",
                                  "close"));
  EXPECT_EQ(ReadFile(path), "");
}

// Regression: the file used to be truncated and written in place, so a
// failure in the middle left a partial configuration, and a failed close was
// reported as success.
TEST_F(TempDirTest, WriteFailureLeavesTheOldFileByteIdenticalAndNoTemporaryFile) {
  // The explicit length of 19 keeps the zero byte and what follows it; built from the bare
  // literal, the string would stop after 13 characters.
  const std::string old_content = std::string("proxy.config \0 old\n", 19) + std::string(9000, 'o');
  const std::string data(10000, 'n');
  // Each row sets one fault and leaves the rest at their defaults, so the expected error can come
  // from that step alone.
  struct Case {
    std::string name;
    int fail_write = 0;
    int fail_sync = 0;
    int fail_close = 0;
    bool fail_rename = false;
    bool failing_reader = false;
    std::string want_err;
  } cases[] = {
      {.name = "second write", .fail_write = 2, .want_err = "write: disk full"},
      {.name = "reader", .failing_reader = true, .want_err = "read: connection reset by peer"},
      {.name = "file sync", .fail_sync = 1, .want_err = "sync: input/output error"},
      {.name = "close", .fail_close = 1, .want_err = "close: input/output error"},
      {.name = "rename", .fail_rename = true, .want_err = "rename: cross-device link"},
  };
  std::string path = P("records.config");
  std::string tmp = P(".records.config.tmp-*");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << old_content; }
    // Differs from the default 0644, so a write that touched the old file's mode would be noticed
    // below.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    RecordingFs fs;
    fs.fail_write = c.fail_write;
    fs.fail_sync = c.fail_sync;
    fs.fail_close = c.fail_close;
    fs.fail_rename = c.fail_rename;
    StringReader good(data);
    // Good for one full chunk of 4096 bytes, so the read fails when the temporary file already
    // holds data.
    FailingReader bad(4096);
    // The cast gives both arms the type Reader, so r refers to the chosen object itself.
    Reader& r = c.failing_reader ? static_cast<Reader&>(bad) : good;
    auto err = WriteWithFs(fs, r, path, {WriteWithCreateParent()});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.ToString(), c.want_err);
    EXPECT_EQ(ReadFile(path), old_content);
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_THAT(TempLeftovers(dir_), IsEmpty());
    // Removal being the last entry shows that no folder sync or further step follows a failure.
    EXPECT_EQ(fs.ops.back(), "remove " + tmp);
    // Closed exactly once, before the removal.
    EXPECT_EQ(std::count(fs.ops.begin(), fs.ops.end(), "close"), 1);
  }
}

// A reader that ends the process in the middle of a write, as SIGKILL would.
class DyingReader final : public Reader {
 public:
  // The first call fills the whole buffer and the second ends the process. _exit runs no
  // destructors or exit handlers, so nothing in the process gets a chance to remove the temporary
  // file.
  xerrors::Result<size_t> Read(char* buf, size_t n) override {
    if (served_) ::_exit(0);
    served_ = true;
    std::memset(buf, 'x', n);
    return n;
  }

 private:
  bool served_ = false;
};

TEST_F(TempDirTest, AWriteKilledBeforeItsRenameLeavesATemporaryFileThatTheSweepRemoves) {
  stdfs::create_directories(dir_ / "json");
  const std::string target = P("json/site.test.json");
  { std::ofstream(target) << "old"; }
  // The write has to die in a process of its own. The child must leave through _exit on each path,
  // since returning from here would make it carry on with the remaining tests.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DyingReader r;
    (void)WriteFile(target, r);
    ::_exit(1);  // not reached: the reader ends the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Status 0 can only come from DyingReader; the fallback after the write exits with 1.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<std::string> left = TempLeftovers(dir_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(ReadFile(target), "old");

  // Names that only look alike, and a link to a temporary file, stay.
  const std::vector<std::string> kept = {"json/site.test.json", ".a.json.tmp-0123", ".a.json.tmp-0123456789AB",
                                         "a.json.tmp-0123456789ab", ".a.json.tmp-0123456789abc", ".tmp-0123456789ab"};
  // Each decoy breaks one part of the pattern: too few digits, capital digits, no leading dot, 13
  // digits instead of 12, or no name before ".tmp-".
  for (const auto& name : kept) {
    // The target is in the list but already exists, so its content is left alone.
    if (!stdfs::exists(P(name))) std::ofstream(P(name)) << "keep";
  }
  // The folder and the link have fully matching names, so they stay only if the sweep also looks
  // at the type of an entry.
  stdfs::create_directory(P(".d.tmp-0123456789ab"));
  stdfs::create_symlink(left[0], P(".link.tmp-0123456789ab"));

  auto removed = RemoveWriteTempLeftovers(dir_.string());
  ASSERT_TRUE(removed.ok()) << removed.error().ToString();
  // The leftover lies in json/ while the sweep starts one level up, so this also shows that it
  // descends.
  EXPECT_THAT(*removed, ElementsAre(left[0]));
  EXPECT_FALSE(stdfs::exists(left[0]));
  for (const auto& name : kept) EXPECT_TRUE(stdfs::exists(P(name))) << name;
  EXPECT_TRUE(stdfs::is_directory(P(".d.tmp-0123456789ab")));
  // The link dangles once its target has been swept; is_symlink looks at the link itself, where
  // exists would follow it and say false.
  EXPECT_TRUE(stdfs::is_symlink(P(".link.tmp-0123456789ab")));

  // A folder that does not exist counts as nothing to sweep, not as an error.
  auto missing = RemoveWriteTempLeftovers(P("no-such-folder"));
  ASSERT_TRUE(missing.ok());
  EXPECT_THAT(*missing, IsEmpty());
}

TEST_F(TempDirTest, TheSweepFindsLeftoversAtEveryDepthNamedUnderTheFolderAsGiven) {
  stdfs::create_directories(dir_ / "a" / "b");
  stdfs::create_directories(dir_ / "empty");
  const std::vector<std::string> names = {".top.tmp-0123456789ab", "a/.one.tmp-0123456789ab",
                                          "a/b/.two.tmp-0123456789ab", "a/b/keep.json"};
  struct Case {
    std::string folder;  // as given
    std::string prefix;  // of the reported paths
  };
  // With or without a trailing slash, the reported paths have exactly one slash between folder and
  // name.
  for (const Case& c : {Case{dir_.string(), dir_.string() + "/"}, Case{dir_.string() + "/", dir_.string() + "/"}}) {
    SCOPED_TRACE(c.folder);
    // Created again in each round because the sweep of the round before removed the first three.
    for (const auto& name : names) std::ofstream(P(name)) << "x";
    auto removed = RemoveWriteTempLeftovers(c.folder);
    ASSERT_TRUE(removed.ok()) << removed.error().ToString();
    // Directory iteration has no fixed order, so the paths are compared as a set.
    EXPECT_THAT(*removed, ::testing::UnorderedElementsAre(c.prefix + names[0], c.prefix + names[1], c.prefix + names[2]));
    for (size_t i = 0; i < 3; ++i) EXPECT_FALSE(stdfs::exists(P(names[i]))) << names[i];
    EXPECT_TRUE(stdfs::exists(P("a/b/keep.json")));
  }
}

TEST_F(TempDirTest, WriteReportsAFailedFolderSyncAfterTheRename) {
  RecordingFs fs;
  fs.fail_sync = 2;  // the first is the file's
  { std::ofstream(P("f")) << "old"; }
  StringReader r("new");
  // The caller gets an error although the new content is in place, so an error from a write does
  // not prove that the old file is still there.
  auto err = WriteWithFs(fs, r, P("f"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "sync: input/output error");
  EXPECT_EQ(ReadFile(P("f")), "new");  // the rename cannot be taken back
  EXPECT_THAT(TempLeftovers(dir_), IsEmpty());
  // The folder's handle is closed despite the failed sync, and no removal follows, because the
  // temporary name is gone after the rename.
  EXPECT_EQ(fs.ops.back(), "close");
}

TEST_F(TempDirTest, WriteKeepsTheOwnerOfAnExistingFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as someone else";
  std::string path = P("f");
  { std::ofstream(path) << "old"; }
  ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // Runs as root, so a replacement that did not copy the owner would belong to uid 0.
  ASSERT_FALSE(WriteFile(path, "new"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // the permission option still applies
  EXPECT_EQ(ReadFile(path), "new");

  // An explicit owner wins over the existing one.
  StringReader r("newer");
  ASSERT_FALSE(WriteWithFs(OsFs(), r, path, {WriteWithOwner(42, 43), WriteWithPermission(0640)}));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 42u);
  EXPECT_EQ(st.st_gid, 43u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(TempDirTest, WriteGivesTheReplacementTheExistingOwner) {
  RecordingFs fs;
  fs.fake_owner = {{1234, 5678}};
  { std::ofstream(P("f")) << "old"; }
  StringReader r("new");
  ASSERT_FALSE(WriteWithFs(fs, r, P("f")));
  // The ids come from the faked Lstat of the old file, which shows that the owner is looked up
  // before the replacement is made.
  EXPECT_THAT(fs.ops, Contains("fchown 1234 5678"));
  // A new file keeps the writer as its owner.
  fs.ops.clear();
  StringReader r2("new");
  // The fake owner is still set, but "g" does not exist, so Lstat fails and there is no owner to
  // carry over.
  ASSERT_FALSE(WriteWithFs(fs, r2, P("g")));
  EXPECT_THAT(fs.ops, Not(Contains(HasSubstr("fchown"))));
}

// Renaming onto the link's own path would turn the link into a regular file, so the write has to
// follow the chain to its end and replace what is there.
TEST_F(TempDirTest, WriteThroughASymlinkReplacesItsTargetAndKeepsTheLink) {
  stdfs::create_directories(P("sub"));
  stdfs::create_directories(P("links"));
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link, text it holds
    std::string write_to;
    std::string target;
  } cases[] = {
      {"relative", {{"l", "real"}}, "l", "real"},
      {"absolute", {{"l", P("sub/real")}}, "l", "sub/real"},
      // ".." counts from the folder of the link that holds it.
      {"chain", {{"links/l1", "../sub/real"}, {"l2", "links/l1"}}, "l2", "sub/real"},
      {"dangling", {{"l", "sub/created"}}, "l", "sub/created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The dangling row keeps its target missing, and the write has to create it where the link
    // points.
    if (c.name != "dangling") {
      std::ofstream(P(c.target), std::ios::trunc) << "old content, longer than the new";
    }
    for (const auto& [link, text] : c.links) {
      // Rows reuse the name "l", and create_symlink fails on an existing path. Removing a name
      // that is not there is no error.
      stdfs::remove(P(link));
      stdfs::create_symlink(text, P(link));
    }
    ASSERT_FALSE(WriteFile(P(c.write_to), "new"));
    EXPECT_EQ(ReadFile(P(c.target)), "new");
    EXPECT_EQ(ModeOf(P(c.target)), 0644u);
    for (const auto& [link, text] : c.links) {
      EXPECT_TRUE(stdfs::is_symlink(P(link))) << link;
      // Comparing the stored text proves the link was kept as it was, not made anew with a
      // resolved path.
      EXPECT_EQ(stdfs::read_symlink(P(link)).string(), text) << link;
    }
    EXPECT_THAT(TempLeftovers(dir_), IsEmpty());
  }
}

// A rename over the FIFO would succeed and turn it into a regular file, so the refusal has to come
// from checking the type. The two links point at each other, so following them has to end in an
// error.
TEST_F(TempDirTest, WriteRefusesWhatItCannotReplace) {
  stdfs::create_directory(P("d"));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);
  stdfs::create_symlink("loop2", P("loop1"));
  stdfs::create_symlink("loop1", P("loop2"));
  struct Case {
    std::string path, want;
  } cases[] = {
      {P("d"), "Is a directory"},
      {P("fifo"), "not a regular file"},
      {P("loop1"), "Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    auto err = WriteFile(c.path, "x");
    ASSERT_TRUE(err) << c.path;
    EXPECT_THAT(err.ToString(), HasSubstr(c.want));
  }
  EXPECT_TRUE(stdfs::is_fifo(P("fifo")));
  EXPECT_TRUE(stdfs::is_empty(P("d")));
  EXPECT_THAT(TempLeftovers(dir_), IsEmpty());
}

// A reader of the file sees either a whole old or a whole new content, never
// a truncated or half-written one.
TEST_F(TempDirTest, ConcurrentReadersNeverSeeAPartialFile) {
  // The two contents differ in both letter and length, so a cut or mixed read equals neither.
  const std::string a(20000, 'a');
  const std::string b(30000, 'b');
  std::string path = P("remap.config");
  ASSERT_FALSE(WriteFile(path, a));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // An open file keeps its old content after a rename replaces its name, so a read in progress
      // still ends whole. A moment without the file would read as empty and count as bad.
      std::string got = ReadFile(path);
      if (got != a && got != b) bad.fetch_add(1);
    }
  });
  // Starts with b, since a is already in place, and alternates so that each write changes the
  // content.
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(WriteFile(path, i % 2 ? a : b));
  }
  // Has to come before the join, because the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(TempDirTest, WriteFromStream) {
  std::istringstream in("line one\nline two\n");
  StreamReader r(in);
  ASSERT_FALSE(WriteFile(P("f"), r));
  EXPECT_EQ(ReadFile(P("f")), "line one\nline two\n");
}

TEST_F(TempDirTest, MkdirSingleWithoutParents) {
  ASSERT_FALSE(Mkdir(P("one")));
  EXPECT_TRUE(stdfs::is_directory(P("one")));
  auto err = Mkdir(P("one"));  // exists: the system's error
  ASSERT_TRUE(err);
  EXPECT_THAT(err.ToString(), HasSubstr("File exists"));
  EXPECT_TRUE(Mkdir(P("x/y")));  // no parents without the option
}

TEST_F(TempDirTest, MkdirCreateParentSetsModePastTheUmask) {
  // mkdir alone would be cut by the umask, 0777 to 0755 under 022, so the exact mode has to be set
  // afterwards.
  ASSERT_FALSE(Mkdir(P("a/b/cache"), {MkdirWithCreateParent(), MkdirWithPermission(0777)}));
  EXPECT_EQ(ModeOf(P("a/b/cache")), 0777u);
}

TEST_F(TempDirTest, MkdirIfExistsWithoutUpdateChangesNothing) {
  stdfs::create_directory(P("d"));
  ASSERT_EQ(::chmod(P("d").c_str(), 0700), 0);
  RecordingFs fs;
  ASSERT_FALSE(MkdirWithFs(fs, P("d"), {MkdirWithIfExists(), MkdirWithCreateParent(), MkdirWithPermission(0777)}));
  // One lookup ends the call: once the folder is found, the parent and permission options have no
  // effect without the update option.
  EXPECT_THAT(fs.ops, ElementsAre("stat " + P("d")));
  EXPECT_EQ(ModeOf(P("d")), 0700u);
}

TEST_F(TempDirTest, MkdirIfExistsUpdateReappliesModeAndOwner) {
  stdfs::create_directory(P("d"));
  ASSERT_EQ(::chmod(P("d").c_str(), 0700), 0);
  RecordingFs fs;
  ASSERT_FALSE(MkdirWithFs(fs, P("d"), {MkdirWithIfExists(), MkdirWithIfExistsUpdate(), MkdirWithPermission(0777),
                                        MkdirWithOwner(-1, static_cast<int>(::getgid()))}));
  // The -1 for the user is passed on as a real uid, which here is both the process's and the
  // folder's owner. An existing folder gets no mkdir entry.
  EXPECT_THAT(fs.ops, ElementsAre("stat " + P("d"), "chmod " + P("d") + " 777",
                                  fmt::format("chown {} {} {}", P("d"), ::getuid(), ::getgid())));
  EXPECT_EQ(ModeOf(P("d")), 0777u);
}

// The two if-exists options only matter for a folder that is already there; for a missing one,
// creation and its mode work as usual.
TEST_F(TempDirTest, MkdirIfExistsCreatesAMissingDirectory) {
  ASSERT_FALSE(Mkdir(P("p/q"), {MkdirWithIfExists(), MkdirWithIfExistsUpdate(), MkdirWithCreateParent(),
                                MkdirWithPermission(0750)}));
  EXPECT_EQ(ModeOf(P("p/q")), 0750u);
}

// Regression: a file at the path must not pass as a created directory (nor
// get its mode changed).
TEST_F(TempDirTest, MkdirCreateParentOverAFileFails) {
  { std::ofstream(P("f")) << "x"; }
  ASSERT_EQ(::chmod(P("f").c_str(), 0600), 0);
  auto err = Mkdir(P("f"), {MkdirWithCreateParent(), MkdirWithIfExists(), MkdirWithPermission(0777)});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.ToString(), HasSubstr("Not a directory"));
  EXPECT_EQ(ModeOf(P("f")), 0600u);
}

}  // namespace
}  // namespace xfs
