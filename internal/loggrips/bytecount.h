#pragma once
// The gripper's byte-count record: five totals since the agent started (the
// access log's four lengths and the real-flow bytes), appended to a
// size-rotated file once a minute as
//   "<long time> 客户端请求数据长度: N 响应给客户端数据长度: N 回源请求长度: N 回源响应长度: N 计费流量 N"
//
// Thread safety: the totals may be added to and read from any thread; Run
// belongs to one task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/logkit/logkit.h"
#include "common/logkit/rotating_writer.h"
#include "pkg/xsync/context.h"

namespace loggrips {

// The long time text of the byte-count lines: local date, time of day with
// the fraction of the second to the nanosecond (trailing zeros dropped, no
// point when none are left), numeric zone offset, zone abbreviation and the
// process's monotonic reading in seconds:
//   "2026-12-17 08:01:02.5 +0800 CST m=+60.000000001"
std::string LongTimeText(xsync::WallTime wall, std::chrono::nanoseconds monotonic);

class ByteCounts {
 public:
  // Writes to `path` (10 MB per file, rotated files removed after 30 days);
  // the file is opened at the first line.
  ByteCounts(std::string path, logkit::Logger logger);

  std::atomic<int64_t> ClientRequestLength{0};
  std::atomic<int64_t> ResponseClientLength{0};
  std::atomic<int64_t> OriginRequestLength{0};
  std::atomic<int64_t> ResponseOriginLength{0};
  std::atomic<int64_t> RealFlowLength{0};

  // The line of the totals as they stand (without the line end's time part).
  std::string Line(xsync::WallTime wall, std::chrono::nanoseconds monotonic) const;
  // Appends one line every `interval` until `ctx` ends. A failed write is
  // printed on standard error and loses that line only.
  void Run(const xsync::Context& ctx, xsync::Duration interval = std::chrono::seconds(60));

  const std::string& path() const { return path_; }

 private:
  void Append(const xsync::Context& ctx);

  const std::string path_;
  logkit::Logger logger_;
  std::unique_ptr<logkit::RotatingWriter> file_;
};

}  // namespace loggrips
