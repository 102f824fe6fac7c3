#pragma once
// The broker client's own progress log: single lines on standard error with
// the local date and time in front ("2006/01/02 15:04:05 Info: ..."), apart
// from the agent's structured log. Every line passes RedactURLs first.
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

// "2006/01/02 15:04:05 " + line + "\n" in local time.
std::string FormatLogLine(xsync::WallTime t, std::string_view line);

// A duration as the log texts show it: "0s", "300ms", "1.5s", "2m30s".
std::string FormatDuration(xsync::Duration d);

}  // namespace rabbitmq
