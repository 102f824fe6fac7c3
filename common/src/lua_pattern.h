#pragma once
// The `contains` operator of rule expressions: string.find(subject, pattern)
// with a Lua 5.4 pattern, decided without Lua's backtracking matcher.
//
// The subject of a rule is request data, so the cost of a match must not be
// the client's to choose: Lua's matcher backtracks (".-.-.-b" against a few
// kilobytes runs for minutes, in one C call outside the instruction budget).
// A pattern is therefore translated once, when the rule is compiled, into an
// equivalent RE2 expression over bytes, and matched in time linear in the
// subject. A find only asks whether a match exists, and every Lua quantifier
// backtracks completely, so the match exists exactly when the regular
// expression matches somewhere.
//
// What translates: `.` (any byte), `%a %c %d %g %l %p %s %u %w %x` and their
// upper-case complements (the C library's character classes, as Lua uses
// them), `%` before any other character (that character), sets `[...]` and
// `[^...]` with ranges and classes, the quantifiers `* + - ?` after a single
// character class, `^` at the start and `$` at the end as anchors, captures
// `(...)` and `()` (positions only: they do not change what matches). A
// pattern with none of Lua's special characters is a plain substring search.
//
// What does not: `%b`, `%f` and back-references `%1`..`%9` (no regular
// expression expresses them), and malformed patterns (a `%` at the end, a
// set without `]`, unbalanced captures, more than 32 captures), which Lua
// would reject with an error. Such a pattern is not ok(): the rule that
// holds it is invalid.
//
// Thread safety: a compiled LuaPattern is immutable; find() may be called
// from any number of threads at once.

#include <memory>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace cdn_common {

// Whether `needle` occurs in `haystack`, in time linear in the haystack
// whatever the needle.
bool containsBytes(std::string_view haystack, std::string_view needle);

class LuaPattern {
 public:
  explicit LuaPattern(std::string_view pattern);
  ~LuaPattern();
  LuaPattern(LuaPattern&&) noexcept;
  LuaPattern& operator=(LuaPattern&&) noexcept;

  bool ok() const { return error_.empty(); }
  // Why the pattern cannot be used ("" when ok).
  const std::string& error() const { return error_; }

  // Whether string.find(subject, pattern) finds a match. False when !ok().
  bool find(std::string_view subject) const;

  // The RE2 text the pattern became ("" for a plain search; tests and logs).
  const std::string& regex() const { return regex_; }
  // Whether `pattern` has none of Lua's special characters: it matches as
  // a plain substring search.
  static bool isPlain(std::string_view pattern);

 private:
  void translate(std::string_view pattern);

  std::string error_;
  bool plain_ = false;    // a substring search for literal_
  bool never_ = false;    // the pattern cannot match any subject
  std::string literal_;   // plain: the pattern; else bytes that every match contains
  std::string regex_;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace cdn_common
