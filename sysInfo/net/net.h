#pragma once
// net: upload and download speeds of the host's physical network interfaces
// (bytes per second), from the byte counters of <root>/proc/net/dev sampled
// every second; the interfaces listed under
// <root>/sys/devices/virtual/net when the sampler is made are left out.
//
// Each speed is the growth over the second that ended one firing before the
// latest; a value may be negative after an interface vanished.
//
// Thread safety: the speeds may be read from any task; Tick runs on the cron
// hub's tasks.

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "common/logkit/logkit.h"
#include "pkg/xerrors/error.h"

namespace sysinfo::net {

class Sampler {
 public:
  explicit Sampler(logkit::Logger logger, std::string root = "/");

  // Bytes sent and received by the physical interfaces; (0, 0) and the
  // error log "获取网卡数据错误" when the counters cannot be read.
  std::pair<int64_t, int64_t> Count() const;
  // One per-second firing.
  void Tick();

  int64_t UploadSpeed() const { return upload_.load(); }
  int64_t DownloadSpeed() const { return download_.load(); }

 private:
  logkit::Logger logger_;
  std::string root_;
  std::set<std::string> virtual_;
  std::atomic<int64_t> sent_{0}, received_{0}, prevSent_{0}, prevReceived_{0}, upload_{0}, download_{0};
};

// The process's sampler; Start registers it on the cron hub's per-second
// list, once.
Sampler& Global();
void Start();

}  // namespace sysinfo::net
