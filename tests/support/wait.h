#pragma once
// Polling for a condition in tests that cannot be told when it holds (another
// process, a file, a broker): checks every few milliseconds up to a time-out.
//
// Thread safety: a plain function; `pred` runs on the caller's thread.

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace testsupport {

// Waits until `pred` holds, for up to `timeout_ms`, checking every
// `interval_ms` (a costly check - a request, a whole log - wants a longer
// one); returns its last value.
template <typename Pred>
bool WaitFor(Pred pred, int timeout_ms = 20000, int interval_ms = 5) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  return true;
}

// The CPU time (user and system, in clock ticks) that process `pid` has
// used so far; -1 when it is gone.
inline long long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  // After the name: state, then fields 4 to 13, then utime and stime.
  std::istringstream fields(stat.substr(name_end + 1));
  std::string skip;
  for (int i = 3; i <= 13; ++i) fields >> skip;
  long long utime = 0, stime = 0;
  if (!(fields >> utime >> stime)) return -1;
  return utime + stime;
}

// For waits on work whose length follows the machine's load (a sanitized
// process unpacking a large body takes seconds on a quiet machine and a
// minute on a loaded one): tells whether process `pid` is still at it, that
// is, it has used CPU within the last `stall_ms`, and `ceiling_ms` has not
// passed since the watch began.
class WorkWatch {
 public:
  WorkWatch(pid_t pid, int stall_ms, int ceiling_ms)
      : pid_(pid),
        stall_(stall_ms),
        ceiling_(Clock::now() + std::chrono::milliseconds(ceiling_ms)),
        ticks_(CpuTicks(pid)),
        rose_(Clock::now()) {}

  bool Working() {
    const auto now = Clock::now();
    const long long ticks = CpuTicks(pid_);
    if (ticks < 0 || now >= ceiling_) return false;
    if (ticks > ticks_) {
      ticks_ = ticks;
      rose_ = now;
    }
    return now - rose_ < stall_;
  }

 private:
  using Clock = std::chrono::steady_clock;
  pid_t pid_;
  std::chrono::milliseconds stall_;
  Clock::time_point ceiling_;
  long long ticks_;
  Clock::time_point rose_;
};

}  // namespace testsupport
