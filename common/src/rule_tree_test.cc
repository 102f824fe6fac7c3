// The predicate tree against Lua: every compiled rule answers the same from
// its tree (match), from its Lua chunk (matchLua) and from Lua evaluating the
// whole rule as text with the request's values written in, string.find
// included (the reference, Matcher::evaluate of luaText).

#include "common/src/rule_tree.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "common/src/fake_request_view.h"
#include "common/src/lua_expr.h"
#include "common/src/matcher.h"
#include "common/src/plugin_log.h"

namespace cdn_common {
namespace {

// Swallows every log record. The tests that compile rules install it first and put the sink back
// to nullptr as their last step.
void quietSink(LogLevel, const char*, const char*, int, const char*, std::string_view) {}

// Requests picked to set the evaluators apart: one with most fields filled, one over another
// method and version, one with hardly anything set, and one whose strings spell words and numbers
// of the rule language.
std::vector<FakeRequestView> requests() {
  std::vector<FakeRequestView> out;
  FakeRequestView a;
  a.scheme = "https";
  a.host = "www.example.com";
  a.path = "a/b";
  a.query = "id=7&q=union select";
  a.client_address = "10.1.2.3";
  a.headers = {{"User-Agent", "Mozilla/5.0 testbot"}, {"Referer", "https://ref.example.net/x"}};
  out.push_back(a);
  FakeRequestView b;
  b.host = "b.com";
  b.path = "wp-login.php";
  b.method_value = static_cast<int>(HttpMethod::kPost);
  b.version_value = static_cast<int>(HttpVersion::kHttp10);
  b.client_address = "192.0.2.1";
  // The quotes and the backslash have to be escaped when the value is written into Lua source, so
  // the reference evaluation depends on correct quoting here.
  b.headers = {{"User-Agent", "sqlmap/1.0 \"quoted\" \\ back"}, {"X-Forwarded-For", "169.254.1.1,10.0.0.1"}};
  out.push_back(b);
  FakeRequestView c;  // empty fields
  c.method_value = 99;
  c.version_value = 0;
  c.client_address = "::1";
  out.push_back(c);
  FakeRequestView d;
  // A string "ssl" or "true" must not be taken for the boolean field or literal. `http.host in
  // {true, "ssl"}` holds for this request through its second element only.
  d.host = "ssl";
  d.path = ".env";
  d.headers = {{"User-Agent", "true"}, {"X-Forwarded-For", "1"}};
  out.push_back(d);
  return out;
}

// What the rule tests and the benchmark hold, and the Lua corner cases.
const char* const kCorpus[] = {
    "",
    "ssl",
    "not ssl",
    "not not ssl",
    "http.host",
    "http.host eq \"www.example.com\"",
    "http.host ne \"other.com\"",
    "not http.host eq \"www.example.com\"",
    "ip.src in {\"1.1.1.1\", \"10.1.2.3\"}",
    "ip.src in {\"1.1.1.1\"; '2.2.2.2',}",
    "ip.src in {}",
    "ip.src in \"10.1.2.3\"",
    "not ip.src in \"10.1.2.3\"",
    "http.user_agent contains \"testbot\"",
    "http.user_agent contains \"^Mozilla\"",
    "http.user_agent contains \"t.stb.t\"",
    "http.user_agent contains \"%s\"",
    "http.user_agent contains 1",
    "http.x_forwarded_for contains 1",
    "http.user_agent contains true",
    "ssl contains \"a\"",
    "false or ssl contains \"a\"",
    "http.request.uri eq \"/a/b?id=7&q=union select\"",
    "http.request.method eq \"GET\"",
    "http.request.version eq [[HTTP/1.1]]",
    "http.request.method eq 1",
    "http.host foo \"bar\"",
    "\"abc\" eq \"abc\"",
    "1 eq 1.0",
    "\"12\" contains 2",
    "nil in \"x\"",
    "true contains \"x\"",
    "http.request.uri.path matches \"^a/b$\"",
    "http.request.uri.path matches \".*a/b.*\"",
    "not http.host matches \".*evil.*\"",
    "http.host matches \"(unclosed\"",
    "not http.host matches \"(unclosed\"",
    "(http.host eq \"a.com\" or http.host eq \"b.com\") and ip.src eq \"1.1.1.1\"",
    "http.host eq \"b.com\" or http.host eq \"a.com\" and ip.src eq \"192.0.2.1\"",
    "http.host eq \"www.example.com\" or not ssl",
    "ssl and (ssl or ssl)",
    "ssl and ssl ssl",
    "http.user_agent eq \"ssl\" or ssl",
    "ssl eq true",
    "ssl ne false",
    "ssl in {true}",
    "ssl in {\"true\"}",
    "http.host in {true, \"ssl\"}",
    "http.host eq nil",
    "http.host ne {}",
    "http.x_forwarded_for contains \"169.254.\"",
    "http.request.uri.query contains \"union%s+select\"",
    "http.request.uri.path contains \"%.env$\"",
    "http.request.full_uri matches \".*(select|insert|drop)%20.*\"",
    "not http.request.method in {\"GET\", \"POST\", \"HEAD\", \"OPTIONS\"}",
    "http.referer eq \"ref.example.net\"",
    "ip.geoip.country eq \"\" and ip.geoip.continent eq \"\"",
};

// Compiles the expression once and puts each request to it in three ways: match, matchLua and the
// full text run by the matcher. match is the value the other two are held against, so a difference
// shows which path departs. `valid` grows by one per expression that compiles, not per request.
void expectSameAnswers(const std::string& expression, Matcher& matcher, const std::vector<FakeRequestView>& reqs,
                       int& valid) {
  auto expr = LuaExpr::compile(expression, &matcher);
  for (const FakeRequestView& req : reqs) {
    RequestVariables vars(req);
    const bool native = expr->match(vars);
    if (!expr->valid()) {
      // An expression that did not compile must answer no match on every request. It has no Lua
      // answer to compare, so the loop goes on to the next request.
      EXPECT_FALSE(native) << expression;
      continue;
    }
    EXPECT_EQ(native, expr->matchLua(vars)) << expression << "\n  chunk: " << expr->chunk();
    // This text has the request's values written in, so it differs from request to request, while
    // the chunk above is one per rule.
    const std::string text = expr->luaText(vars);
    EXPECT_EQ(native, matcher.evaluate(text)) << expression << "\n  as Lua: " << text;
  }
  // Callers check this count at the end. Without it, a compiler that refused everything would
  // pass, as refused rules skip both comparisons.
  valid += expr->valid() ? 1 : 0;
}

TEST(RuleTreeTest, CorpusAnswersAsLua) {
  setLogSink(&quietSink);
  Matcher matcher(1);
  const auto reqs = requests();
  int valid = 0;
  for (const char* expression : kCorpus) expectSameAnswers(expression, matcher, reqs, valid);
  // The corpus has 57 entries, so at most six of them may be refused by the compiler.
  EXPECT_GT(valid, 50);
  setLogSink(nullptr);
}

// "matches" applies to the field's quoted text, whose escapes may form a
// pattern's required bytes that the value itself does not hold ("\n" then
// "v" quotes as `\nv`). The probe's answer against RE2 on that text, for
// values with escapes next to the bytes the patterns look for.
TEST(RuleTreeTest, MatchesOverEscapedValuesAnswersAsTheQuotedText) {
  setLogSink(&quietSink);
  Matcher matcher(1);
  // The literal is split after \x01 because a C++ hex escape takes in all hex digits that follow:
  // "\x017" would be read as one escape, not as byte 1 and then the digit 7.
  const char* const values[] = {"a\nv",     "a\nv.txt", "a\n.env", "x\".env",  "x\\.env", "r\rv",
                                "7\x01" "7.git/", "\x01" "q", "plain.env", "n.env",    ".e\nnv",  "x\\y"};
  // As written between the rule's quotes, which is the regular expression.
  const char* const regexes[] = {".*nv.*",      ".*\\.env$",   ".*rv.*",        ".*001q.*",    ".*\\\\.env.*",
                                 ".*/\\.git/.*", ".*(env|git).*", ".*n\\.env.*", ".*e.nnv.*", ".*x.y.*",
                                 ".*\\\\y.*",    ".*v\\.t.*"};
  for (const char* regex : regexes) {
    // Two kinds of field are tried, one from the request line and one from a header. Each request
    // below carries the value in both places, so the same setup serves either field.
    for (const char* field : {"http.request.uri.path", "http.user_agent"}) {
      auto expr = LuaExpr::compile(std::string(field) + " matches \"" + regex + "\"", &matcher);
      ASSERT_TRUE(expr->valid()) << regex;
      for (const char* value : values) {
        FakeRequestView r;
        r.path = value;
        r.headers = {{"User-Agent", value}};
        RequestVariables vars(r);
        // The expected answer comes from RE2 on the quoted text, not on the value. For "a\nv" the
        // regex `.*nv.*` matches, since the escape's letter n stands before v, although the value
        // holds a newline there. A shortcut that looked for "nv" in the value would wrongly answer
        // no.
        EXPECT_EQ(expr->match(vars), re2::RE2::FullMatch(luaQuote(value), regex))
            << field << " matches " << regex << " on " << luaQuote(value);
      }
    }
  }
  setLogSink(nullptr);
}

// Random conditions over every field, operator and kind of literal, joined
// with and, or, not and parentheses.
TEST(RuleTreeTest, RandomConditionsAnswerAsLua) {
  setLogSink(&quietSink);
  Matcher matcher(1);
  const auto reqs = requests();
  // The last four entries are literals, so a condition may also have a constant on its left side.
  const std::vector<std::string> fields = {
      "http.host", "ip.src", "http.referer", "http.request.method", "ssl", "http.request.full_uri",
      "http.request.uri.path", "http.request.uri.query", "http.request.uri", "http.request.version",
      "http.user_agent", "http.x_forwarded_for", "ip.geoip.country", "\"b.com\"", "1", "true", "nil"};
  // The empty operator leaves the field standing alone as a condition, and "foo" is an operator
  // the language does not have.
  const std::vector<std::string> ops = {"eq", "ne", "in", "contains", "matches", "", "foo"};
  const std::vector<std::string> scalars = {
      "\"www.example.com\"", "\"b.com\"", "\"10.1.2.3\"", "\"GET\"", "\"POST\"", "\"HTTP/1.0\"", "\"\"",
      "\"a/b\"", "\"true\"", "true", "false", "nil", "1", "-1.5e3", "0x1F", "'ssl'", "[[b.com]]"};
  const std::vector<std::string> patterns = {
      "\"b\"", "\"^b\"", "\"%.com$\"", "\"%d+\"", "\"[%a_]+%.\"", "\"e.-e\"", "\"o?m\"", "\"%s\"",
      "\"()x\"", "\"[^%w]\"", "\"%%\"", "\".*\"", "\"%w+/\"", "7", "\"\""};
  const std::vector<std::string> regexes = {"\".*b.*\"", "\"\\\"[a-z.]*\\\"\"", "\".*1.*\"", "true", ".*"};
  // The fixed seed makes a failure repeat in the same build. Another compiler may produce other
  // expressions, because C++ leaves open in which order the operands of a `+` chain draw from the
  // generator.
  std::mt19937 rng(1217);
  auto pick = [&rng](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto condition = [&]() {
    // One condition in four is negated.
    std::string out = rng() % 4 == 0 ? "not " : "";
    out += pick(fields);
    const std::string op = pick(ops);
    if (op.empty()) return out;
    out += " " + op + " ";
    if (op == "in") {
      std::string table = "{";
      // Draws zero to three elements, so the empty table `{}` occurs too. The count is drawn once,
      // before the loop, and not again at each test of the condition.
      for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) table += (i ? ", " : "") + pick(scalars);
      // One time in eight a bare scalar takes the table's place, which is a runtime error in Lua
      // and must make the whole rule fail, even under a `not`.
      out += rng() % 8 == 0 ? pick(scalars) : table + "}";
    } else if (op == "contains") {
      // The occasional scalar may be a boolean or nil, which is no usable pattern and must end in
      // the same error on each path.
      out += rng() % 8 == 0 ? pick(scalars) : pick(patterns);
    } else if (op == "matches") {
      out += pick(regexes);
    } else {
      out += pick(scalars);
    }
    return out;
  };
  int valid = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string expression = condition();
    // Adds up to three joints of one or two conditions each, so an expression holds from one to
    // seven conditions.
    for (int i = 0, n = static_cast<int>(rng() % 4); i < n; ++i) {
      const std::string joint = rng() % 2 ? " and " : " or ";
      switch (rng() % 4) {
        case 0:
          // Parentheses around everything so far force the left part to be decided first: `a or b`
          // becomes `(a or b) and c`.
          expression = "(" + expression + ")" + joint + condition();
          break;
        case 1:
          expression += joint + "(" + condition() + (rng() % 2 ? " and " : " or ") + condition() + ")";
          break;
        default:
          // Half of the joints come without parentheses and so test precedence: `a or b` followed
          // by ` and c` must be read as `a or (b and c)`.
          expression += joint + condition();
      }
    }
    expectSameAnswers(expression, matcher, reqs, valid);
    // Stops at the first expression that fails, so that the output is not flooded by later rounds.
    if (HasFailure()) break;
  }
  EXPECT_GT(valid, 1000);
  setLogSink(nullptr);
}

// Checks the literals first against a fixed table and then against RE2 itself on random patterns.
TEST(RequiredLiteralTest, ReadsOnlyWhatEveryMatchContains) {
  using Literals = std::vector<std::string>;
  // Several wanted strings mean that a match holds at least one of them; an empty list means
  // nothing is known. Where a pattern has both a group and a plain run, the run is wanted, as with
  // "%20". An optional byte ends a run: "ab?cd" gives "cd", because "acd" matches as well. Bars
  // and parentheses inside a character class are plain members and open no group.
  struct {
    const char* regex;
    Literals want;
  } cases[] = {
      {".*wp-login\\.php.*", {"wp-login.php"}},
      {".*(select|insert|drop)%20.*", {"%20"}},
      {".*(python-requests|Go-http-client).*", {"python-requests", "Go-http-client"}},
      {".*(a|bc)?x.*", {"x"}},
      {"(ab|c.d)x", {"x"}},
      {"abc|def", {}},
      {"ab?cd", {"cd"}},
      {"x[)|(]yz", {"yz"}},
      {"(?i)abc", {}},
      {"[[:alpha:]]abc", {}},
      {"ab{2}cd", {"cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(requiredLiterals(c.regex), c.want) << c.regex;

  // Random patterns: whatever matches contains the literal.
  const std::vector<std::string> items = {"a",    "b",   "ab",   ".",    ".*",    "*",  "+",  "?",      "(",
                                          ")",    "|",   "[ab]", "[^a]", "\\.", "\\d", "{2}", "{1,}", "{a}",
                                          "{,2}", "(ab|x)", "(a|b.)", "x", "\"", "^", "$", "[]a]"};
  std::mt19937 rng(991);
  int checked = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string pattern;
    // Glues one to eight fragments together without regard to syntax. Many results are malformed,
    // and those RE2 rejects are skipped below.
    for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) pattern += items[rng() % items.size()];
    re2::RE2::Options options;
    // Latin-1 makes RE2 read pattern and text byte by byte, as the literals are compared.
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_log_errors(false);
    re2::RE2 re(pattern, options);
    if (!re.ok()) continue;
    const std::vector<std::string> literals = requiredLiterals(pattern);
    for (int s = 0; s < 20; ++s) {
      std::string text;
      for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i) text += "ab.x\"1"[rng() % 6];
      if (re2::RE2::FullMatch(text, re)) {
        // Without literals nothing was promised, so the match passes. Only this direction is
        // tested: a text may hold a literal and still not match, as the literals merely rule texts
        // out.
        bool found = literals.empty();
        for (const auto& l : literals) found = found || text.find(l) != std::string::npos;
        EXPECT_TRUE(found) << pattern << " vs " << text;
        ++checked;
      }
    }
  }
  // Counts the matches actually seen, so the random part cannot pass by hardly ever matching.
  EXPECT_GT(checked, 1000);
}

// A state's memory holds a bounded number of chunks, whatever the number of
// rules: every rule keeps working through its Lua chunk.
TEST(RuleTreeTest, HundredThousandRulesOnOneLuaState) {
  setLogSink(&quietSink);
  Matcher matcher(1);
  constexpr int kRules = 100000;
  std::vector<std::shared_ptr<const LuaExpr>> rules;
  rules.reserve(kRules);
  // All rules are compiled and kept alive before the first is evaluated, so rule 0 runs only after
  // 99,999 others were compiled on the same matcher.
  for (int i = 0; i < kRules; ++i) {
    rules.push_back(LuaExpr::compile("http.host eq \"h" + std::to_string(i) + ".example.com\" and not ssl", &matcher));
    ASSERT_TRUE(rules.back()->valid()) << i;
  }
  // Wrong answers are summed and checked once, which keeps a general failure from printing a
  // message per rule.
  int wrong = 0;
  for (int i = 0; i < kRules; ++i) {
    FakeRequestView req;
    req.host = "h" + std::to_string(i) + ".example.com";
    RequestVariables vars(req);
    wrong += rules[static_cast<size_t>(i)]->matchLua(vars) ? 0 : 1;
    wrong += rules[static_cast<size_t>(i)]->match(vars) ? 0 : 1;
    // Every tenth request is also put to the following rule, which must refuse it: host h10
    // against the rule for h11. This would reveal a chunk mixed up with another rule's.
    if (i % 10 == 0) wrong += rules[static_cast<size_t>((i + 1) % kRules)]->matchLua(vars) ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0);
  setLogSink(nullptr);
}

}  // namespace
}  // namespace cdn_common
