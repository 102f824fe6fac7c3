// URL normalisation and URL rewrite.
#include <gtest/gtest.h>

#include "common/src/lua_expr.h"
#include "plugins/tavrel/fake_edge_transaction.h"
#include "plugins/tavrel/url_normalization.h"
#include "plugins/tavrel/url_rewrite.h"

namespace tavrel {
namespace {

// Each row is an input and its canonical form. In "a/./b/../c" the "." is skipped and ".." takes
// "b" away, leaving "a/c"; three dots vanish like one. "a%2fb" keeps its escape, since a decoded
// slash would split the segment.
TEST(UrlNormalizationTest, Paths) {
  const std::pair<const char*, const char*> cases[] = {
      {"a/./b/../c", "a/c"},
      {"a//b///c/", "a/b/c/"},
      {"../a", "a"},
      {"a/b/..", "a"},
      {"a/b/../", "a/"},
      {"a/...", "a"},
      {"/", "/"},
      {"./..", ""},
      {"", ""},
      {"x:y/z", "./x:y/z"},
      {"/x:y/z", "/x:y/z"},
      {"%7euser", "~user"},
      {"a%2fb", "a%2Fb"},
      {"%e4%bd%a0", "%E4%BD%A0"},
      {"\xE4", "%E4"},
      {"a'b", "a%27b"},
      {"%5C", "\\"},
      {"%27", "%27"},
      {"a/%zz", "a/%zz"},
      // Escaped dots are dot segments too: never ".." towards the origin.
      {"a/%2E%2E/b", "b"},
      {"%2e%2e/%2E%2E/etc/passwd", "etc/passwd"},
      {"a/%2E/b", "a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizePath(in), out) << in;
}

// "%20" is decoded and escaped again, so it looks untouched. "a=%4" loses just the percent sign,
// because only one character follows it, while "%zz" has two and is copied whole.
TEST(UrlNormalizationTest, Queries) {
  const std::pair<const char*, const char*> cases[] = {
      {"q=%7e%2a%20", "q=~*%20"}, {"a=b&c=d", "a=b&c=d"}, {"a=%", "a="}, {"a=%4", "a=4"},
      {"a=b c", "a=b%20c"},       {"u=/x?y", "u=/x?y"},   {"a=%zz", "a=%zz"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeQuery(in), out) << in;
}

TEST(UrlNormalizationTest, HexDigitsAndClasses) {
  EXPECT_EQ(hexdigValue('a'), 10);
  EXPECT_EQ(hexdigValue('F'), 15);
  EXPECT_EQ(hexdigValue('g'), -1);
  // The length is given because a C string would end at the null byte, which urlEncode passes
  // through raw.
  EXPECT_EQ(urlEncode(std::string("a\0b", 3), LutChars("ab")), std::string("a\0b", 3));
  EXPECT_EQ(urlEncode("a b", LutChars("ab ")), "a%20b");
}

TEST(UrlNormalizationTest, OnlyWhenTheHostSwitchIsOn) {
  FakeEdgeTransaction txn;
  txn.url_path = "a/../b";
  txn.url_query = "q=%7e";
  // The call with the switch off comes first, on the same transaction, so it must leave the input
  // untouched.
  normalize(txn, false);
  EXPECT_EQ(txn.url_path, "a/../b");
  normalize(txn, true);
  EXPECT_EQ(txn.url_path, "b");
  EXPECT_EQ(txn.url_query, "q=~");
}

// The default expression matches the host that the Rules test gives its client.
UrlRewriteRule rewriteRule(bool enable, const char* path_action, const char* path, const char* query_action,
                           const char* query, const char* expression = R"(http.host eq "site.test")") {
  UrlRewriteRule r;
  r.enable = enable;
  r.expression = expression;
  r.expr = cdn_common::LuaExpr::compile(expression);
  r.path_action = path_action;
  r.path = path;
  r.query_action = query_action;
  r.query = query;
  return r;
}

// Rows in order: two rules each set one part; of two path rules the later wins; "Static" and
// "dynamic" are not recognised, as the comparison is exact; a disabled rule and one for another
// host change nothing; an empty static value clears the part.
TEST(UrlRewriteTest, Rules) {
  struct Case {
    std::vector<UrlRewriteRule> rules;
    const char* path;
    const char* query;
  } cases[] = {
      {{rewriteRule(true, "static", "p1", "preserve", ""), rewriteRule(true, "preserve", "", "static", "q=1")},
       "p1", "q=1"},
      {{rewriteRule(true, "static", "p1", "", ""), rewriteRule(true, "static", "p2", "", "")}, "p2", "b=2&a=1"},
      {{rewriteRule(true, "Static", "p1", "dynamic", "x")}, "orig", "b=2&a=1"},
      {{rewriteRule(false, "static", "p1", "static", "x")}, "orig", "b=2&a=1"},
      {{rewriteRule(true, "static", "p1", "static", "", R"(http.host eq "other.test")")}, "orig", "b=2&a=1"},
      {{rewriteRule(true, "static", "", "static", "")}, "", ""},
  };
  for (const Case& c : cases) {
    FakeEdgeTransaction txn;
    txn.client.host = "site.test";
    txn.url_path = "orig";
    txn.url_query = "b=2&a=1";  // never sorted
    rewriteUrl(txn, c.rules);
    EXPECT_EQ(txn.url_path, c.path);
    EXPECT_EQ(txn.url_query, c.query);
  }
}

}  // namespace
}  // namespace tavrel
