/*
 * Builds a stamped line in memory first, then hands it whole to one WriteAll call on standard
 * error.
 */
#include "pkg/stdlog/stdlog.h"

#include <unistd.h>

#include <ctime>

#include "pkg/xfs/xfs.h"

namespace stdlog {

std::string Line(std::chrono::system_clock::time_point t, std::string_view text) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Fills the caller's own tm, so threads share no static buffer.
  localtime_r(&secs, &tm);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line.append(text);
  // The stamp precedes even an empty text, so back() has a character to read.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void WriteAt(std::chrono::system_clock::time_point t, std::string_view text) {
  (void)xfs::WriteAll(STDERR_FILENO, Line(t, text));
}

void Write(std::string_view text) { WriteAt(std::chrono::system_clock::now(), text); }

}  // namespace stdlog
