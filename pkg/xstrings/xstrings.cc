#include "pkg/xstrings/xstrings.h"

namespace xstrings {

namespace {

// The separators between pieces.
bool IsSep(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
// What trimming removes at the ends: the separators and the vertical tab.
bool IsTrim(char c) { return IsSep(c) || c == '\v'; }

}  // namespace

std::vector<std::string> SplitSpaceN(std::string_view text, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  size_t b = 0, e = text.size();
  while (b < e && IsTrim(text[b])) ++b;
  while (e > b && IsTrim(text[e - 1])) --e;
  std::string_view s = text.substr(b, e - b);
  size_t i = 0;
  while (true) {
    if (n > 0 && static_cast<int>(out.size()) == n - 1) {
      out.emplace_back(s.substr(i));
      return out;
    }
    size_t j = i;
    while (j < s.size() && !IsSep(s[j])) ++j;
    out.emplace_back(s.substr(i, j - i));
    if (j >= s.size()) return out;
    while (j < s.size() && IsSep(s[j])) ++j;
    i = j;
  }
}

}  // namespace xstrings
