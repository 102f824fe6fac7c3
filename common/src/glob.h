#pragma once
// Host-pattern glob matcher shared by every plug-in: host lookup, referer
// lists, page rules, traffic-statistics host lists and cache purge patterns.
//
// Matches `pattern` against the whole of `subject` with "*" (any run of bytes),
// "?" (one byte), "[...]" classes ("^" negates, "a-z" ranges, "\" escapes a
// member) and "\" escapes; `nocase` non-zero folds ASCII letters. An empty
// subject matches only an empty pattern (a lone "*" does not match it).
// Returns 1 on a match, else 0.
//
// Iterative: remembers only the last star, so time is O(pattern * subject)
// whatever the input. Allocates nothing, keeps no state, any thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cdn_common {

int globStyleStringMatch(const char* pattern, int32_t patternLength, const char* subject, int32_t subjectLength,
                         int32_t nocase);

// How many leading bytes of `pattern` are plain bytes (before its first "*",
// "?", "[" or "\"). A subject can match `pattern` only if it starts with
// them (folded alike when matching with `nocase`), so a caller that matches
// one pattern against many subjects can reject most without the matcher.
std::size_t globLiteralPrefixLength(std::string_view pattern);

// Convenience form for callers holding strings.
inline bool globMatch(std::string_view pattern, std::string_view subject, bool nocase) {
  return globStyleStringMatch(pattern.data(), static_cast<int32_t>(pattern.size()), subject.data(),
                              static_cast<int32_t>(subject.size()), nocase ? 1 : 0) != 0;
}

}  // namespace cdn_common
