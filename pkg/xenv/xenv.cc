/*
 * Reads environment variables afresh on each call, keeping nothing between calls. The list parser
 * gathers characters into a piece and hands it over at unescaped commas and at the end.
 */
#include "pkg/xenv/xenv.h"

#include <cstdlib>
#include <string_view>

#include "pkg/xstrings/xstrings.h"

namespace xenv {

bool Bool(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::vector<std::string> GetEnvArray(const std::string& name) {
  std::vector<std::string> out;
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return out;
  std::string_view s(v);
  std::string piece;
  auto flush = [&] {
    if (!piece.empty()) out.push_back(xstrings::SplitSpaceN(piece, 1).front());
    piece.clear();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ',') {
      // The backslash is already in the piece, so the comma overwrites it: "a\,b" becomes "a,b".
      // Before other characters it stays.
      if (!piece.empty() && piece.back() == '\\') {
        piece.back() = ',';
      } else {
        flush();
      }
      continue;
    }
    piece += s[i];
  }
  flush();
  return out;
}

}  // namespace xenv
