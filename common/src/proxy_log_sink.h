#pragma once
// The common library's log sink inside the proxy (plugin_log.h): DEBUG to
// the debug log under "<tag>.<source path>:<line>" with the house prefix
// "[func()] [LEVEL] ", NOTE, WARN and ERROR also to the proxy's note, warning
// and error logs as "[<tag>] " and the text. A plug-in installs it at
// start-up with cdn_common::setLogSink(&cdn_common::proxyLogSink).
//
// Header only: it calls the proxy's TS* functions, which only a module
// loaded by the proxy has.
//
// Thread safety: any thread, as the proxy's log calls.

#include <cstdio>
#include <string_view>

#include <ts/ts.h>

#include "common/src/plugin_log.h"
#include "common/src/tsext/ts_log.h"

namespace cdn_common {

inline void proxyLogSink(LogLevel level, const char* tag, const char* file, int line, const char* func,
                         std::string_view message) {
  const int length = static_cast<int>(message.size());
  if (TSIsDebugTagSet(tag)) {
    char debug_tag[256];
    std::snprintf(debug_tag, sizeof debug_tag, "%s.%s:%d", tag, tsext::sourcePath(file), line);
    TSDebug(debug_tag, "[%s()] [%s] %.*s", func, logLevelName(level), length, message.data());
  }
  switch (level) {
    case LogLevel::kDebug:
      break;
    case LogLevel::kNote:
      TSNote("[%s] %.*s", tag, length, message.data());
      break;
    case LogLevel::kWarn:
      TSWarning("[%s] %.*s", tag, length, message.data());
      break;
    case LogLevel::kError:
      TSError("[%s] %.*s", tag, length, message.data());
      break;
  }
}

}  // namespace cdn_common
