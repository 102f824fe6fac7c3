#pragma once
// The process's standard log: single lines on standard error with the local
// date and time in front ("2006/01/02 15:04:05 "). It carries what is written
// before, beside or without the structured log: start-up and fatal lines,
// supervisor events by default, the broker client's progress.
//
// Thread safety: each line goes out in one write(2), so lines written by
// several threads never interleave.

#include <chrono>
#include <string>
#include <string_view>

namespace stdlog {

// "2006/01/02 15:04:05 " (local time of `t`) + `text`, ending in one newline
// (added when `text` has none).
std::string Line(std::chrono::system_clock::time_point t, std::string_view text);

// Writes Line(t, text) to standard error; a failed write is dropped (there is
// nowhere left to report it).
void WriteAt(std::chrono::system_clock::time_point t, std::string_view text);

// WriteAt the current time.
void Write(std::string_view text);

}  // namespace stdlog
