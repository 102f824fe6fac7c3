#pragma once
// String helpers shared by the command-line runners and the pipe parsers.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace xstrings {

// Trims white space from both ends, then splits at every run of blanks, tabs,
// line feeds, form feeds and carriage returns into at most `n` pieces (n < 0:
// no limit; the last piece keeps the rest as it stands; n == 0: no pieces).
// A text of white space only gives one empty piece.
std::vector<std::string> SplitSpaceN(std::string_view text, int n);

}  // namespace xstrings
