#include "common/rabbitmq/stdlog.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "common/rabbitmq/url.h"

namespace rabbitmq {
namespace {

// Digits of `v` / 10^`scale` with trailing zeros of the fraction dropped.
std::string Fixed(int64_t v, int scale) {
  int64_t unit = 1;
  for (int i = 0; i < scale; ++i) unit *= 10;
  std::string out = std::to_string(v / unit);
  int64_t frac = v % unit;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, static_cast<size_t>(scale) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

void WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string FormatLogLine(xsync::WallTime t, std::string_view line) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(stamp);
  out.append(line);
  out.push_back('\n');
  return out;
}

std::string FormatDuration(xsync::Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  if (ns < 0) {
    sign = "-";
    ns = -ns;
  }
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + Fixed(ns, 3) + "µs";
  if (ns < 1000000000) return sign + Fixed(ns, 6) + "ms";
  int64_t hours = ns / 3600000000000LL;
  ns %= 3600000000000LL;
  int64_t minutes = ns / 60000000000LL;
  ns %= 60000000000LL;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += Fixed(ns, 9) + "s";
  return out;
}

LogFunc StandardLog(xsync::Clock& clock) {
  return [&clock](std::string_view line) {
    WriteAll(STDERR_FILENO, FormatLogLine(clock.WallNow(), RedactURLs(line)));
  };
}

}  // namespace rabbitmq
