/*
 * Runs the writer on real files in a temporary folder, with a fake clock that makes the backup
 * names predictable. Tests check the folder's exact names and contents; those with clean-up
 * enabled call WaitIdle before looking, because removal and compression happen on another thread.
 */
#include "common/logkit/rotating_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace logkit {
namespace {

namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC; the 7 ms show that the fraction is padded to "007".
const xsync::WallTime kStart = xsync::WallTime(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(7);

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ReadGz(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[256];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(gz);
  return out;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  RotatingWriterTest() {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/rotating_writer_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~RotatingWriterTest() override { fs::remove_all(dir_); }

  std::unique_ptr<RotatingWriter> Open(int64_t max_bytes, int max_age = 0, bool compress = false) {
    RotatingWriterOptions o;
    o.path = (dir_ / "node.log").string();
    o.max_bytes = max_bytes;
    o.max_age_days = max_age;
    o.compress = compress;
    // The fixture owns the clock and outlives the writer, which is a local of the test body.
    o.clock = &clock_;
    auto w = RotatingWriter::Open(o);
    EXPECT_TRUE(w.ok());
    return std::move(*w);
  }

  fs::path dir_;
  xsync::FakeClock clock_{kStart};
};

TEST_F(RotatingWriterTest, BackupNameCarriesUtcTimeBeforeTheExtension) {
  EXPECT_EQ(RotatingWriter::BackupName("/var/log/node.log", kStart), "/var/log/node-2023-11-14T22-13-20.007.log");
  EXPECT_EQ(RotatingWriter::BackupName("node", kStart), "./node-2023-11-14T22-13-20.007");
}

TEST_F(RotatingWriterTest, RotatesWhenTheNextLineWouldNotFit) {
  auto w = Open(10);
  ASSERT_FALSE(w->Write("12345\n"));
  ASSERT_FALSE(w->Write("abcd\n"));  // 11 bytes > 10: rotate first
  // Gives the second backup a stamp of its own, one second after the first.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_FALSE(w->Write("xyz\n"));  // 5 + 4 fits
  ASSERT_FALSE(w->Write("0123456789abc\n"));  // bigger than the limit: alone in a new file
  EXPECT_EQ(ReadFile(dir_ / "node.log"), "0123456789abc\n");
  EXPECT_EQ(ReadFile(dir_ / "node-2023-11-14T22-13-20.007.log"), "12345\n");
  EXPECT_EQ(ReadFile(dir_ / "node-2023-11-14T22-13-21.007.log"), "abcd\nxyz\n");
  EXPECT_EQ(Names(dir_).size(), 3u);
}

TEST_F(RotatingWriterTest, KeepsEveryBackupWithoutAgeLimit) {
  auto w = Open(4);
  // Each line fills the 4-byte limit exactly, so every write but the first rotates: 19 backups
  // plus the live file.
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(w->Write("abc\n"));
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(Names(dir_).size(), 20u);
}

TEST_F(RotatingWriterTest, RemovesBackupsOlderThanMaxAge) {
  auto w = Open(4, /*max_age=*/1);
  ASSERT_FALSE(w->Write("old\n"));
  ASSERT_FALSE(w->Write("mid\n"));  // backup "old" stamped at start
  clock_.Advance(std::chrono::hours(20));
  ASSERT_FALSE(w->Write("new\n"));  // backup "mid" stamped at +20h
  w->WaitIdle();
  // "old" is 20 hours old and still within the day: two backups and the live file.
  EXPECT_EQ(Names(dir_).size(), 3u);
  clock_.Advance(std::chrono::hours(5));
  // The cutoff is now start + 1h: "old" at +0h goes, "mid" at +20h stays, and "new" has just been
  // stamped at +25h.
  ASSERT_FALSE(w->Write("now\n"));  // "old" is 25h old now
  w->WaitIdle();
  std::set<std::string> want = {"node.log", "node-2023-11-15T18-13-20.007.log", "node-2023-11-15T23-13-20.007.log"};
  EXPECT_EQ(Names(dir_), want);
}

TEST_F(RotatingWriterTest, CompressesBackups) {
  // Age 0 leaves compression as the sole reason for the clean-up thread to run.
  auto w = Open(4, 0, /*compress=*/true);
  ASSERT_FALSE(w->Write("one\n"));
  ASSERT_FALSE(w->Write("two\n"));
  w->WaitIdle();
  std::set<std::string> want = {"node.log", "node-2023-11-14T22-13-20.007.log.gz"};
  EXPECT_EQ(Names(dir_), want);
  EXPECT_EQ(ReadGz(dir_ / "node-2023-11-14T22-13-20.007.log.gz"), "one\n");
}

// The first name has the right prefix and extension but no valid time; the second has a time far
// past the age limit but another stem. Neither may be removed or compressed.
TEST_F(RotatingWriterTest, IgnoresForeignFilesWhenCleaningUp) {
  { std::ofstream(dir_ / "node-notadate.log") << "x"; }
  { std::ofstream(dir_ / "other-2000-01-01T00-00-00.000.log") << "x"; }
  auto w = Open(4, 1, true);
  ASSERT_FALSE(w->Write("one\n"));
  ASSERT_FALSE(w->Write("two\n"));
  w->WaitIdle();
  EXPECT_TRUE(fs::exists(dir_ / "node-notadate.log"));
  EXPECT_TRUE(fs::exists(dir_ / "other-2000-01-01T00-00-00.000.log"));
}

}  // namespace
}  // namespace logkit
