/*
 * Runs the managed checks through the handler table on fake transactions and compares the whole
 * set of fired checks with the expected one, so a check that fires where it must stay quiet fails
 * a test just like one that misses. The requests are built from one quiet set of headers, which
 * small helpers change field by field. Further tests compare the pattern tests with a plain
 * substring search and show that the order in which checks and rule variables read a transaction
 * makes no difference. The last ones cover field stripping, address ranges and the identifiers of
 * the rule table.
 */
#include "plugins/firewall/waf/checks.h"

#include <bitset>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/firewall/fake_transaction.h"

namespace waf {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The crawler texts contain blanks and "//" and still leave check 5 quiet, because header values
// are tested for relative paths and line ends only. The address rows depend on this: with such a
// User-Agent, the client address alone decides whether a check fires.
constexpr char kGoogleUa[] = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
constexpr char kBingUa[] = "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)";
constexpr char kBaiduUa[] = "Mozilla/5.0(compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)";

// A request that fires none of the checks.
Headers cleanHeaders() {
  return {{"User-Agent", "curl/8"}, {"Accept", "text/html"}, {"Referer", "http://a.example/"}};
}

// One request and its expected outcome. The name is used only in the failure message, so it should
// tell the rows apart.
struct Case {
  const char* name;
  std::string path;
  std::string query;
  Headers headers;
  int method;
  std::string address;
  std::vector<int> fired;  // the checks that fire, every other stays quiet
};

int m(cdn_common::HttpMethod method) { return static_cast<int>(method); }

// Works on its own copy, so calls can be nested and the caller's list stays as it was. The first
// field with exactly this name, letter case included, gets the value; without one, the field is
// appended, as X-Note is in the rows below.
Headers with(Headers headers, const std::string& name, const std::string& value) {
  for (auto& [n, v] : headers) {
    if (n == name) {
      v = value;
      return headers;
    }
  }
  headers.emplace_back(name, value);
  return headers;
}

// Removes each field with exactly this name. A missing field differs from an empty one, which is
// made by the helper above with the value "".
Headers without(Headers headers, const std::string& name) {
  std::erase_if(headers, [&](const auto& field) { return field.first == name; });
  return headers;
}

TEST(ManagedChecksTest, EachCheckFiresExactlyOnItsRow) {
  using M = cdn_common::HttpMethod;
  const std::string v4 = "198.51.100.1";
  // One pattern often fires several checks: "//" in the path gives 5, 6 and 8, an encoded blank in
  // the query 5, 7 and 8. Letter case counts in the path, where a/%2F%2Fb fires nothing, but not
  // in header values, where %2F%2F in Accept fires 12 and %0A in X-Note fires 5.
  const std::vector<Case> cases = {
      {"clean", "a/b", "x=1", cleanHeaders(), m(M::kGet), v4, {}},
      {"double slash in path", "a//b", "", cleanHeaders(), m(M::kGet), v4, {5, 6, 8}},
      {"upper-case encoded slashes in path", "a/%2F%2Fb", "", cleanHeaders(), m(M::kGet), v4, {}},
      {"encoded slashes in Accept", "a", "", with(cleanHeaders(), "Accept", "text/%2F%2Fhtml"), m(M::kGet), v4, {12}},
      {"encoded blank in path", "a%20b", "", cleanHeaders(), m(M::kGet), v4, {5, 6, 8}},
      {"encoded blank in query", "a", "q=a%20b", cleanHeaders(), m(M::kGet), v4, {5, 7, 8}},
      {"relative path in query", "a", "f=../x", cleanHeaders(), m(M::kGet), v4, {5, 7, 8}},
      {"line feed in path", "a%0ab", "", cleanHeaders(), m(M::kGet), v4, {5, 6, 8}},
      {"relative path in Referer", "a", "", with(cleanHeaders(), "Referer", "http://a.example/../x"), m(M::kGet), v4,
       {5}},
      {"encoded line feed in a header, upper case", "a", "", with(cleanHeaders(), "X-Note", "a%0Ab"), m(M::kGet), v4,
       {5}},
      {"no Accept", "a", "", without(cleanHeaders(), "Accept"), m(M::kGet), v4, {13}},
      {"empty Accept", "a", "", with(cleanHeaders(), "Accept", ""), m(M::kGet), v4, {13}},
      {"blank Accept", "a", "", with(cleanHeaders(), "Accept", "   "), m(M::kGet), v4, {13}},
      {"blank inside Accept", "a", "", with(cleanHeaders(), "Accept", "text/html, */*"), m(M::kGet), v4, {12}},
      {"PURGE", "a", "", cleanHeaders(), m(M::kPurge), v4, {10, 11}},
      {"HEAD", "a", "", cleanHeaders(), m(M::kHead), v4, {11}},
      {"unknown method", "a", "", cleanHeaders(), m(M::kUnknown), v4, {9, 10, 11}},
      {"no User-Agent", "a", "", without(cleanHeaders(), "User-Agent"), m(M::kGet), v4, {0, 4}},
      {"empty User-Agent", "a", "", with(cleanHeaders(), "User-Agent", ""), m(M::kGet), v4, {0}},
      {"no Referer", "a", "", without(cleanHeaders(), "Referer"), m(M::kGet), v4, {15}},
      {"Google from its range", "a", "", with(cleanHeaders(), "User-Agent", kGoogleUa), m(M::kGet), "66.249.66.1", {}},
      {"Google from elsewhere", "a", "", with(cleanHeaders(), "User-Agent", kGoogleUa), m(M::kGet), "10.0.0.1", {3}},
      {"Google from 72.14.200.1", "a", "", with(cleanHeaders(), "User-Agent", kGoogleUa), m(M::kGet), "72.14.200.1",
       {}},
      {"Google over IPv6", "a", "", with(cleanHeaders(), "User-Agent", kGoogleUa), m(M::kGet), "2001:db8::1", {3}},
      {"Bing at the end of a range", "a", "", with(cleanHeaders(), "User-Agent", kBingUa), m(M::kGet), "13.95.0.0",
       {}},
      {"Bing past the end", "a", "", with(cleanHeaders(), "User-Agent", kBingUa), m(M::kGet), "13.95.0.1", {2}},
      {"Baidu from elsewhere", "a", "", with(cleanHeaders(), "User-Agent", kBaiduUa), m(M::kGet), v4, {1}},
      {"Baidu from its range", "a", "", with(cleanHeaders(), "User-Agent", kBaiduUa), m(M::kGet), "220.181.1.1", {}},
  };
  for (const Case& c : cases) {
    firewall::FakeTransaction t;
    t.request.host = "a.example";
    t.request.path = c.path;
    t.request.query = c.query;
    t.request.headers = c.headers;
    t.request.method_value = c.method;
    t.request.client_address = c.address;
    // Bit n stands for check n, so one comparison covers all checks of a row. A failure prints the
    // highest identifier first: {5, 6, 8} reads 0000000101100000.
    std::bitset<kManagedCount> expected;
    for (int id : c.fired) expected.set(static_cast<size_t>(id));
    std::bitset<kManagedCount> fired;
    for (size_t id = 0; id < kManagedCount; ++id) fired.set(id, handler[id](t));
    EXPECT_EQ(fired, expected) << c.name;
  }
}

// The pattern tests find exactly the texts of their groups, anywhere: each
// compared with a plain search for every text, on the texts themselves, at
// the start, middle and end of others, cut short, in upper case, and on
// their neighbours (the same bytes in other orders).
TEST(ManagedChecksTest, PatternTestsFindTheirTextsAnywhere) {
  // These lists are the reference for the pattern tests and must stay in lower case, because
  // folding changes the text searched and not the needle. "..%2f" is not among the relative paths
  // and serves below as a near miss.
  const std::vector<std::string> slashes = {"//", "%2f%2f", "/%2f", "%2f/"};
  const std::vector<std::string> relative = {"../", "%2e%2e%2f", ".%2e/", ".%2e%2f", "%2e.%2f", "%2e./", "%2e%2e/"};
  const std::vector<std::string> crlf = {"%0a", "%0d"};
  const std::vector<std::string> blank = {" ", "%20"};
  auto contains = [](const std::string& text, const std::vector<std::string>& needles, bool fold) {
    std::string subject = text;
    if (fold) {
      // The cast to unsigned char is needed because std::tolower is undefined for negative values
      // other than EOF, and char may be signed.
      for (char& c : subject) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const std::string& needle : needles) {
      if (subject.find(needle) != std::string::npos) return true;
    }
    return false;
  };
  // Hand-picked edge cases: the empty text, cut-off escapes, texts that match only once folded
  // ("%0A"), a needle after a stray "%" ("%%0a") and one that belongs to two groups ("..//" holds
  // both "../" and "//").
  std::vector<std::string> texts = {"", "a", "/", ".", "%", "%2", "%2e", "./.", "/./", "..%2f", "%2E%2e/", "%0A",
                                    "a.b/c%d", "%2e%2f", "%%0a", "..//", ".%2e.", "%2f%2e"};
  for (const auto* group : {&slashes, &relative, &crlf, &blank}) {
    for (const std::string& needle : *group) {
      std::string upper = needle;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Each needle gives eight texts. For the single blank, substr(1) and the shortened form are
      // both empty, which is allowed since the position equals the size.
      for (const std::string& t : {needle, "x" + needle, needle + "x", "ab" + needle + "cd", needle.substr(1),
                                   needle.substr(0, needle.size() - 1), upper, std::string(needle.rbegin(), needle.rend())}) {
        texts.push_back(t);
      }
    }
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(WafHelper::hasMultiSlashes(text), contains(text, slashes, false)) << text;
    EXPECT_EQ(WafHelper::hasRelativePaths(text), contains(text, relative, false)) << text;
    EXPECT_EQ(WafHelper::hasCRLF(text), contains(text, crlf, false)) << text;
    EXPECT_EQ(WafHelper::hasNull(text), contains(text, blank, false)) << text;
    std::vector<std::string> all = slashes;
    for (const auto* group : {&relative, &crlf, &blank}) all.insert(all.end(), group->begin(), group->end());
    EXPECT_EQ(WafHelper::hasAnyPattern(text), contains(text, all, false)) << text;
    // Accept: every group, letters folded, leading blanks dropped.
    firewall::FakeTransaction t;
    t.request.headers = {{"Accept", text}};
    // A text that is empty or all blanks gives npos and so an empty value. That is why the needle
    // " " must not fire the Accept check, while "x " keeps its trailing blank and must.
    const size_t start = text.find_first_not_of(' ');
    const std::string value = start == std::string::npos ? "" : text.substr(start);
    EXPECT_EQ(handler[kAcceptInvalid](t), contains(value, all, true)) << text;
    // Any header value: relative paths and line ends, letters folded.
    firewall::FakeTransaction u;
    u.request.headers = {{"X-Note", text}};
    std::vector<std::string> relative_or_crlf = relative;
    relative_or_crlf.insert(relative_or_crlf.end(), crlf.begin(), crlf.end());
    EXPECT_EQ(handler[kUrlInvalidUtf8](u), contains(value, relative_or_crlf, true)) << text;
  }
}

// The checks and the rule expressions share one read of User-Agent and
// Referer: whichever reads first, the checks see the same fields (missing,
// empty, blank, set) and the rules the same values.
TEST(ManagedChecksTest, ChecksAgreeWhetherOrNotTheRulesReadTheFieldsFirst) {
  using V = cdn_common::RequestVariable;
  const std::vector<Headers> requests = {
      cleanHeaders(),
      without(cleanHeaders(), "User-Agent"),
      with(cleanHeaders(), "User-Agent", ""),
      with(cleanHeaders(), "User-Agent", "  "),
      with(cleanHeaders(), "User-Agent", kGoogleUa),
      without(cleanHeaders(), "Referer"),
      with(cleanHeaders(), "Referer", ""),
      with(cleanHeaders(), "Referer", " http://b.example/x"),
      without(without(without(cleanHeaders(), "Referer"), "Accept"), "User-Agent"),
  };
  auto request = [](const Headers& headers) {
    auto t = std::make_unique<firewall::FakeTransaction>();
    t->request.host = "a.example";
    t->request.path = "a";
    t->request.headers = headers;
    t->request.client_address = "10.0.0.1";
    return t;
  };
  for (size_t r = 0; r < requests.size(); ++r) {
    const Headers& headers = requests[r];
    // The baseline: the checks run on a transaction whose variables no rule has read.
    auto alone = request(headers);
    std::bitset<kManagedCount> expected;
    for (size_t id = 0; id < kManagedCount; ++id) expected.set(id, handler[id](*alone));
    for (bool checks_first : {false, true}) {
      auto shared = request(headers);
      std::bitset<kManagedCount> fired;
      if (checks_first) {
        for (size_t id = 0; id < kManagedCount; ++id) fired.set(id, handler[id](*shared));
      }
      // The values are copied out here, after the checks in one round and before them in the
      // other. Both rounds must agree with variables built from a request that no check has
      // touched.
      const std::string user_agent = shared->variables().value(V::kUserAgent);
      const std::string referer = shared->variables().value(V::kReferer);
      if (!checks_first) {
        for (size_t id = 0; id < kManagedCount; ++id) fired.set(id, handler[id](*shared));
      }
      EXPECT_EQ(fired, expected) << "request " << r << ", checks first: " << checks_first;
      auto other = request(headers);
      cdn_common::RequestVariables fresh(*other);
      EXPECT_EQ(user_agent, fresh.value(V::kUserAgent)) << "request " << r;
      EXPECT_EQ(referer, fresh.value(V::kReferer)) << "request " << r;
    }
  }
}

// Only the first colon separates, so "A: b: c" gives "b: c". A value of blanks alone becomes
// empty.
TEST(ManagedChecksTest, FieldNameStripping) {
  EXPECT_EQ(WafHelper::stripHttpFieldName("Accept:   text/html"), "text/html");
  EXPECT_EQ(WafHelper::stripHttpFieldName("Accept:"), "");
  EXPECT_EQ(WafHelper::stripHttpFieldName("Accept:  "), "");
  EXPECT_EQ(WafHelper::stripHttpFieldName("no colon"), "no colon");
  EXPECT_EQ(WafHelper::stripHttpFieldName("A: b: c"), "b: c");
}

TEST(ManagedChecksTest, AddressRanges) {
  EXPECT_TRUE(isInRange("0.0.0.0", "255.255.255.255", "255.255.255.255"));
  EXPECT_FALSE(isInRange("1.0.0.0", "1.0.0.255", "1.0.1.0"));
  EXPECT_FALSE(isInRange("1.0.0.0", "1.0.0.255", "1.0.0.1234"));
  EXPECT_FALSE(isInRange("1.0.0.0", "1.0.0.255", "1111.0000.0000.1"));  // longer than 15
  EXPECT_FALSE(isInRange("1.0.0.0", "1.0.0.255", "::1"));
  EXPECT_FALSE(ipIsWhiteList(firewall::Bot::kBotNone, "66.249.66.1"));
}

// Rules arrive by identifier and are turned into a check number by their row, so a repeated
// identifier would make the later row unreachable. The last line ties one known identifier to its
// enum value, which would show a shift of the rows up to it.
TEST(ManagedChecksTest, RuleTableHasSixteenDistinctIdentifiers) {
  for (size_t i = 0; i < kManagedCount; ++i) {
    EXPECT_EQ(rule_infos[i].id.size(), 32u) << i;
    for (size_t j = i + 1; j < kManagedCount; ++j) EXPECT_NE(rule_infos[i].id, rule_infos[j].id);
  }
  EXPECT_EQ(rule_infos[kOutOfProxyRange].id, "b22eb963e8b8ba77255806f29ab9963f");
}

}  // namespace
}  // namespace waf
