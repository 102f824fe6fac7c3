#include "common/src/glob.h"

namespace cdn_common {
namespace {

inline int foldAscii(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Matches the single-byte token at pattern[p] (anything but a star) against
// `c`. Sets *next to the position after the token. Token boundaries do not
// depend on the subject, which is what lets the caller backtrack to the last
// star alone.
bool matchToken(const char* pattern, int32_t len, int32_t p, char c, bool nocase, int32_t* next) {
  switch (pattern[p]) {
    case '?':
      *next = p + 1;
      return true;
    case '[': {
      int32_t q = p + 1;
      const bool negate = q < len && pattern[q] == '^';
      if (negate) ++q;
      bool match = false;
      for (;;) {
        if (q >= len) {
          // Unterminated class: it ends with the pattern.
          q = len - 1;
          break;
        }
        if (pattern[q] == '\\' && len - q >= 2) {
          ++q;
          if (pattern[q] == c) match = true;  // escaped members compare exactly, also with nocase
        } else if (pattern[q] == ']') {
          break;
        } else if (len - q >= 3 && pattern[q + 1] == '-') {
          // Bytes compare as signed 8-bit values.
          int start = static_cast<signed char>(pattern[q]);
          int end = static_cast<signed char>(pattern[q + 2]);
          int subject = static_cast<signed char>(c);
          if (start > end) {
            int t = start;
            start = end;
            end = t;
          }
          if (nocase) {
            start = foldAscii(start);
            end = foldAscii(end);
            subject = foldAscii(subject);
          }
          q += 2;
          if (subject >= start && subject <= end) match = true;
        } else if (nocase ? foldAscii(static_cast<unsigned char>(pattern[q])) ==
                                foldAscii(static_cast<unsigned char>(c))
                          : pattern[q] == c) {
          match = true;
        }
        ++q;
      }
      *next = q + 1;
      return negate ? !match : match;
    }
    case '\\':
      if (len - p >= 2) ++p;
      [[fallthrough]];
    default:
      *next = p + 1;
      return nocase ? foldAscii(static_cast<unsigned char>(pattern[p])) == foldAscii(static_cast<unsigned char>(c))
                    : pattern[p] == c;
  }
}

}  // namespace

int globStyleStringMatch(const char* pattern, int32_t patternLength, const char* subject, int32_t subjectLength,
                         int32_t nocase) {
  if (patternLength < 0) patternLength = 0;
  if (subjectLength < 0) subjectLength = 0;
  if (patternLength == 0 || subjectLength == 0) return patternLength == 0 && subjectLength == 0 ? 1 : 0;

  const bool fold = nocase != 0;
  int32_t p = 0;
  int32_t s = 0;
  int32_t star_p = -1;  // pattern position after the last star seen
  int32_t star_s = 0;   // subject position the rest after that star was last tried from
  while (s < subjectLength) {
    if (p < patternLength && pattern[p] == '*') {
      while (p < patternLength && pattern[p] == '*') ++p;
      if (p == patternLength) return 1;  // a trailing star takes whatever is left
      star_p = p;
      star_s = s;
      continue;
    }
    int32_t next = 0;
    if (p < patternLength && matchToken(pattern, patternLength, p, subject[s], fold, &next)) {
      p = next;
      ++s;
      continue;
    }
    if (star_p < 0) return 0;
    // Let the last star take one more byte and retry the rest after it. The
    // rest is never tried against an empty remainder: the loop ends first.
    s = ++star_s;
    p = star_p;
  }
  while (p < patternLength && pattern[p] == '*') ++p;
  return p == patternLength ? 1 : 0;
}

std::size_t globLiteralPrefixLength(std::string_view pattern) {
  const std::size_t special = pattern.find_first_of("*?[\\");
  return special == std::string_view::npos ? pattern.size() : special;
}

}  // namespace cdn_common
