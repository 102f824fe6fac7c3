#pragma once
// The agent's end of the real-flow pipe for the proxy tests: creates the
// pipe if needed and opens it for reading before the proxy starts (a
// plug-in's start-up waits for a reader), collects the lines the plug-ins
// write, and adds them up per host through the agent's own parser.
//
// Header only; a test that uses it links loggrips_parse.
//
// Thread safety: one RealFlowReader is used by one thread.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "internal/loggrips/parse.h"

namespace proxytest {

class RealFlowReader {
 public:
  RealFlowReader() = default;
  ~RealFlowReader() {
    if (fd_ >= 0) close(fd_);
  }
  RealFlowReader(const RealFlowReader&) = delete;
  RealFlowReader& operator=(const RealFlowReader&) = delete;

  // "" when the pipe at `path` is open for reading.
  std::string open(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (mkfifo(path.c_str(), 0644) != 0 && errno != EEXIST) return "mkfifo: " + std::string(std::strerror(errno));
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd_ < 0 ? "open: " + std::string(std::strerror(errno)) : "";
  }
  // Reads until `done` holds over the lines so far, the writer has closed
  // the pipe, or the time-out passes. Returns the complete lines.
  const std::vector<std::string>& readUntil(const std::function<bool(const std::vector<std::string>&)>& done,
                                            std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(lines_) && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n == 0) {
        closed_ = true;
        break;  // the proxy has closed its end
      }
      if (n < 0) continue;
      partial_.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = partial_.find('\n')) != std::string::npos;) {
        lines_.push_back(partial_.substr(0, end));
        partial_.erase(0, end + 1);
      }
    }
    return lines_;
  }
  // The writer closed its end (seen by readUntil).
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string partial_;
  std::vector<std::string> lines_;
};

// One real-flow line through the agent's own parser.
inline xerrors::Result<nodelog::v1::siteRealFlowInfo> parsedRealFlow(const std::string& line) {
  return loggrips::parseRealFlow(line);
}

// Bytes per host over the lines the agent's parser accepts.
inline std::map<std::string, int64_t> realFlowTotals(const std::vector<std::string>& lines) {
  std::map<std::string, int64_t> sum;
  for (const std::string& line : lines) {
    auto record = parsedRealFlow(line);
    if (record.ok()) sum[record->rawsite()] += record->uploadbytes();
  }
  return sum;
}

}  // namespace proxytest
