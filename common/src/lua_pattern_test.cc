#include "common/src/lua_pattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

namespace cdn_common {
namespace {

// string.find(subject, pattern) of a plain Lua 5.4 state: 1 found, 0 not
// found, -1 a Lua error.
class LuaFind {
 public:
  LuaFind() : L_(luaL_newstate()) { luaL_openlibs(L_); }
  ~LuaFind() { lua_close(L_); }
  LuaFind(const LuaFind&) = delete;
  LuaFind& operator=(const LuaFind&) = delete;

  int operator()(std::string_view subject, std::string_view pattern) {
    lua_getglobal(L_, "string");
    lua_getfield(L_, -1, "find");
    lua_remove(L_, -2);
    lua_pushlstring(L_, subject.data(), subject.size());
    lua_pushlstring(L_, pattern.data(), pattern.size());
    const int rc = lua_pcall(L_, 2, 1, 0);
    const int out = rc != LUA_OK ? -1 : (lua_toboolean(L_, -1) ? 1 : 0);
    lua_settop(L_, 0);
    return out;
  }

 private:
  lua_State* L_;
};

TEST(LuaPatternTest, FindsWhatStringFindFinds) {
  struct {
    const char* pattern;
    const char* subject;
    bool want;
  } cases[] = {
      {"bot", "Googlebot/2.1", true},               // plain substring
      {"", "", true},                               // the empty pattern is found everywhere
      {"^Mozilla", "Mozilla/5.0", true},            // anchored
      {"^Mozilla", "x Mozilla", false},
      {"%.env$", "/app/.env", true},                // escaped dot, end anchor
      {"%.env$", "/app/.env.bak", false},
      {"union%s+select", "id=1 union   select", true},
      {"union%s+select", "id=1 unionselect", false},
      {"t.stb.t", "testbot", true},                 // '.' is any byte
      {"a-b", "xaaab", true},                       // lazy star
      {"[%d]+x", "ab12x", true},
      {"[^%a]", "abc", false},
      {"[a-c]+$", "xxcab", true},
      {"[]]", "a]", true},                          // ']' first in a set is a member
      {"[^]]", "]]", false},
      {"[a-]", "-", true},                          // '-' last in a set is a member
      {"a$b", "a$b", true},                         // '$' not at the end is a byte
      {"x^", "x^", true},                           // '^' not at the start is a byte
      {"(a)*", "a*", true},                         // no quantifier after a capture: '*' is a byte
      {"(a)*", "aa", false},
      {"()b", "ab", true},
      {"%w+@%w+%.com", "mail me@host.com", true},
      {"%A", "abc", false},
      {"%y", "y", true},                            // no such class: the letter itself
      {"%z", "z", false},                           // the zero byte
      {".", "", false},
      {"^$", "", true},
      {"\xff+", "a\xff\xff", true},                 // bytes, not UTF-8
  };
  LuaFind lua;
  for (const auto& c : cases) {
    LuaPattern p(c.pattern);
    ASSERT_TRUE(p.ok()) << c.pattern << ": " << p.error();
    EXPECT_EQ(p.find(c.subject), c.want) << c.pattern << " in " << c.subject << " (" << p.regex() << ")";
    EXPECT_EQ(lua(c.subject, c.pattern), c.want ? 1 : 0) << c.pattern << " in " << c.subject;
  }
}

TEST(LuaPatternTest, WhatNoRegularExpressionExpressesOrLuaRejectsIsNotOk) {
  const char* patterns[] = {
      "%b()", "%f[%w]", "(a)%1", "%0", "abc%", "[abc", "[%]", ".)", "(a", "((a)",
      "()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()()",  // 33 captures
  };
  for (const char* pattern : patterns) {
    LuaPattern p(pattern);
    EXPECT_FALSE(p.ok()) << pattern;
    EXPECT_FALSE(p.error().empty()) << pattern;
    EXPECT_FALSE(p.find("anything (a) abc")) << pattern;
  }
}

// Random patterns over a small alphabet against random subjects: wherever the
// translation accepts a pattern, it finds exactly what Lua finds.
TEST(LuaPatternTest, AgreesWithLuaOnRandomPatterns) {
  const std::vector<std::string> items = {
      "a", "b", "c", ".", "%a", "%d", "%s", "%S", "%w", "%p", "%%", "%.", "[ab]", "[^a]", "[a-c]",
      "[%d_]", "[^%s]", "(", ")", "()", "^", "$", "-", "*", "+", "?", "1", " ", "[]]", "\xe4", "%z",
      "%Z", "%g", "%x", "%l", "%u", "%c", "%G", "[%a-]", "[^]"};
  const std::string bytes = std::string("abcABC1_ .-%*\t\xe4]") + '\0';
  std::mt19937 rng(20261217);
  LuaFind lua;
  int compared = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string pattern;
    const int len = 1 + static_cast<int>(rng() % 7);
    for (int i = 0; i < len; ++i) pattern += items[rng() % items.size()];
    LuaPattern p(pattern);
    if (!p.ok()) continue;
    for (int s = 0; s < 6; ++s) {
      std::string subject;
      const int slen = static_cast<int>(rng() % 12);
      for (int i = 0; i < slen; ++i) subject += bytes[rng() % bytes.size()];
      const int want = lua(subject, pattern);
      ASSERT_NE(want, -1) << "Lua rejects an accepted pattern: " << pattern;
      ASSERT_EQ(p.find(subject) ? 1 : 0, want) << "pattern '" << pattern << "' (" << p.regex() << ") in '"
                                               << subject << "'";
      ++compared;
    }
  }
  EXPECT_GT(compared, 10000);
}

// The subjects of the review: each used to hold a proxy thread for seconds
// to minutes. They must now be cheap; the benchmark shows the time, this
// only checks the answers.
TEST(LuaPatternTest, BacktrackingPatternsOnLongSubjects) {
  const std::string as(64 * 1024, 'a');
  EXPECT_FALSE(LuaPattern("bot.*crawl").find(std::string(64 * 1024, 'b')));
  EXPECT_FALSE(LuaPattern(".*a.*b").find(as));
  EXPECT_FALSE(LuaPattern(".-.-.-b").find(as));
  EXPECT_TRUE(LuaPattern(".-.-.-b").find(as + "b"));
  EXPECT_FALSE(LuaPattern(std::string(300, 'a') + "b").find(as));  // long plain needle
}

// containsBytes against the standard search, over haystacks about the
// sizes where it changes method (16 starts, chunk ends) and needles whose
// bytes recur, so that first and last bytes often stand without the rest.
TEST(ContainsBytesTest, FindsWhatTheStandardSearchFinds) {
  std::mt19937 rng(4099);
  const std::string alphabet("aab\0", 4);
  auto text = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += alphabet[rng() % 4];
    return out;
  };
  int found = 0;
  for (size_t needle_size = 0; needle_size <= 10; ++needle_size) {
    for (size_t size = 0; size <= 70; ++size) {
      for (int round = 0; round < 20; ++round) {
        const std::string haystack = text(size);
        // Half the needles are taken from the haystack, so that most sizes find some.
        std::string needle = text(needle_size);
        if (round % 2 == 0 && size >= needle_size) {
          needle = haystack.substr(rng() % (size - needle_size + 1), needle_size);
        }
        const bool want = std::string_view(haystack).find(needle) != std::string_view::npos;
        ASSERT_EQ(containsBytes(haystack, needle), want) << "needle " << needle.size() << " in " << size;
        found += want ? 1 : 0;
      }
    }
  }
  EXPECT_GT(found, 5000);
}

}  // namespace
}  // namespace cdn_common
