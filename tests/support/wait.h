#pragma once
// Polling for a condition in tests that cannot be told when it holds (another
// process, a file, a broker): checks every few milliseconds up to a time-out.
//
// Thread safety: a plain function; `pred` runs on the caller's thread.

#include <chrono>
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

}  // namespace testsupport
