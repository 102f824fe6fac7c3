#pragma once
// What a message consumer under test received and the log lines its client
// wrote, filled from the client's tasks; tests wait on them with a time-out.
//
// Thread safety: every method may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class Journal {
 public:
  void Add(const std::string& body) {
    std::lock_guard l(mu_);
    bodies_.push_back(body);
    cv_.notify_all();
  }
  void Line(std::string_view line) {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }
  // Until at least `n` bodies arrived.
  bool AwaitBodies(size_t n, int seconds = 30) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return bodies_.size() >= n; });
  }
  // Until at least `times` lines contain `part`.
  bool AwaitLine(const std::string& part, size_t times = 1, int seconds = 30) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(seconds), [&] { return CountLocked(part) >= times; });
  }
  // Lines that contain `part`.
  size_t Count(const std::string& part) {
    std::lock_guard l(mu_);
    return CountLocked(part);
  }
  std::vector<std::string> Bodies() {
    std::lock_guard l(mu_);
    return bodies_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  size_t CountLocked(const std::string& part) const {
    size_t n = 0;
    for (const auto& x : lines_)
      if (x.find(part) != std::string::npos) ++n;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
