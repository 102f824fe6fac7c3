#pragma once
// String helpers shared by the command-line runners, the pipe parsers, the
// readers of stored integer texts, the writers of log entries and the
// readers of HTTP header names.
//
// Thread safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xstrings {

// Trims white space from both ends, then splits at every run of blanks, tabs,
// line feeds, form feeds and carriage returns into at most `n` pieces (n < 0:
// no limit; the last piece keeps the rest as it stands; n == 0: no pieces).
// A text of white space only gives one empty piece.
std::vector<std::string> SplitSpaceN(std::string_view text, int n);

// An integer literal read with its base taken from the prefix: "0b", "0o",
// "0x" (any case), a leading "0" alone for octal, none for decimal. "_" may
// only stand between digits (a prefix counts as a digit). A magnitude too
// large for 64 bits saturates at UINT64_MAX.
struct IntLiteral {
  bool negative = false;
  uint64_t magnitude = 0;
};
enum class Sign { kRefused, kAccepted };
// Nothing when the text is empty, holds a character that is not a digit of
// its base, misplaces "_", or carries a sign that `sign` refuses.
std::optional<IntLiteral> ParseIntLiteral(std::string_view text, Sign sign);

// `text` cut to at most `max` bytes at a UTF-8 character boundary, followed
// by a marker saying how long it was; shorter texts come back unchanged. For
// values from outside that go into a log entry.
std::string CutForLog(std::string_view text, size_t max);

// Whether `a` and `b` are equal with ASCII letters compared without their
// case (header names, media types); other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace xstrings
