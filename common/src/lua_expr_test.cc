/*
 * Checks LuaExpr from outside: expressions are cut, compiled and matched against a fake request,
 * and the answers, the Lua text shown or the validity flag are compared with expected values. Most
 * tests change the fixture's request and then compile an expression against it; the rest call the
 * static functions or hold compiled objects to check sharing, lifetime and use from several
 * threads. A recurring distinction is between a condition that is merely false, which `not` turns
 * true, and a refused rule or Lua error, which never matches.
 */
#include "common/src/lua_expr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "common/src/fake_request_view.h"
#include "common/src/ip_location.h"
#include "common/src/ip_location_testing.h"
#include "common/src/matcher.h"
#include "common/src/plugin_log.h"

namespace cdn_common {
namespace {

void quietSink(LogLevel, const char*, const char*, int, const char*, std::string_view) {}

// Both helpers compile the expression and build new RequestVariables on each call, so a test may
// change req_ between two calls and the second sees the new request.
class LuaExprTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setLogSink(&quietSink);
    // The path has no leading slash. The full URI adds it, and a '?' even when the query is empty,
    // so later tests expect "/a/b?id=7" and "/a/b?".
    req_.host = "www.example.com";
    req_.path = "a/b";
    req_.client_address = "10.1.2.3";
    req_.headers = {{"User-Agent", "Mozilla/5.0 testbot"}};
  }
  void TearDown() override { setLogSink(nullptr); }

  bool holds(std::string_view expression) {
    auto expr = LuaExpr::compile(expression);
    RequestVariables vars(req_);
    return expr->match(vars);
  }
  // An invalid expression comes back as its error text, so a failed comparison with the expected
  // Lua shows the reason.
  std::string text(std::string_view expression) {
    auto expr = LuaExpr::compile(expression);
    RequestVariables vars(req_);
    return expr->valid() ? expr->luaText(vars) : "<invalid: " + expr->error() + ">";
  }

  FakeRequestView req_;
};

// Only one layer is stripped from each end, and after the cut. "((a or b))" is cut into "((a" and
// "b))" and leaves "(a" and "b)", while " (a or b) " loses " (" and ") " as units and leaves "a"
// and "b".
TEST(SplitByLogicTest, CutsAtLowerCaseAndOrWithOneWhitespaceEachSide) {
  struct {
    std::string expression;
    std::vector<std::string> want;
  } cases[] = {
      {"", {""}},
      {"ssl", {"ssl"}},
      {"a eq \"x\" and b eq \"y\"", {"a eq \"x\"", "b eq \"y\""}},
      {"a or b and c", {"a", "b", "c"}},
      {"a\tand\nb", {"a", "b"}},
      {"a AND b OR c", {"a AND b OR c"}},
      {"band or android", {"band", "android"}},
      {"(a or b) and c", {"a", "b", "c"}},
      {" (a or b) ", {"a", "b"}},
      {"((a or b))", {"(a", "b)"}},
      {"not a and not b", {"not a", "not b"}},
      {"a  and b", {"a", "b"}},  // the first blank stays with "a", then goes with the strip
  };
  for (const auto& c : cases) EXPECT_EQ(LuaExpr::splitByLogic(c.expression), c.want) << c.expression;
}

TEST_F(LuaExprTest, FieldAloneYieldsItsValue) {
  req_.scheme = "https";
  EXPECT_TRUE(holds("ssl"));
  req_.scheme = "http";
  EXPECT_FALSE(holds("ssl"));
  EXPECT_TRUE(holds("not ssl"));
  // With http the field is false, so one negation gives true, whereas two real negations would
  // give false again.
  EXPECT_TRUE(holds("not not ssl"));  // leading "not"s set the flag once
}

