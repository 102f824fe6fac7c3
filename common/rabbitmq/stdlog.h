#pragma once
// The broker client's own progress log: lines of the process's standard log
// (pkg/stdlog: local date and time in front, "2006/01/02 15:04:05 Info: ..."),
// apart from the agent's structured log. Every line passes url::RedactURLs first.
//
// Thread safety: the functions returned here may be called from any thread;
// each line is written with one write(2), so lines never interleave.

#include <functional>
#include <string>
#include <string_view>

#include "pkg/xsync/clock.h"

namespace rabbitmq {

// Receives one finished line (without time stamp and newline).
using LogFunc = std::function<void(std::string_view line)>;

// Writes lines to standard error, stamped with `clock`'s local wall time.
LogFunc StandardLog(xsync::Clock& clock = xsync::SystemClock());

}  // namespace rabbitmq
