/*
 * Checks the choice of mount on tables written in the test, then the whole path from a mount table
 * on disk to statvfs figures. The first part needs no files; the second puts its own proc/mounts
 * under a temporary root, though the sizes still come from the host's real "/".
 */
#include "sysInfo/disk/disk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace sysinfo::disk {
namespace {

// A table that does not parse fails the test here and yields no mounts, so the caller goes on
// without reading a missing result.
std::vector<Mount> Table(const std::string& text) {
  auto m = ParseMounts(text);
  EXPECT_TRUE(m.ok());
  return m.ok() ? *m : std::vector<Mount>{};
}

// The "/dat" row guards against matching half a folder name, and the "\\040" row shows that the
// mount point is decoded before it is compared.
TEST(DiskTest, DeepestMountHoldingTheParentFolder) {
  struct Case {
    const char* table;
    const char* path;
    const char* want;  // "" = none
  };
  const Case cases[] = {
      {"/dev/a / ext4 rw 0 0\n/dev/b /data xfs rw 0 0\n", "/data/cache/x", "/data"},
      {"/dev/a / ext4 rw 0 0\n/dev/b /dat xfs rw 0 0\n", "/data/x", "/"},
      // A mount point itself: the file system of its parent folder.
      {"/dev/a / ext4 rw 0 0\n/dev/b /data xfs rw 0 0\n", "/data", "/"},
      {"/dev/a / ext4 rw 0 0\n/dev/b /data xfs rw 0 0\n", "/data/", "/data"},
      // Equally deep: the first listed.
      {"/dev/a / ext4 rw 0 0\n/dev/b /data xfs rw 0 0\n/dev/c /data ext4 rw 0 0\n", "/data/x/y", "/data"},
      {"/dev/a / ext4 rw 0 0\n", "relative/path", ""},
      {"/dev/a /mnt/my\\040disk ext4 rw 0 0\n/dev/b / ext4 rw 0 0\n", "/mnt/my disk/x", "/mnt/my disk"},
  };
  for (const auto& c : cases) {
    auto [mount, found] = FindMountForContainPath(Table(c.table), c.path);
    EXPECT_EQ(found, *c.want != '\0') << c.path;
    if (found) {
      EXPECT_EQ(mount.mountPoint, c.want) << c.path;
    }
  }
  // Both mounts share the path "/data", so only the device tells which of them was chosen.
  auto first = FindMountForContainPath(Table("/dev/b /data xfs rw 0 0\n/dev/c /data ext4 rw 0 0\n"), "/data/x/y");
  EXPECT_EQ(first.first.device, "/dev/b");
}

TEST(DiskTest, UsageFromTheMountTableUnderARoot) {
  testsupport::TempDir root("mounts");
  std::filesystem::create_directories(root / "proc");
  testsupport::WriteText(root / "proc" / "mounts", "rootfs / rootfs rw 0 0\n");
  auto u = FindPartForContainPath("/var/cache/x", root.path().string());
  ASSERT_TRUE(u.ok()) << u.error().ToString();
  EXPECT_EQ(u->path, "/");
  EXPECT_GT(u->total, 0u);
  // A relative path matches no mount point, not even "/", and so reaches the error for an unknown
  // device.
  auto none = FindPartForContainPath("cache/x", root.path().string());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "[path: \"cache/x\"]: 为查询到该文件的挂在设备");
  // One word is fewer than the four fields a line needs, so the parse error comes back instead of
  // a usage.
  testsupport::WriteText(root / "proc" / "mounts", "broken\n");
  EXPECT_FALSE(FindPartForContainPath("/x", root.path().string()).ok());
  EXPECT_TRUE(FindPartForContainPath("/tmp/x").ok());  // this host's own table
}

}  // namespace
}  // namespace sysinfo::disk
