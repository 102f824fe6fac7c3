/*
 * Runs rule texts through Matcher::evaluate into a real Lua state, and drives LuaState directly
 * for loading. evaluate() answers false both for a false value and for a failure, so the fixture
 * counts error log records to tell the two apart. Several tests end with a simple expression to
 * show that a failed one leaves the state usable.
 */
#include "common/src/lua_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <lua.h>
}

#include "common/src/matcher.h"
#include "common/src/plugin_log.h"

namespace cdn_common {
namespace {

std::atomic<int> g_errors{0};
void countErrors(LogLevel level, const char*, const char*, int, const char*, std::string_view) {
  if (level == LogLevel::kError) g_errors.fetch_add(1);
}

class MatcherTest : public ::testing::Test {
 protected:
  // The matcher is built before SetUp, so the count covers only what the test itself evaluates.
  void SetUp() override {
    g_errors = 0;
    setLogSink(&countErrors);
  }
  void TearDown() override { setLogSink(nullptr); }

  // One slot keeps all evaluations of a test on the same Lua state, so anything one leaves behind
  // would show in the next.
  Matcher matcher_{1};
};

// evaluate() puts "return " before the text and asks for exactly one result: a missing one becomes
// nil and further ones are dropped, so `false, true` counts as false. Only nil and false are
// untrue in Lua, hence 0 and "" match.
TEST_F(MatcherTest, TruthOfTheFirstResult) {
  struct {
    const char* text;
    bool want;
  } cases[] = {
      {"\"a\" == \"a\"", true},
      {"\"a\" == \"b\"", false},
      {"", false},  // "return " alone returns nothing
      {"nil", false},
      {"false", false},
      {"0", true},
      {"\"\"", true},
      {"false, true", false},
      {"\"h\" == \"a\" or not (false)", true},
      {"string.find(\"curl/8\", \"^curl\")", true},
      {"string.find(\"wget\", \"^curl\")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matcher_.evaluate(c.text), c.want) << c.text;
  EXPECT_EQ(g_errors.load(), 0);
}

TEST_F(MatcherTest, ContainsIn) {
  EXPECT_TRUE(matcher_.evaluate("containsIn({\"x\"}, {\"a\", \"x\", \"b\"})"));
  EXPECT_FALSE(matcher_.evaluate("containsIn({\"y\"}, {\"a\", \"x\"})"));
  EXPECT_FALSE(matcher_.evaluate("containsIn({\"y\"}, {})"));
  EXPECT_TRUE(matcher_.evaluate("containsIn({1}, {3, 2, 1})"));
}

TEST_F(MatcherTest, LuaErrorsCountAsNoMatch) {
  // A rule that cannot run must not match every request.
  EXPECT_FALSE(matcher_.evaluate("\"x\" =="));                         // syntax error
  EXPECT_FALSE(matcher_.evaluate("containsIn(\"x\", {\"x\"})"));       // not a table
  EXPECT_FALSE(matcher_.evaluate("error(\"boom\")"));                  // no error() in the sandbox either
  EXPECT_FALSE(matcher_.evaluate("string.find(\"a\", \"%\")"));        // malformed pattern
  EXPECT_FALSE(matcher_.evaluate("http.host == \"a\""));               // index of nil
  EXPECT_EQ(g_errors.load(), 5);
  EXPECT_TRUE(matcher_.evaluate("true"));  // the state is still usable
}

TEST_F(MatcherTest, SandboxHoldsOnlyTheRuleLibraries) {
  const char* absent[] = {"os", "io", "load", "loadstring", "dofile", "loadfile", "require", "debug",
                          "package", "rawset", "rawget", "setmetatable", "getmetatable", "collectgarbage",
                          "_G", "print", "pairs", "next", "error", "pcall", "string.dump", "math.random",
                          "math.randomseed"};
  for (const char* name : absent) EXPECT_TRUE(matcher_.evaluate(std::string(name) + " == nil")) << name;
  EXPECT_TRUE(matcher_.evaluate("string.rep(\"ab\", 2) == \"abab\""));
  EXPECT_TRUE(matcher_.evaluate("table.concat({\"a\", \"b\"}) == \"ab\""));
  EXPECT_TRUE(matcher_.evaluate("math.max(1, 2) == 2"));
  EXPECT_FALSE(matcher_.evaluate("os.exit(1)"));
  EXPECT_FALSE(matcher_.evaluate("(\"\").rep == nil"));  // string methods are the sandbox's view
  EXPECT_TRUE(matcher_.evaluate("(\"\").dump == nil"));   // ... without dump
  EXPECT_TRUE(matcher_.evaluate("(\"ab\"):rep(2) == \"abab\""));
  // The metatable of strings has no __newindex, so the assignment raises before `return true` is
  // reached.
  EXPECT_FALSE(matcher_.evaluate("(function() (\"\").dump = 1 return true end)()"));
}

TEST_F(MatcherTest, NothingSurvivesFromOneEvaluationToTheNext) {
  // The sandbox tables are empty proxies, so assigning to a new name or an existing one reaches
  // __newindex and raises before `return true`.
  EXPECT_FALSE(matcher_.evaluate("(function() leaked = 1 return true end)()"));
  EXPECT_TRUE(matcher_.evaluate("leaked == nil"));
  EXPECT_FALSE(matcher_.evaluate("(function() string.find = nil return true end)()"));
  EXPECT_FALSE(matcher_.evaluate("(function() containsIn = nil return true end)()"));
  EXPECT_TRUE(matcher_.evaluate("string.find(\"abc\", \"b\") == 2"));
  EXPECT_TRUE(matcher_.evaluate("containsIn({1}, {1})"));
}

TEST_F(MatcherTest, RunawayChunkEndsAsNoMatch) {
  // The count hook takes 1000 off the budget of 1,000,000 each time, so its 1000th call stops the
  // loop.
  EXPECT_FALSE(matcher_.evaluate("(function() while true do end end)()"));
  // Tail calls reuse the stack frame, so the stack does not overflow and the budget has to end
  // this.
  EXPECT_FALSE(matcher_.evaluate("(function() local function f() return f() end return f() end)()"));
  EXPECT_FALSE(matcher_.evaluate("#string.rep(\"x\", 1 << 30) > 0"));  // beyond the memory limit
  EXPECT_TRUE(matcher_.evaluate("1 == 1"));
}

TEST(LuaStateTest, RefusesBytecode) {
  LuaState state;
  ASSERT_TRUE(state.ok());
  std::string error;
  // The leading escape byte is enough for Lua to take this as a binary chunk, which text mode
  // refuses.
  const std::string binary = "\x1bLua\x54\x00 anything";
  EXPECT_FALSE(state.loadSandboxed(binary, "bin", error));
  EXPECT_NE(error.find("binary"), std::string::npos) << error;
  EXPECT_EQ(lua_gettop(state.get()), 0);
}

TEST(LuaStateTest, LoadedChunkSeesTheSandbox) {
  LuaState state;
  std::string error;
  ASSERT_TRUE(state.loadSandboxed("return os == nil and string ~= nil", "t", error)) << error;
  // No budget is armed here; the chunk ends long before the count hook first fires at 1000
  // instructions.
  ASSERT_EQ(lua_pcall(state.get(), 0, 1, 0), LUA_OK);
  EXPECT_TRUE(lua_toboolean(state.get(), -1));
  lua_settop(state.get(), 0);
}

TEST(MatcherConcurrencyTest, ParallelEvaluationsKeepTheirOwnResults) {
  // One slot makes all eight threads take turns on a single state; four slots let evaluations
  // overlap.
  for (size_t slots : {size_t{1}, size_t{4}}) {
    Matcher matcher(slots);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 300; ++i) {
          // i stays below 300, so no two threads share a number. Thread 2 in round 5 compares
          // "2005" with "2005x" and expects false.
          const std::string a = std::to_string(t * 1000 + i);
          const bool want = (i % 2) == 0;
          const std::string text = "\"" + a + "\" == \"" + (want ? a : a + "x") + "\"";
          if (matcher.evaluate(text) != want) wrong.fetch_add(1);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0) << slots << " slots";
  }
}

TEST(MatcherTest2, ProcessWideInstanceIsOne) {
  EXPECT_EQ(&Matcher::getInstance(), &Matcher::getInstance());
  EXPECT_GE(Matcher::getInstance().slotCount(), 1u);
}

}  // namespace
}  // namespace cdn_common
