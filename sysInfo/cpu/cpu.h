#pragma once
// cpu: the host's CPU usage, sampled every second and kept as the last value
// in hundredths of a percent (0 to 10000; 0 until the first sample ends).
// A sample measures the non-idle share of all CPUs over one second from the
// kernel's time counters in <root>/proc/stat.
//
// Thread safety: Usage may be read from any task; Tick runs on the cron
// hub's tasks and skips a firing while the previous sample still runs.

#include <atomic>
#include <cstdint>
#include <string>

#include "common/logkit/logkit.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/clock.h"

namespace sysinfo::cpu {

struct Times {
  uint64_t busy = 0;
  uint64_t total = 0;
};

// The summed counters of the "cpu" line; idle and iowait count as idle.
xerrors::Result<Times> ReadTimes(const std::string& root = "/");

class Sampler {
 public:
  Sampler(xsync::Clock& clock, logkit::Logger logger, std::string root = "/")
      : clock_(clock), logger_(std::move(logger)), root_(std::move(root)) {}

  // One per-second firing: samples over one second unless a sample runs. A
  // sample that `cancel` ends early (the hub stops) stores nothing.
  void Tick(const xsync::Waitable* cancel = nullptr);
  // Hundredths of a percent.
  int32_t Usage() const { return usage_.load(); }

 private:
  xsync::Clock& clock_;
  logkit::Logger logger_;
  std::string root_;
  std::atomic<int32_t> usage_{0};
  std::atomic<int> running_{0};
};

// The process's sampler (system clock, process-wide logger); Start registers
// it on the cron hub's per-second list, once; a stop of the hub ends the
// sample in progress.
Sampler& Global();
void Start();

}  // namespace sysinfo::cpu
