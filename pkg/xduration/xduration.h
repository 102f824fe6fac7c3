#pragma once
// Duration texts with days, as written into generated cache rules.
//
// Thread safety: pure functions.

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/xerrors/error.h"

namespace xduration {

// The standard duration text: hours, minutes and seconds with unit letters,
// the largest non-zero unit first (2m5s, 1.5s, 49h30m0s; below one second
// 1.5ms, 10µs, 10ns; zero is 0s).
std::string StdString(std::chrono::nanoseconds d);

// StdString, with whole days split off the hours: "%dd" for the days and
// "%dh" for the remaining hours, each left out when zero (49h30m0s gives
// 2d1h30m0s, 48h gives 2d0m0s, 90m gives 1h30m0s).
std::string ToString(std::chrono::nanoseconds d);

// Reads a standard duration text: an optional sign and a sequence of decimal
// numbers, each with an optional fraction and a unit ("ns", "us", "µs", "ms",
// "s", "m", "h"), such as "1s", "1m30s", "1.5h" or "-2m"; "0" alone is zero.
xerrors::Result<std::chrono::nanoseconds> Parse(std::string_view text);

}  // namespace xduration
