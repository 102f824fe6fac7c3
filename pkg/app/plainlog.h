#pragma once
// The plain diagnostic log of the agent: the few lines written before the
// structured logger exists (and a few after), one line each on standard
// error, prefixed with the local date and time ("2006/01/02 15:04:05 ").
//
// Thread safety: lines from several threads never interleave (one write each).

#include <string_view>

namespace app {

void PlainLog(std::string_view line);
// Writes the line and ends the process with exit status 1.
[[noreturn]] void PlainFatal(std::string_view line);

}  // namespace app
