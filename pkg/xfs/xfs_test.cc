#include "pkg/xfs/xfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace xfs {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string ReadFile(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint32_t ModeOf(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class TempDirTest : public ::testing::Test {
 protected:
  TempDirTest() {
    char tmpl[] = "/tmp/xfs_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDirTest() override { stdfs::remove_all(dir_); }
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  stdfs::path dir_;
};

// Wraps the real file system and records what was asked of it.
class RecordingFs final : public FileSystem {
 public:
  std::vector<std::string> ops;
  int fail_write = 0;  // fail the n-th write of a file (1-based), 0: never

  xerrors::Result<FileInfo> Stat(const std::string& path) override {
    ops.push_back("stat " + path);
    return OsFs().Stat(path);
  }
  xerrors::Error Mkdir(const std::string& path, uint32_t mode) override {
    ops.push_back(fmt::format("mkdir {} {:o}", path, mode));
    return OsFs().Mkdir(path, mode);
  }
  xerrors::Error MkdirAll(const std::string& path, uint32_t mode) override {
    ops.push_back(fmt::format("mkdirall {} {:o}", path, mode));
    return OsFs().MkdirAll(path, mode);
  }
  xerrors::Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, uint32_t mode) override {
    ops.push_back(fmt::format("open {} {:#x} {:o}", path, flags, mode));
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

 private:
  class RecFile final : public File {
   public:
    RecFile(RecordingFs* fs, std::unique_ptr<File> f) : fs_(fs), f_(std::move(f)) {}
    xerrors::Error Write(std::string_view data) override {
      fs_->ops.push_back(fmt::format("write {}", data.size()));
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
      return f_->Chown(uid, gid);
    }
    xerrors::Error Close() override {
      fs_->ops.push_back("close");
      return f_->Close();
    }

   private:
    RecordingFs* fs_;
    std::unique_ptr<File> f_;
    int writes_ = 0;
  };
};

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
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.path;
    }
  }
}

TEST_F(TempDirTest, WriteFileReplacesLongerContent) {
  { std::ofstream(P("f")) << "a much longer earlier content"; }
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

TEST_F(TempDirTest, WriteWithoutCreateParentFailsOnMissingFolder) {
  StringReader r("x");
  auto err = WriteWithFs(OsFs(), r, P("missing/f"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_THAT(err.ToString(), HasSubstr("open "));
}

TEST_F(TempDirTest, WriteResetsTheModeOfAnExistingFile) {
  { std::ofstream(P("f")) << "x"; }
  ASSERT_EQ(::chmod(P("f").c_str(), 0600), 0);
  ASSERT_FALSE(WriteFile(P("f"), "y"));
  EXPECT_EQ(ModeOf(P("f")), 0644u);
}

TEST_F(TempDirTest, WriteWithFsStepsInOrder) {
  RecordingFs fs;
  const std::string data(5000, 'z');
  StringReader r(data);
  std::string path = P("new/dir/f.txt");
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  ASSERT_FALSE(WriteWithFs(fs, r, P("new//dir/./f.txt"),
                           {WriteWithCreateParent(), WriteWithPermission(0666), WriteWithOwner(uid, gid)}));
  EXPECT_THAT(fs.ops, ElementsAre("stat " + P("new/dir"), "mkdirall " + P("new/dir") + " 755",
                                  fmt::format("open {} {:#x} 666", path, O_WRONLY | O_CREAT | O_TRUNC),
                                  "write 4096", "write 904", "fstat", "fchmod 666",
                                  fmt::format("fchown {} {}", uid, gid), "close"));
  EXPECT_EQ(ModeOf(path), 0666u);  // past the umask
}

TEST_F(TempDirTest, WriteWithFsSkipsChmodWhenModeMatchesAndChownWithOneId) {
  RecordingFs fs;
  StringReader r("");
  std::string path = P("f");
  { std::ofstream(path) << "old"; }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_FALSE(WriteWithFs(fs, r, path, {WriteWithOwner(0, -1)}));
  EXPECT_THAT(fs.ops, ElementsAre(fmt::format("open {} {:#x} 644", path, O_WRONLY | O_CREAT | O_TRUNC), "fstat",
                                  "close"));
  EXPECT_EQ(ReadFile(path), "");
}

TEST_F(TempDirTest, WriteWithFsClosesAfterAFailedCopy) {
  RecordingFs fs;
  fs.fail_write = 1;
  StringReader r("data");
  auto err = WriteWithFs(fs, r, P("f"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "write: disk full");
  EXPECT_EQ(fs.ops.back(), "close");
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
  ASSERT_FALSE(Mkdir(P("a/b/cache"), {MkdirWithCreateParent(), MkdirWithPermission(0777)}));
  EXPECT_EQ(ModeOf(P("a/b/cache")), 0777u);
}

TEST_F(TempDirTest, MkdirIfExistsWithoutUpdateChangesNothing) {
  stdfs::create_directory(P("d"));
  ASSERT_EQ(::chmod(P("d").c_str(), 0700), 0);
  RecordingFs fs;
  ASSERT_FALSE(MkdirWithFs(fs, P("d"), {MkdirWithIfExists(), MkdirWithCreateParent(), MkdirWithPermission(0777)}));
  EXPECT_THAT(fs.ops, ElementsAre("stat " + P("d")));
  EXPECT_EQ(ModeOf(P("d")), 0700u);
}

TEST_F(TempDirTest, MkdirIfExistsUpdateReappliesModeAndOwner) {
  stdfs::create_directory(P("d"));
  ASSERT_EQ(::chmod(P("d").c_str(), 0700), 0);
  RecordingFs fs;
  ASSERT_FALSE(MkdirWithFs(fs, P("d"), {MkdirWithIfExists(), MkdirWithIfExistsUpdate(), MkdirWithPermission(0777),
                                        MkdirWithOwner(-1, static_cast<int>(::getgid()))}));
  EXPECT_THAT(fs.ops, ElementsAre("stat " + P("d"), "chmod " + P("d") + " 777",
                                  fmt::format("chown {} {} {}", P("d"), ::getuid(), ::getgid())));
  EXPECT_EQ(ModeOf(P("d")), 0777u);
}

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
