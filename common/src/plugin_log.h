#pragma once
// Logging and fatal-stop seam of the plug-in common library.
//
// The common library runs inside the proxy, where messages go to the proxy's
// debug, note, warning and error logs, and in unit tests, where there is no
// proxy. Each plug-in installs a sink at start-up (TSDebug/TSNote/TSWarning/
// TSError behind it); until then, and in tests, messages go to stderr.
//
// Thread safety: setLogSink/setFatalHook are meant for start-up (before any
// transaction); the sink pointers are atomics, so a late swap is still safe.
// logMessage/logFatal may be called from any thread.

#include <cstdarg>
#include <string_view>

namespace cdn_common {

enum class LogLevel { kDebug, kNote, kWarn, kError };

// Name of a level as the plug-in log prefixes write it ("DEBUG", "NOTE", ...).
const char* logLevelName(LogLevel level);

// `tag` is the base debug tag ("grellin_plugin", "cdn_common"); the plug-in's
// sink appends the source path and line as the house convention wants.
// `func` is the calling function's name, `message` the formatted text without
// any "[func()] [LEVEL] " prefix (the sink adds it).
using LogSink = void (*)(LogLevel level, const char* tag, const char* file, int line, const char* func,
                         std::string_view message);

// A fatal log stops the proxy (TSFatal). The default hook writes to stderr and
// aborts. A test hook may return; logFatal then returns to its caller, which
// must give up what it was doing.
using FatalHook = void (*)(const char* file, int line, const char* func, std::string_view message);

// nullptr restores the stderr default.
void setLogSink(LogSink sink);
void setFatalHook(FatalHook hook);

void logMessage(LogLevel level, const char* tag, const char* file, int line, const char* func,
                std::string_view message);
void logFormat(LogLevel level, const char* tag, const char* file, int line, const char* func, const char* fmt,
               ...) __attribute__((format(printf, 6, 7)));
void logFatal(const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace cdn_common

#define CDN_LOG(level, tag, ...) \
  ::cdn_common::logFormat(::cdn_common::LogLevel::level, tag, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define CDN_FATAL(...) ::cdn_common::logFatal(__FILE__, __LINE__, __func__, __VA_ARGS__)
