/*
 * Runs the unpacking on archives built in memory by TarGz, so that hostile names and links can be
 * spelled exactly. Each fixture test works in a fresh temporary root that is removed afterwards.
 * Archives go in through Unpack, and the tests then look at the returned error and at what is on
 * disk.
 */
#include "pkg/xcompress/xcompress.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/xcompress/testing.h"

namespace xcompress {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using testing::TarGz;

// A sandbox with the destination "dest" beside an "outside" folder that no
// entry may reach.
class UnTarGzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "xcompress_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place and so needs a writable buffer. The root must be
    // set before the two folders are made, because their paths derive from it.
    root_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dest());
    fs::create_directories(outside());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dest() const { return root_ / "dest"; }
  // A sibling of the destination, so that "../outside" seen from there names a real folder.
  fs::path outside() const { return root_ / "outside"; }

  // An error converts to true, so ASSERT_FALSE around this call expects success.
  xerrors::Error Unpack(const std::string& archive) {
    std::istringstream in(archive);
    return UnTarGz(in, dest().string());
  }
  // A missing file reads as an empty string, so a match with non-empty text also shows that the
  // file exists.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
};

TEST_F(UnTarGzTest, UnpacksFilesFoldersAndLinksWithTheirModes) {
  // The order counts: "bin/" comes before "bin/tool" because a file entry makes no folders. The
  // entry "a/b/c" needs no such help, since folder entries create their missing parents.
  ASSERT_FALSE(Unpack(TarGz({
      {.name = "update.sh", .data = "echo hi\n", .mode = 0755},
      {.name = "bin/", .type = '5'},
      {.name = "bin/tool", .data = "tool", .mode = 0600},
      {.name = "/abs.txt", .data = "abs"},  // a leading slash stays inside
      {.name = "a/b/c", .type = '5'},
      {.name = "link", .type = '2', .link = "bin/tool"},
      {.name = "hard", .type = '1', .link = "bin/tool"},  // skipped
  })));
  EXPECT_EQ(Read(dest() / "update.sh"), "echo hi\n");
  EXPECT_EQ(Read(dest() / "bin" / "tool"), "tool");
  EXPECT_EQ(Read(dest() / "abs.txt"), "abs");
  EXPECT_TRUE(ExistDir((dest() / "a" / "b" / "c").string()));
  // Compares the stored link text, which must not have been resolved or rewritten.
  EXPECT_EQ(fs::read_symlink(dest() / "link"), "bin/tool");
  EXPECT_FALSE(fs::exists(dest() / "hard"));
  // The mask can be read only by setting it, so it is cleared and put back at once. With a mask of
  // 022, 0755 stays 0755 while 0775 becomes 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(dest() / "update.sh").permissions(), static_cast<fs::perms>(0755 & ~mask));
  EXPECT_EQ(fs::status(dest() / "bin" / "tool").permissions(), static_cast<fs::perms>(0600 & ~mask));
  // This folder had no entry of its own; it was made as a parent of "a/b/c" and so has the fixed
  // mode.
  EXPECT_EQ(fs::status(dest() / "a" / "b").permissions(), static_cast<fs::perms>(0775 & ~mask));
}

TEST_F(UnTarGzTest, HostileEntriesAreRefusedAndNothingLandsOutside) {
  const std::string out_abs = outside().string();
  // The message is a part of the error text and tells which of the checks refused the entry.
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
    const char* message;
  };
  // The first two names leave the destination as plain text. The others look harmless as text and
  // are caught only when resolved on disk, after a link made earlier in the same archive. In the
  // chain, "l1" points to "l2" inside the destination, so one step of resolving would not be
  // enough.
  const std::vector<Case> cases = {
      {"dot-dot name", {{.name = "../outside/evil", .data = "x"}}, "is outside the destination"},
      {"dot-dot inside a name", {{.name = "sub/../../outside/evil", .data = "x"}}, "is outside the destination"},
      {"file through an outside link",
       {{.name = "out", .type = '2', .link = out_abs}, {.name = "out/evil", .data = "x"}},
       "passes through a link leading outside"},
      {"relative outside link",
       {{.name = "up", .type = '2', .link = "../outside"}, {.name = "up/evil", .data = "x"}},
       "passes through a link leading outside"},
      {"folder through an outside link",
       {{.name = "out", .type = '2', .link = out_abs}, {.name = "out/sub/", .type = '5'}},
       "passes through a link leading outside"},
      {"file written through a link",
       {{.name = "f", .type = '2', .link = out_abs + "/evil"}, {.name = "f", .data = "x"}},
       "is written through a link leading outside"},
      {"link chain",
       {{.name = "l1", .type = '2', .link = "l2"}, {.name = "l2", .type = '2', .link = out_abs},
        {.name = "l1/evil", .data = "x"}},
       "passes through a link leading outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases reuse names such as "out", and making a link fails when the name is taken, so each
    // case starts with an empty destination.
    fs::remove_all(dest());
    fs::create_directories(dest());
    auto err = Unpack(TarGz(c.entries));
    ASSERT_TRUE(err);
    EXPECT_NE(err.ToString().find(c.message), std::string::npos) << err.ToString();
    EXPECT_TRUE(fs::is_empty(outside()));
    EXPECT_FALSE(fs::exists(root_ / "evil"));
  }
}

TEST_F(UnTarGzTest, ALinkInsideTheDestinationMayBeUsed) {
  // The path "alias/file" climbs to "alias", which resolves to "real" inside the destination, so
  // the file is allowed and lands there.
  ASSERT_FALSE(Unpack(TarGz({{.name = "real/", .type = '5'},
                             {.name = "alias", .type = '2', .link = "real"},
                             {.name = "alias/file", .data = "ok"}})));
  EXPECT_EQ(Read(dest() / "real" / "file"), "ok");
}

TEST_F(UnTarGzTest, BadStreamsAndMissingFoldersFail) {
  // Not gzip: refused before anything is written.
  auto plain = Unpack(TarGz({{.name = "a", .data = "x"}}, /*gzip=*/false));
  ASSERT_TRUE(plain);
  EXPECT_NE(plain.ToString().find("gzip"), std::string::npos) << plain.ToString();
  EXPECT_FALSE(fs::exists(dest() / "a"));
  EXPECT_TRUE(Unpack("not an archive at all"));
  // A truncated archive.
  std::string whole = TarGz({{.name = "big", .data = std::string(100000, 'z')}});
  // Half of the compressed bytes end in the middle of the stream, which must give an error and not
  // pass as a shorter file.
  EXPECT_TRUE(Unpack(whole.substr(0, whole.size() / 2)));
  // Files go only into folders that exist.
  auto no_dir = Unpack(TarGz({{.name = "bin/tool", .data = "x"}}));
  ASSERT_TRUE(no_dir);
  // The resolving check lets this entry through, as its deepest existing parent is the destination
  // itself; opening the file is what fails.
  EXPECT_NE(no_dir.ToString().find("bin/tool"), std::string::npos) << no_dir.ToString();
  // An empty archive is fine.
  EXPECT_FALSE(Unpack(TarGz({})));
}

TEST(ExistDirTest, FoldersAndLinksToThem) {
  // Relies on "/tmp" being a folder. The second path gives false whether it is a file or missing.
  EXPECT_TRUE(ExistDir("/tmp"));
  EXPECT_FALSE(ExistDir("/etc/hostname"));
  EXPECT_FALSE(ExistDir("/no/such/folder"));
}

}  // namespace
}  // namespace xcompress