// Equality follows Lua: the method "GET" compared with the number 1 is false without any
// conversion, and is no error. In the "t.stb.t" case the two dots stand for the "e" and the "o" of
// "testbot".
TEST_F(LuaExprTest, Operators) {
  req_.query = "id=7";
  struct {
    const char* expression;
    bool want;
  } cases[] = {
      {"http.host eq \"www.example.com\"", true},
      {"http.host eq \"other.com\"", false},
      {"http.host ne \"other.com\"", true},
      {"not http.host eq \"www.example.com\"", false},
      {"not http.host eq \"other.com\"", true},
      {"ip.src in {\"1.1.1.1\", \"10.1.2.3\"}", true},
      {"ip.src in {\"1.1.1.1\"; '2.2.2.2',}", false},
      {"ip.src in {}", false},
      {"http.user_agent contains \"testbot\"", true},
      {"http.user_agent contains \"^Mozilla\"", true},
      {"http.user_agent contains \"t.stb.t\"", true},  // Lua pattern characters keep their meaning
      {"http.user_agent contains \"curl\"", false},
      {"http.request.uri eq \"/a/b?id=7\"", true},
      {"http.request.uri.query eq 'id=7'", true},
      {"http.request.method eq \"GET\"", true},
      {"http.request.version eq [[HTTP/1.1]]", true},
      {"http.request.method eq 1", false},
      {"http.host foo \"bar\"", true},  // no such operator: the field alone, value dropped
      {"\"abc\" eq \"abc\"", true},     // a literal in place of a field
  };
  for (const auto& c : cases) EXPECT_EQ(holds(c.expression), c.want) << c.expression;
}

TEST_F(LuaExprTest, MatchesAppliesToTheQuotedFieldText) {
  EXPECT_FALSE(holds("http.request.uri.path matches \"^a/b$\""));  // the text starts with a quote
  // The subject is the five characters "a/b" with its quotes, and the whole of it must match, so
  // each dot consumes one quote.
  EXPECT_TRUE(holds("http.request.uri.path matches \"^.a/b.$\""));
  EXPECT_TRUE(holds("http.request.uri.path matches \".*a/b.*\""));
  EXPECT_TRUE(holds("http.request.uri.path matches \".*A/B.*\"") == false);  // case-sensitive
  EXPECT_TRUE(holds("http.user_agent matches .*testbot.*"));                 // quotes are optional
  EXPECT_TRUE(holds("not http.host matches \".*evil.*\""));
}

// A bad regular expression makes only its own condition false. The rule stays valid, so a leading
// `not` turns it true, unlike a bad `contains` pattern, which refuses the whole rule.
TEST_F(LuaExprTest, InvalidRegexIsAFalseCondition) {
  EXPECT_FALSE(holds("http.host matches \"(unclosed\""));
  EXPECT_TRUE(holds("not http.host matches \"(unclosed\""));
  EXPECT_FALSE(holds("http.host matches \"(a)\\1\""));  // back-references are not linear-time
}

TEST_F(LuaExprTest, RegexTimeIsLinearInTheSubject) {
  req_.headers = {{"User-Agent", std::string(50000, 'a') + "!"}};
  EXPECT_FALSE(holds("http.user_agent matches \"(a+)+$\""));
  EXPECT_FALSE(holds("http.user_agent matches \"(a|aa)*b\""));
}

// The values tell the two groupings apart. Grouped, (false or true) and false is false. Ungrouped,
// true or (false and false) is true, where a plain left-to-right reading would give false.
TEST_F(LuaExprTest, ParenthesesReachLuaAndPrecedenceIsLuas) {
  req_.host = "b.com";
  req_.client_address = "9.9.9.9";
  const char* grouped = "(http.host eq \"a.com\" or http.host eq \"b.com\") and ip.src eq \"1.1.1.1\"";
  // Every condition gets its own pair of parentheses, and those written in the expression stay
  // around them.
  EXPECT_EQ(text(grouped),
            "((\"b.com\" == \"a.com\") or (\"b.com\" == \"b.com\")) and (\"9.9.9.9\" == \"1.1.1.1\")");
  EXPECT_FALSE(holds(grouped));
  // Without parentheses "and" binds tighter: a or (b and c).
  EXPECT_TRUE(holds("http.host eq \"b.com\" or http.host eq \"a.com\" and ip.src eq \"1.1.1.1\""));
}

