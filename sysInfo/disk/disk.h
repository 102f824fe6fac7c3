#pragma once
// disk: the mounted file system that holds a path, and its size. The mount
// table is read from <root>/proc/mounts ("/" in production; tests hand in a
// folder of their own); sizes come from statvfs on the mount point.
//
// Thread safety: plain functions.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pkg/xerrors/error.h"

namespace sysinfo::disk {

// One line of the mount table, read as an fstab line.
struct Mount {
  std::string device;
  std::string mountPoint;
  std::string type;
  std::string options;
  int dump = 0;
  int pass = 0;
};

struct Usage {
  std::string path;  // the mount point
  uint64_t total = 0;
  uint64_t free = 0;
  uint64_t used = 0;
  double usedPercent = 0;
};

// Parses a mount table (fstab syntax; "\040" and the other octal escapes
// decoded). Blank and "#" lines are skipped; a line with fewer than four
// fields is an error.
xerrors::Result<std::vector<Mount>> ParseMounts(const std::string& text);

// The deepest mount whose mount point holds the parent folder of `path`
// (the first of equally deep ones), and whether one was found.
std::pair<Mount, bool> FindMountForContainPath(const std::vector<Mount>& mounts, const std::string& path);

// The usage of the file system that holds the parent folder of `path`.
// Fails with "[path: \"<path>\"]: 为查询到该文件的挂在设备" when no mount holds
// it; a mount table that cannot be read or parsed fails with that error.
xerrors::Result<Usage> FindPartForContainPath(const std::string& path, const std::string& root = "/");

}  // namespace sysinfo::disk
