#pragma once
// tavrel_plugin's log lines: DEBUG to the proxy's debug log only, NOTE, WARN
// and ERROR also to its diagnostics log as "[tavrel_plugin] <text>" (see
// common/src/tsext/ts_log.h for the exact form). FATAL stops the proxy.
// For code that runs inside the proxy only.

#include "common/src/tsext/ts_log.h"

namespace tavrel {
inline constexpr char kTavrelTag[] = "tavrel_plugin";
}

#define TAVREL_DEBUG(fmt, ...) TSEXT_DEBUG(::tavrel::kTavrelTag, fmt, ##__VA_ARGS__)
#define TAVREL_NOTE(fmt, ...) TSEXT_NOTE(::tavrel::kTavrelTag, fmt, ##__VA_ARGS__)
#define TAVREL_WARN(fmt, ...) TSEXT_WARN(::tavrel::kTavrelTag, fmt, ##__VA_ARGS__)
#define TAVREL_ERROR(fmt, ...) TSEXT_ERROR(::tavrel::kTavrelTag, fmt, ##__VA_ARGS__)
#define TAVREL_FATAL(fmt, ...) TSFatal(fmt, ::tavrel::kTavrelTag, ##__VA_ARGS__)
