/*
 * Reads the kernel's meminfo table into byte counts and derives the used share from them. Percent
 * calls Read anew each time, and nothing is kept between calls.
 */
#include "sysInfo/memory/memory.h"

#include <fstream>
#include <map>
#include <sstream>

namespace sysinfo::memory {

xerrors::Result<MemInfo> Read(const std::string& root) {
  const std::string path = root + "/proc/meminfo";
  std::ifstream in(path);
  if (!in) return xerrors::Error::Plain("open " + path + ": cannot be read");
  std::map<std::string, uint64_t> kib;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    uint64_t value = 0;
    if (!(words >> key >> value) || key.empty() || key.back() != ':') continue;
    key.pop_back();
    kib[key] = value;
  }
  // Refusing a zero total here lets Percent divide by it without a check of its own.
  if (!kib.count("MemTotal") || kib["MemTotal"] == 0) return xerrors::Error::Plain(path + ": no MemTotal");
  MemInfo m;
  m.total = kib["MemTotal"] * 1024;
  // A key the table lacks is created as 0 by operator[], so it counts as no memory. The values are
  // in units of 1024 bytes.
  m.free = kib["MemFree"] * 1024;
  m.buffers = kib["Buffers"] * 1024;
  m.cached = kib["Cached"] * 1024;
  m.reclaimable = kib["SReclaimable"] * 1024;
  return m;
}

double Percent(const logkit::Logger& logger, const std::string& root) {
  auto m = Read(root);
  if (!m.ok()) {
    logger.Error("获取虚拟内存信息错误", logkit::Error(m.error()));
    return 0;
  }
  // Subtracting as double keeps parts that add up to more than the total from wrapping around.
  const double used = static_cast<double>(m->total) - static_cast<double>(m->free) -
                      static_cast<double>(m->buffers) - static_cast<double>(m->cached + m->reclaimable);
  return used / static_cast<double>(m->total) * 100;
}

}  // namespace sysinfo::memory