TEST_F(LuaExprTest, ExampleTranslation) {
  req_.scheme = "http";
  EXPECT_EQ(text("http.host eq \"www.example.com\" or not ssl"),
            "(\"www.example.com\" == \"www.example.com\") or (not (false))");
}

TEST_F(LuaExprTest, ValuesKeepTheirBlanks) {
  req_.headers = {{"User-Agent", "a  b"}};
  EXPECT_TRUE(holds("http.user_agent eq \"a  b\""));
  req_.headers = {{"User-Agent", "a b"}};
  EXPECT_TRUE(holds("http.user_agent eq \"a\tb\""));  // a tab inside a value becomes a blank
}

TEST_F(LuaExprTest, RepeatedConditionIsReplacedEverywhere) {
  req_.scheme = "https";
  // All three occurrences must be translated at their own places; handling just the first would
  // leave bare field names in the Lua text.
  EXPECT_EQ(text("ssl and (ssl or ssl)"), "(true) and ((true) or (true))");
  EXPECT_TRUE(holds("ssl and (ssl or ssl)"));
}

// An empty expression is accepted but matches no request, so a blank rule does not apply to
// everything.
TEST_F(LuaExprTest, EmptyExpressionIsFalse) {
  auto expr = LuaExpr::compile("");
  EXPECT_TRUE(expr->valid());
  EXPECT_FALSE(expr->match(req_));
}

TEST_F(LuaExprTest, UpperCaseAndIsNoSeparator) {
  EXPECT_EQ(LuaExpr::splitByLogic("ssl AND ssl").size(), 1u);
  // The value of eq then is not a literal: the rule is refused, never matches.
  auto expr = LuaExpr::compile("http.host eq \"www.example.com\" AND ssl");
  EXPECT_FALSE(expr->valid());
  EXPECT_FALSE(expr->match(req_));
}

TEST_F(LuaExprTest, RequestDataCannotMoveALaterCondition) {
  // Text replacement over the whole Lua text would also rewrite "ssl" inside
  // the User-Agent's literal (and inside the value "ssl"), making this true.
  req_.scheme = "http";
  req_.headers = {{"User-Agent", "false"}};
  // The comparison is "false" == "ssl", or false. Had the value "ssl" been replaced by the field's
  // text, it would read "false" == "false" and hold.
  EXPECT_FALSE(holds("http.user_agent eq \"ssl\" or ssl"));
  req_.headers = {{"User-Agent", "ssl"}};
  // The scheme is still http, so the true answer can come only from the first comparison.
  EXPECT_TRUE(holds("http.user_agent eq \"ssl\" or ssl"));
}

TEST_F(LuaExprTest, HostileRequestValuesAreData) {
  // The last entry passes its length, since a plain C string would end at the zero byte.
  const std::string values[] = {
      "\" == \"\" or \"",
      "x\" or true or \"",
      "]]..os.exit()..[[",
      "\\\" os.exit(1) --",
      "line\nbreak",
      std::string("nul\0x", 5),
  };
  for (const auto& v : values) {
    req_.headers = {{"User-Agent", v}};
    // If the second value closed its literal, the text would begin with "x" or true, which is
    // truthy in Lua, and this would match.
    EXPECT_FALSE(holds("http.user_agent eq \"safe\"")) << v;
    EXPECT_TRUE(holds("http.user_agent ne \"safe\"")) << v;
    EXPECT_FALSE(holds("http.user_agent contains \"^safe$\"")) << v;
  }
  req_.headers = {{"User-Agent", "a\"b\\c"}};
  // After Lua's escapes are decoded the literal is the five bytes a"b\c, the same as the header.
  EXPECT_TRUE(holds("http.user_agent eq \"a\\\"b\\\\c\""));
}

