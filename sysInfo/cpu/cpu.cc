/*
 * Turns two readings of the kernel's time counters into a usage figure that other tasks read from
 * one atomic. Start hooks the global sampler's Tick into the cron hub; Tick calls ReadTimes,
 * sleeps a second on the clock, calls it again and stores the busy share of the growth.
 */
#include "sysInfo/cpu/cpu.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "infrastructure/cron/cron.h"

namespace sysinfo::cpu {

xerrors::Result<Times> ReadTimes(const std::string& root) {
  const std::string path = root + "/proc/stat";
  std::ifstream in(path);
  std::string line;
  // The blank in "cpu " keeps a per-CPU line such as "cpu0" from matching.
  if (!in || !std::getline(in, line) || line.rfind("cpu ", 0) != 0)
    return xerrors::Error::Plain(path + ": no cpu line");
  std::istringstream words(line.substr(4));
  Times t;
  uint64_t value = 0;
  // Stops after eight fields because the kernel already counts the guest times that follow within
  // user and nice. "100 0 100 700 100" gives total 1000 and busy 200.
  for (int i = 0; words >> value && i < 8; ++i) {  // user nice system idle iowait irq softirq steal
    t.total += value;
    if (i != 3 && i != 4) t.busy += value;
  }
  if (t.total == 0) return xerrors::Error::Plain(path + ": empty cpu line");
  return t;
}

void Sampler::Tick(const xsync::Waitable* cancel) {
  int idle = 0;
  // Claims the flag in one step, so two firings cannot both sample; each way out below must set it
  // back to 0, or no later sample would start.
  if (!running_.compare_exchange_strong(idle, 1)) return;
  double percent = 0;
  auto before = ReadTimes(root_);
  xerrors::Error err = before.error();
  if (!err) {
    if (!clock_.SleepFor(std::chrono::seconds(1), cancel)) {
      running_.store(0);
      return;
    }
    auto after = ReadTimes(root_);
    err = after.error();
    if (!err && after->total > before->total) {
      percent = static_cast<double>(after->busy - before->busy) / static_cast<double>(after->total - before->total) *
                100;
    }
  }
  if (err) logger_.Error("获取cpu 使用率失败", logkit::Error(err));
  // 75 percent is stored as 7500. A failed read or counters that did not grow leave 0 here, which
  // replaces the last figure.
  usage_.store(static_cast<int32_t>(percent * 100));
  running_.store(0);
}

Sampler& Global() {
  static Sampler sampler(xsync::SystemClock(), logkit::L());
  return sampler;
}

void Start() {
  static std::once_flag once;
  std::call_once(once, [] {
    cron::RegisterForSecond([] {
      const auto stopping = cron::GlobalCron().Stopping();
      Global().Tick(stopping.get());
    });
  });
}

}  // namespace sysinfo::cpu
