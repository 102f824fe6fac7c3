#pragma once
// The log file writer: appends lines to one file and, when the next line
// would take the file past its size limit, renames it to a backup named
// "<name>-<UTC time 2006-01-02T15-04-05.000><ext>" and starts a new file.
// Backups are kept without a limit on their number; older than `max_age_days`
// they are removed, and with `compress` they are gzipped (to "<backup>.gz").
// Removal and compression run on a background thread so a rotation never
// holds up logging for long.
//
// Thread safety: Write and Sync may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pkg/xerrors/error.h"
#include "pkg/xsync/clock.h"

namespace logkit {

struct RotatingWriterOptions {
  std::string path;
  int64_t max_bytes = 100LL * 1024 * 1024;
  int max_age_days = 0;  // 0: keep forever
  bool compress = false;
  xsync::Clock* clock = nullptr;  // null: system clock
};

class RotatingWriter {
 public:
  // Opens (appending to) or creates the file and its folder.
  static xerrors::Result<std::unique_ptr<RotatingWriter>> Open(RotatingWriterOptions options);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Writes `data` in one piece; rotates first when it would not fit. A piece
  // larger than the limit goes alone into a fresh file rather than being lost.
  xerrors::Error Write(std::string_view data);
  xerrors::Error Sync();
  // Waits until pending clean-up work (removal, compression) is done.
  void WaitIdle();

  // The backup name for a rotation at `t` (exposed for tests).
  static std::string BackupName(const std::string& path, xsync::WallTime t);

 private:
  explicit RotatingWriter(RotatingWriterOptions options);
  xerrors::Error OpenLocked(bool append);
  xerrors::Error RotateLocked();
  void Mill();
  void MillOnce();

  const RotatingWriterOptions opts_;
  xsync::Clock& clock_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ = false;
  bool mill_busy_ = false;
  bool mill_stop_ = false;
  std::thread mill_;
};

}  // namespace logkit
