#pragma once
// Plug-in log lines in the house form, straight to the proxy's logs.
//
// DEBUG goes to the debug log under the tag "<tag>.<source path>:<line>"
// with the prefix "[func()] [DEBUG] "; NOTE, WARN and ERROR go there too
// ("[NOTE]", "[WARN]", "[ERROR]") and to the proxy's note, warning or error
// log as "[<tag>] " and the text. The debug part is formatted only when the
// proxy has the base tag switched on, so a quiet proxy pays one check.
//
// For code that runs inside the proxy only (it calls TS* functions).

#include <cstdio>
#include <cstring>

#include <ts/ts.h>

namespace tsext {

// The source path from the project's root ("plugins/...", "common/...").
inline const char* sourcePath(const char* file) {
  const char* best = file;
  for (const char* root : {"/plugins/", "/common/", "/tests/"}) {
    const char* hit = std::strstr(file, root);
    if (hit != nullptr) {
      best = hit + 1;
      break;
    }
  }
  return best;
}

}  // namespace tsext

#define TSEXT_LOG_DEBUG_PART(tag, level, fmt, ...)                                                     \
  do {                                                                                                 \
    if (TSIsDebugTagSet(tag)) {                                                                        \
      char tsext_dbg_tag_[256];                                                                        \
      std::snprintf(tsext_dbg_tag_, sizeof tsext_dbg_tag_, "%s.%s:%d", tag, ::tsext::sourcePath(__FILE__), \
                    __LINE__);                                                                         \
      TSDebug(tsext_dbg_tag_, "[%s()] [" level "] " fmt, __func__, ##__VA_ARGS__);                      \
    }                                                                                                  \
  } while (0)

#define TSEXT_DEBUG(tag, fmt, ...) TSEXT_LOG_DEBUG_PART(tag, "DEBUG", fmt, ##__VA_ARGS__)
#define TSEXT_NOTE(tag, fmt, ...)                          \
  do {                                                     \
    TSEXT_LOG_DEBUG_PART(tag, "NOTE", fmt, ##__VA_ARGS__); \
    TSNote("[%s] " fmt, tag, ##__VA_ARGS__);               \
  } while (0)
#define TSEXT_WARN(tag, fmt, ...)                          \
  do {                                                     \
    TSEXT_LOG_DEBUG_PART(tag, "WARN", fmt, ##__VA_ARGS__); \
    TSWarning("[%s] " fmt, tag, ##__VA_ARGS__);            \
  } while (0)
#define TSEXT_ERROR(tag, fmt, ...)                          \
  do {                                                      \
    TSEXT_LOG_DEBUG_PART(tag, "ERROR", fmt, ##__VA_ARGS__); \
    TSError("[%s] " fmt, tag, ##__VA_ARGS__);               \
  } while (0)