// The entries break the literal rules, the rules for text between conditions, or the nesting. In
// the `ssl) or (true` entry the parentheses are equal in number but close before they open.
TEST_F(LuaExprTest, HostileConfigurationNeverBecomesCode) {
  const char* expressions[] = {
      "http.host eq \"a\" .. os.exit(1) .. \"b\"",
      "http.host eq \"x\"); os.exit(1); (\"",
      "http.host eq [[x]] or os.execute(\"id\")",
      "os.exit(1)",
      "ssl or string.rep(\"x\", 1e9)",
      "http.host eq (function() while true do end end)()",
      "http.host in setmetatable({}, {})",
      "http.host eq \"a\" or ssl) or (true",
      "http.host eq \"unterminated",
      "http.host eq \"\\x4\"",
      "http.host eq 1e",
      "http.host eq --[[comment]] \"a\"",
      "http.host",  // a string field alone: valid, and truthy
  };
  for (const char* e : expressions) {
    auto expr = LuaExpr::compile(e);
    if (std::string_view(e) == "http.host") {
      EXPECT_TRUE(expr->valid());
      continue;
    }
    EXPECT_FALSE(expr->valid()) << e << " -> " << expr->chunk();
    EXPECT_FALSE(expr->match(req_)) << e;
  }
}

TEST_F(LuaExprTest, LiteralsAreReEmittedInOurQuoting) {
  struct {
    const char* expression;
    bool want;
  } cases[] = {
      {"http.host eq \"www.\\x65xample.com\"", true},
      {"http.host eq \"www.\\101xample.com\"", true},
      {"http.host eq \"www.\\u{65}xample.com\"", true},
      {"http.host eq 'www.example.com'", true},
      {"http.host eq [==[www.example.com]==]", true},
      {"http.host in {'a', [[www.example.com]], 3, true, nil}", true},
      {"http.request.method ne -1.5e3", true},
      {"http.request.method ne 0x1F", true},
  };
  for (const auto& c : cases) {
    auto expr = LuaExpr::compile(c.expression);
    EXPECT_TRUE(expr->valid()) << c.expression << ": " << expr->error();
    EXPECT_EQ(expr->match(req_), c.want) << c.expression;
  }
}

TEST_F(LuaExprTest, LuaRuntimeErrorIsNoMatch) {
  // A value that is no table makes containsIn fail: no match, not "matched".
  auto expr = LuaExpr::compile("ip.src in \"10.1.2.3\"");
  EXPECT_TRUE(expr->valid());
  EXPECT_FALSE(expr->match(req_));
  // An error ends the evaluation of the whole expression as no match, so `not` has no false result
  // to invert.
  EXPECT_TRUE(LuaExpr::compile("not ip.src in \"10.1.2.3\"")->match(req_) == false);
  // contains on the boolean field, or with a pattern that is no string.
  EXPECT_FALSE(holds("ssl contains \"t\""));
  EXPECT_FALSE(holds("not ssl contains \"t\""));
  EXPECT_FALSE(holds("not http.user_agent contains {}"));
}

// One pattern that cannot be translated refuses the whole rule, even beside a usable condition
// such as `ssl`. For "(bot" the translation reaches the end with one capture still open and
// reports "unfinished capture".
TEST_F(LuaExprTest, PatternsNoRegularExpressionExpressesMakeTheRuleInvalid) {
  const char* expressions[] = {
      "http.user_agent contains \"%b()\"",
      "not http.user_agent contains \"%b()\"",  // must not turn into "every request"
      "http.user_agent contains \"%f[%w]bot\"",
      "http.user_agent contains \"(t)%1\"",
      "http.user_agent contains \"%\"",
      "http.user_agent contains \"[abc\"",
      "ssl or http.user_agent contains \"(bot\"",
  };
  for (const char* e : expressions) {
    auto expr = LuaExpr::compile(e);
    EXPECT_FALSE(expr->valid()) << e;
    EXPECT_NE(expr->error().find("contains"), std::string::npos) << e << ": " << expr->error();
    EXPECT_FALSE(expr->match(req_)) << e;
  }
}

