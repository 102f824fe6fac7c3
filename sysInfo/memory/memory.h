#pragma once
// memory: the host's physical memory, read on demand from the proc file
// system's "meminfo" under a root folder ("/" in production; tests hand in
// a folder of their own).
//
// Thread safety: plain functions.

#include <cstdint>
#include <string>

#include "common/logkit/logkit.h"
#include "pkg/xerrors/error.h"

namespace sysinfo::memory {

struct MemInfo {
  uint64_t total = 0;  // bytes
  uint64_t free = 0;
  uint64_t buffers = 0;
  uint64_t cached = 0;
  uint64_t reclaimable = 0;  // SReclaimable
};

// Reads <root>/proc/meminfo.
xerrors::Result<MemInfo> Read(const std::string& root = "/");

// The used share of physical memory in percent: total - free - buffers -
// (cached + reclaimable slab), over total. 0 (and the error log
// "获取虚拟内存信息错误") when it cannot be read.
double Percent(const logkit::Logger& logger, const std::string& root = "/");

}  // namespace sysinfo::memory
