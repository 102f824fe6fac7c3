/*
 * Formats log messages and hands them to a replaceable sink, and fatal ones to a replaceable hook.
 * logFormat expands its arguments through vformat and goes on to logMessage, which calls the
 * current sink; logFatal uses the same formatter but calls the hook directly, bypassing the sink.
 * Both targets are atomic pointers that start at the stderr defaults and are never null, so
 * callers need no check.
 */
#include "common/src/plugin_log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace cdn_common {
namespace {

void stderrSink(LogLevel level, const char* tag, const char* file, int line, const char* func,
                std::string_view message) {
  // A string_view need not end in a NUL, so the length is passed as the precision.
  std::fprintf(stderr, "%s.%s:%d [%s()] [%s] %.*s\n", tag, file, line, func, logLevelName(level),
               static_cast<int>(message.size()), message.data());
}

void stderrFatal(const char* file, int line, const char* func, std::string_view message) {
  std::fprintf(stderr, "%s:%d [%s()] [FATAL] %.*s\n", file, line, func, static_cast<int>(message.size()),
               message.data());
  std::abort();
}

std::atomic<LogSink> g_sink{&stderrSink};
std::atomic<FatalHook> g_fatal{&stderrFatal};

std::string vformat(const char* fmt, va_list args) {
  char buf[512];
  va_list copy;
  // The first vsnprintf uses up its list, and a long message needs `args` again for the second
  // pass.
  va_copy(copy, args);
  int n = std::vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string(fmt);
  // `n` leaves out the closing NUL: 511 characters still fit in `buf`, while 512 take the second
  // pass with 513 bytes, trimmed back to 512.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

const char* logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kNote:
      return "NOTE";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "UNKNOWN";
}

void setLogSink(LogSink sink) { g_sink.store(sink != nullptr ? sink : &stderrSink); }
void setFatalHook(FatalHook hook) { g_fatal.store(hook != nullptr ? hook : &stderrFatal); }

void logMessage(LogLevel level, const char* tag, const char* file, int line, const char* func,
                std::string_view message) {
  g_sink.load()(level, tag, file, line, func, message);
}

void logFormat(LogLevel level, const char* tag, const char* file, int line, const char* func, const char* fmt,
               ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  logMessage(level, tag, file, line, func, text);
}

void logFatal(const char* file, int line, const char* func, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string text = vformat(fmt, args);
  va_end(args);
  g_fatal.load()(file, line, func, text);
}

}  // namespace cdn_common