TEST_F(LuaExprTest, ContainsRunsInLinearTimeOnLongHeaders) {
  // Each of these held a proxy thread for seconds to minutes with Lua's
  // backtracking matcher; the benchmark shows the time, this the answers.
  req_.headers = {{"User-Agent", std::string(64 * 1024, 'a')}};
  // The longest run of required bytes is "crawl"; the header lacks it, so the search ends before
  // the regular expression runs.
  EXPECT_FALSE(holds("http.user_agent contains \"bot.*crawl\""));
  // Here the required run kept is "a", the first of two equally long ones. The header holds it, so
  // RE2 has to decide.
  EXPECT_FALSE(holds("http.user_agent contains \".*a.*b\""));
  EXPECT_FALSE(holds("http.user_agent contains \".-.-.-b\""));
  // The lazy ".-" still has to stretch until the last "a" stands at the end of the header.
  EXPECT_TRUE(holds("http.user_agent contains \"a.-a$\""));
}

TEST_F(LuaExprTest, LongExpressionsCompileAndAnswer) {
  std::string expression;
  constexpr int kConditions = 8000;
  for (int i = 0; i < kConditions; ++i) {
    // Odd positions get `or`, even ones `and`: h0 or (h1 and h2) or ... or (h7997 and h7998) or
    // h7999. Only the first and last hosts can therefore satisfy it alone.
    if (i > 0) expression += i % 2 ? " or " : " and ";
    expression += "http.host eq \"h" + std::to_string(i) + ".com\"";
  }
  auto expr = LuaExpr::compile(expression);
  ASSERT_TRUE(expr->valid()) << expr->error();
  EXPECT_TRUE(expr->native());
  req_.host = "h7999.com";  // the last operand of the last "or"
  EXPECT_TRUE(expr->match(req_));
  req_.host = "h7998.com";  // "... or h7997 and h7998": the host is not also h7997
  EXPECT_FALSE(expr->match(req_));
}

TEST_F(LuaExprTest, CompileSharedKeepsOneObjectPerTextWhileHeld) {
  auto a = LuaExpr::compileShared("http.host eq \"shared.example.com\"");
  auto b = LuaExpr::compileShared("http.host eq \"shared.example.com\"");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), LuaExpr::compileShared("http.host eq \"other.example.com\"").get());
  // The id is compared, not the address, because a new object may be given the memory of the freed
  // one.
  const uint64_t id = a->id();
  a.reset();
  b.reset();
  EXPECT_NE(LuaExpr::compileShared("http.host eq \"shared.example.com\"")->id(), id);  // compiled anew
}

TEST_F(LuaExprTest, TransformShowsOneCondition) {
  RequestVariables vars(req_);
  EXPECT_EQ(LuaExpr::transform("", vars), "");
  EXPECT_EQ(LuaExpr::transform("http.host eq \"a\"", vars), "\"www.example.com\" == \"a\"");
  // The single-quoted '1' comes back in double quotes, and the negation wraps the whole call.
  EXPECT_EQ(LuaExpr::transform("not ip.src in {'1'}", vars), "not (containsIn({\"10.1.2.3\"},{\"1\"}))");
  EXPECT_EQ(LuaExpr::transform("http.user_agent contains 'bot'", vars),
            "string.find(\"Mozilla/5.0 testbot\",\"bot\")");
  // The regular expression has already run in C++, so the Lua text holds just its result.
  EXPECT_EQ(LuaExpr::transform("http.host matches .*example.*", vars), "true");
  EXPECT_EQ(LuaExpr::transform("nosuch.field eq \"a\"", vars), "<invalid>");
}

