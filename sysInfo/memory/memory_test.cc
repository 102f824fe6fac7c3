/*
 * Runs Read and Percent on a meminfo file under a temporary root, then on a root without one.
 */
#include "sysInfo/memory/memory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace sysinfo::memory {
namespace {

// In kB, 8388608 - 1048576 - 524288 - (2097152 + 524288) leaves 4194304, half of the total.
// MemAvailable is in the table but takes no part in the figure.
TEST(MemoryTest, UsedShareFromMeminfo) {
  testsupport::TempDir root("meminfo");
  std::filesystem::create_directories(root / "proc");
  testsupport::WriteText(root / "proc" / "meminfo",
                         "MemTotal:       8388608 kB\nMemFree:        1048576 kB\nMemAvailable:   4000000 kB\n"
                         "Buffers:         524288 kB\nCached:         2097152 kB\nSReclaimable:    524288 kB\n");
  auto m = Read(root.path().string());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->total, 8589934592u);
  auto obs = logkit::NewObserver();
  EXPECT_DOUBLE_EQ(Percent(obs.logger, root.path().string()), 50.0);
}

// The root has no proc folder, so opening the file fails.
TEST(MemoryTest, UnreadableGivesZeroAndAnErrorLog) {
  testsupport::TempDir root("meminfo");
  auto obs = logkit::NewObserver();
  EXPECT_EQ(Percent(obs.logger, root.path().string()), 0);
  EXPECT_EQ(obs.logs->FilterMessage("获取虚拟内存信息错误").size(), 1u);
  EXPECT_TRUE(Read().ok());  // this host's own
}

}  // namespace
}  // namespace sysinfo::memory
