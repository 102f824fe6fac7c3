// Minification and HTTPS link rewriting.
#include <gtest/gtest.h>

#include "plugins/tavrel/fake_edge_transaction.h"
#include "plugins/tavrel/https_links.h"
#include "plugins/tavrel/minify.h"

namespace tavrel {
namespace {

// Runs of blanks shrink to one, while pre and textarea contents stay as they are. Inline scripts
// go through the script minifier, but without the leading semicolon that jsMinify() puts before a
// standalone script.
TEST(MinifyTest, Html) {
  const std::pair<std::string, std::string> cases[] = {
      // A removed line break between two non-blank characters leaves one blank.
      {"<p>Hello\nworld</p>", "<p>Hello world</p>"},
      {"<p>Hello\n  world</p>", "<p>Hello world</p>"},
      {"<p>a\r\n\tb</p>", "<p>a b</p>"},
      {"\n<p>x</p>\n", "<p>x</p>"},
      {"  <p>x</p>  ", " <p>x</p> "},
      {"<pre>\n  a  \n</pre>\n<pre> b  c</pre>", "<pre>\n  a  \n</pre> <pre> b  c</pre>"},
      {"<textarea>\n x</textarea>", "<textarea>\n x</textarea>"},
      {"<script>var  a = 1 ;</script>", "<script>var a=1;</script>"},
      {"a  <script>var x", "a <script>var x"},  // no end mark: ordinary text
      {"<script>var s='a</script>", "<script>var s='a</script>"},  // failing script passes unchanged
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(htmlMinify(in), out) << in;
}

// Blanks go around braces, colons and semicolons but stay where they separate words, as in "a b"
// and "1px 2px". Repeated semicolons become one, and the last one before a closing brace is kept.
TEST(MinifyTest, Css) {
  const std::pair<std::string, std::string> cases[] = {
      {"a { color : red ; }", "a{color:red;}"},
      {"/* c */\nh1 { x : y }", "\nh1{x:y}"},  // other whitespace stays
      {"h1,.5{x:y}", "h1{x:y}"},
      {"a{x:y;;b:c; ;}", "a{x:y;b:c;}"},
      {"/* a\r */a{}", "/* a\r */a{}"},  // a comment holding a carriage return stays
      {"a b {c: 1px 2px}", "a b{c:1px 2px}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cssMinify(in), out) << in;
}

// Each result starts with a semicolon, even for empty input. The blank in "a+ ++b" has to stay:
// without it "a+++b" would be read as "a++ + b". Blanks inside strings and regular expressions are
// untouched.
TEST(MinifyTest, JavaScript) {
  const std::pair<std::string, std::string> cases[] = {
      {"var a = 1 ;", ";var a=1;"},
      {"", ";"},
      {"a + ++b", ";a+ ++b"},
      {"a - --b", ";a- --b"},
      {"a/b", ";a/b"},
      {"x; ", ";x;"},
      {"// c\nvar a = 1", ";var a=1"},
      {"var s = \"a b\" ;", ";var s=\"a b\";"},
      {"var r = /a b/ ;", ";var r=/a b/;"},
      {"if (a)\n{ b() }", ";if(a)\n{b()}"},
      {"a = \"x\\\" y\"", ";a=\"x\\\" y\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(jsMinify(in), out) << in;
}

// Each input ends inside an open string, comment, set or regular expression. The checked call
// reports this with false and a message, and jsMinify() then returns the input itself, without the
// leading semicolon.
TEST(MinifyTest, JavaScriptFailuresPassTheScriptUnchanged) {
  const std::pair<std::string, std::string> cases[] = {
      {"var s = 'abc", "!Unterminated string literal"},
      {"a /* x", "!Unterminated comment"},
      {"x = /[a", "!Unterminated set in Regular Expression literal"},
      {"x = /a", "!Unterminated Regular Expression literal"},
  };
  for (const auto& [in, error] : cases) {
    std::string out;
    std::string text;
    EXPECT_FALSE(jsMinifyChecked(in, out, text)) << in;
    EXPECT_EQ(text, error);
    EXPECT_EQ(jsMinify(in), in);
  }
}

// Each run is 1,048,576 characters long. No time is measured; work that grew with the square of
// the length would show as a test that hardly ends.
TEST(MinifyTest, LongRunsStayLinear) {
  const std::string css = "/*" + std::string(1 << 20, 'x') + "*/a { b : c }";
  EXPECT_EQ(cssMinify(css), "a{b:c}");
  const std::string html = "<p>" + std::string(1 << 20, ' ') + "</p>";
  EXPECT_EQ(htmlMinify(html), "<p> </p>");
}

// Runs minify() on an invented reply and returns the names of the transformations it registered.
// An empty list means the body is left alone.
struct MinifyChoiceTest : ::testing::Test {
  // `host_kinds` is the host's colon-separated list, such as "html:css", and a null `rule` means
  // that no page rule matched.
  std::vector<std::string> chosen(const char* content_type, const char* host_kinds, const PageRuleSettings* rule,
                                  OriginEncoding encoding = OriginEncoding::kIdentity) {
    FakeEdgeTransaction txn;
    txn.server_response.exists = true;
    txn.server_response.fields = {{"Content-Type", content_type}};
    HostConfig host;
    host.speed_optimization.auto_minify = host_kinds;
    minify(txn, host, rule, encoding);
    return txn.transformations;
  }
};

TEST_F(MinifyChoiceTest, KindsAndContentTypes) {
  using V = std::vector<std::string>;
  // The first two cases show that the content type is matched without regard to case and that
  // parameters such as the charset do not matter.
  EXPECT_EQ(chosen("text/html; charset=utf-8", "html", nullptr), V{"html minify"});
  EXPECT_EQ(chosen("Application/JavaScript; charset=utf-8", "css:js", nullptr), V{"js minify"});
  EXPECT_EQ(chosen("application/javascript", "html:css", nullptr), V{});
  EXPECT_EQ(chosen("text/css", "html:css:js", nullptr), V{"css minify"});
  EXPECT_EQ(chosen("text/html", "html", nullptr, OriginEncoding::kOther), V{});
  PageRuleSettings off;
  off.disable_perf = true;
  // The host asks for html here, but disable_perf in the rule wins.
  EXPECT_EQ(chosen("text/html", "html", &off), V{});
  PageRuleSettings css_only;
  css_only.has_auto_minify = true;
  css_only.suffix = "css";
  // A rule's own list replaces the host's instead of adding to it: html is now refused although
  // the host has it, and css is accepted although the host lists nothing.
  EXPECT_EQ(chosen("text/html", "html", &css_only), V{});
  EXPECT_EQ(chosen("text/css", "", &css_only), V{"css minify"});
  PageRuleSettings silent;  // a rule without auto_minify: the host decides
  EXPECT_EQ(chosen("text/html", "html", &silent), V{"html minify"});
}

TEST(HttpsLinksTest, Rewrites) {
  const std::pair<std::string, std::string> cases[] = {
      {"<a href=\"http://a.example/\">http://b.example</a>", "<a href=\"https://a.example/\">https://b.example</a>"},
      {"HTTP://a.example https://b.example", "HTTP://a.example https://b.example"},
      {"no links", "no links"},
      {"http://", "https://"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rewriteHttpsLinks(in), out) << in;
}

TEST(HttpsLinksTest, OnlyTextBodiesUnderAMatchingRule) {
  PageRuleSettings rule;
  rule.auto_https_rewrites = true;
  const std::pair<const char*, bool> types[] = {
      {"text/html", true},        {"application/javascript", true}, {"application/json", true},
      {"image/svg+xml", true},    {"image/png", false},             {"application/octet-stream", false},
      {"", false},
  };
  // A new transaction for each type, since registered transformations add up and would spoil the
  // count.
  for (const auto& [type, rewritten] : types) {
    FakeEdgeTransaction txn;
    txn.server_response.exists = true;
    txn.server_response.fields = {{"Content-Type", type}};
    httpsRewrites(txn, &rule, OriginEncoding::kIdentity);
    EXPECT_EQ(txn.transformations.size(), rewritten ? 1u : 0u) << type;
  }
  // One transaction serves both negative cases, no rule and a rule with the option left at its
  // default, so the single check at the end covers both.
  FakeEdgeTransaction txn;
  txn.server_response.exists = true;
  txn.server_response.fields = {{"Content-Type", "text/html"}};
  httpsRewrites(txn, nullptr, OriginEncoding::kIdentity);
  PageRuleSettings without;
  httpsRewrites(txn, &without, OriginEncoding::kIdentity);
  EXPECT_TRUE(txn.transformations.empty());
}

TEST(HttpsLinksTest, RunsOnTheMinifiedBody) {
  FakeEdgeTransaction txn;
  txn.server_response.exists = true;
  txn.server_response.fields = {{"Content-Type", "text/html"}};
  HostConfig host;
  host.speed_optimization.auto_minify = "html";
  PageRuleSettings rule;
  rule.auto_https_rewrites = true;
  minify(txn, host, &rule, OriginEncoding::kIdentity);
  httpsRewrites(txn, &rule, OriginEncoding::kIdentity);
  // Both steps show in the result: the line break between the tags became one blank, and the link
  // became https.
  EXPECT_EQ(txn.rewrite("<a href=\"http://x/\">\n</a>"), "<a href=\"https://x/\"> </a>");
}

}  // namespace
}  // namespace tavrel