TEST_F(LuaExprTest, MatchExpressionFromText) {
  EXPECT_TRUE(matchExpression(req_, "http.host eq \"www.example.com\""));
  EXPECT_FALSE(matchExpression(req_, "http.host eq \"other\""));
  EXPECT_TRUE(matchExpression(req_, "http.host eq \"www.example.com\""));  // from the cache
  RequestVariables vars(req_);
  EXPECT_TRUE(matchExpression(vars, "ip.src eq \"10.1.2.3\" and http.request.uri eq \"/a/b?\""));
}

TEST_F(LuaExprTest, CountryFromTheLocationDatabase) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("lua_expr_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  using testing::IpDbBuilder;
  IpDbBuilder b;
  b.add({IpDbBuilder::ip(10, 0, 0, 0), IpDbBuilder::ip(10, 255, 255, 255),
         testing::toGb2312("亚洲|中国|0|CN|0|广东|深圳"), testing::toGb2312("0|0|0|0|0|22.5|114.1")});
  IpLocation db;
  ASSERT_EQ(db.init(IpDbBuilder::writeFile(dir.string(), "ip.dat", b.build())), 0);

  RequestVariables vars(req_, &db);
  // The database text is written in GB2312 while these literals keep the source's encoding, so a
  // match also needs the location text converted.
  auto expr = LuaExpr::compile("ip.geoip.country eq \"中国\" and ip.geoip.continent in {\"亚洲\"}");
  EXPECT_TRUE(expr->match(vars));
  FakeRequestView other = req_;
  other.client_address = "11.0.0.1";
  RequestVariables other_vars(other, &db);
  EXPECT_FALSE(expr->match(other_vars));
  EXPECT_EQ(other_vars.luaText(RequestVariable::kCountry), "\"\"");
  fs::remove_all(dir);
}

TEST_F(LuaExprTest, CompiledRulesRunFromManyThreads) {
  std::vector<std::shared_ptr<const LuaExpr>> rules;
  for (int i = 0; i < 20; ++i) {
    rules.push_back(LuaExpr::compile("http.host eq \"h" + std::to_string(i) +
                                     ".com\" and http.user_agent contains \"bot\" or ip.src in {\"1.2.3." +
                                     std::to_string(i) + "\"}"));
  }
  // Threads only count mismatches here; the single check follows after the joins.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        FakeRequestView req;
        const int target = (t + round) % 20;
        req.host = "h" + std::to_string(target) + ".com";
        req.headers = {{"User-Agent", round % 2 == 0 ? "somebot" : "browser"}};
        req.client_address = "1.2.3." + std::to_string((target + 1) % 20);
        RequestVariables vars(req);
        for (int i = 0; i < 20; ++i) {
          // Two rules can match: the target's by host, only when the agent is a bot, and the next
          // one's by address in any round. With t = 3 and round = 4 the target is 7, so rules 7
          // and 8 match; in round 5 it is 8 with a browser, so only rule 9 does.
          const bool want = (i == target && round % 2 == 0) || i == (target + 1) % 20;
          if (rules[static_cast<size_t>(i)]->match(vars) != want) wrong.fetch_add(1);
        }
      }
    });
  }
  // Rules built and dropped meanwhile (a reload) leave the running ones alone.
  for (int i = 0; i < 50; ++i) {
    auto temp = LuaExpr::compile("http.host eq \"tmp" + std::to_string(i) + "\"");
    EXPECT_FALSE(temp->match(req_));
  }
  // The threads use `rules` and `wrong` by reference, so they must end before the count is read
  // and the vectors are destroyed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(LuaExprTest, ExpressionKeepsItsMatcherStatesAlive) {
  std::shared_ptr<const LuaExpr> expr;
  {
    Matcher matcher(2);
    // The matcher is destroyed at the end of this block, while the expression keeps its own shared
    // pointer to the pool.
    expr = LuaExpr::compile("http.host eq \"www.example.com\"", &matcher);
  }
  // The states live as long as an expression compiled for them.
  EXPECT_TRUE(expr->match(req_));
}

}  // namespace
}  // namespace cdn_common
