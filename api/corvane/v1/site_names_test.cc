/*
 * Feeds tables of inputs to the name checks and compares each verdict with the expected one. The
 * first tests call the single checks for host names, origin addresses and configuration tokens;
 * the later ones go through the two validators and also look at the reason, describe text and
 * metadata of the refusal. Sites are built from JSON, so a case reads like an order.
 */
#include "api/corvane/v1/site_names.h"

#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/util/json_util.h>

namespace corvane::v1 {
namespace {

using std::string_literals::operator""s;

// Two flags, because "@" and "*" alone are valid record names but not host names. A case with host
// true and subdomain false cannot hold, since each host name is also accepted as a record name.
struct NameCase {
  std::string name;
  bool host;       // IsSafeHostName
  bool subdomain;  // IsSafeSubdomainName
};

// A name of `size` characters made of 9-character labels and one shorter last.
std::string Dotted(size_t size) {
  // Every tenth character is a dot, so no label comes near 63 and only the total length decides.
  // Dotted(253) is 25 groups of ten plus three letters.
  std::string out;
  while (out.size() < size) out += (out.size() % 10 == 9) ? '.' : 'a';
  // A size divisible by ten would end in a dot and be refused for that instead of its length. The
  // size must be at least 1, as back() needs a character.
  if (out.back() == '.') out.back() = 'b';
  return out;
}

TEST(SiteNamesTest, HostAndSubdomainNames) {
  // The s suffix keeps an embedded NUL: "a\0b"s has three characters, while the plain literal
  // would end after "a" and be accepted. Only one prefix is removed, so "*.@.example.com" leaves
  // "@.example.com" and fails. The prefix does not count towards the length, so "@." plus 253
  // characters passes.
  const NameCase cases[] = {
      {"example.com", true, true},
      {"www.example.com", true, true},
      {"a-b_c.Example.COM", true, true},
      {"*.example.com", true, true},
      {"@.example.com", true, true},
      {"localhost", true, true},
      {"127.0.0.1", true, true},
      {"www", true, true},
      {"@", false, true},
      {"*", false, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"../etc", false, false},
      {"a..b", false, false},
      {".example.com", false, false},
      {"example.com.", false, false},
      {"a/b", false, false},
      {"a\\b", false, false},
      {"a b", false, false},
      {"a\tb", false, false},
      {"a\nb.com", false, false},
      {"a\0b"s, false, false},
      {"a\x7f"s, false, false},
      {"a:80", false, false},
      {"a\"b", false, false},
      {"*", false, true},
      {"**.example.com", false, false},
      {"www.*.example.com", false, false},
      {"*.@.example.com", false, false},
      {"@@.example.com", false, false},
      {"*.", false, false},
      {"@.", false, false},
      {"例子.com", false, false},
      // DNS length limits: 63 per label, 253 for the name.
      {std::string(63, 'a') + ".com", true, true},
      {std::string(64, 'a') + ".com", false, false},
      {"*." + std::string(64, 'a'), false, false},
      {Dotted(253), true, true},
      {Dotted(254), false, false},
      {"@." + Dotted(253), true, true},
      {"@." + Dotted(254), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSafeHostName(c.name), c.host);
    EXPECT_EQ(IsSafeSubdomainName(c.name), c.subdomain);
  }
}

TEST(SiteNamesTest, OriginAddresses) {
  const std::pair<std::string, bool> cases[] = {
      {"10.0.0.1", true},         {"origin.example.com", true}, {"::1", true},
      {"[2001:db8::1]", true},    {"2001:db8::10.0.0.1", true},  {"10.0.0.1:80", false},
      {"a b", false},             {"a/b", false},                {"..", false},
      {"*.example.com", false},   {"x\ny", false},               {"[::1", false},
  };
  for (const auto& [addr, ok] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(IsSafeOriginAddress(addr), ok);
  }
}

TEST(SiteNamesTest, ConfigTokens) {
  // An empty token passes because no character offends. "é" fails since its UTF-8 bytes lie above
  // 0x7f, and a line feed fails because it would begin a new configuration line.
  const std::pair<std::string, bool> cases[] = {
      {"example.com/images/*", true},
      {"*.example.com/*.jpg?x=1&y='2'", true},
      {"", true},
      {"a b", false},
      {"a\tb", false},
      {"a\nurl_regex=.*", false},
      {"a\rb", false},
      {"a\0b"s, false},
      {"a\"b", false},
      {"a\\b", false},
      {"é", false},
  };
  for (const auto& [token, ok] : cases) {
    SCOPED_TRACE(token);
    EXPECT_EQ(IsSafeConfigToken(token), ok);
  }
}

TEST(SiteNamesTest, CertificateDomain) {
  // An Error converts to true when it holds an error, so EXPECT_FALSE means the domain was
  // accepted.
  EXPECT_FALSE(ValidateCertificateDomain("example.com"));
  EXPECT_FALSE(ValidateCertificateDomain("*.example.com"));
  auto err = ValidateCertificateDomain("../../etc/passwd");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.reason(), "RequestBodyInvalid");
  EXPECT_EQ(err.code(), 400);
  EXPECT_EQ(err.Meta("describe"), "无效的域名");
  EXPECT_EQ(err.Meta("domain"), "../../etc/passwd");
  // An empty domain is refused here, whereas ValidateSiteNames lets it pass.
  EXPECT_TRUE(ValidateCertificateDomain(""));
}

// Uses the default parse options, under which an unknown key is an error, so a misspelled key in a
// case fails the test.
Site SiteFromJson(const std::string& json) {
  Site s;
  auto st = google::protobuf::util::JsonStringToMessage(json, &s);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return s;
}

// key and value name one metadata entry the refusal must carry; both stay unused when describe is
// empty.
struct SiteCase {
  const char* what;
  std::string json;
  std::string describe;  // empty: accepted
  std::string key;
  std::string value;
};

TEST(SiteNamesTest, SiteNames) {
  // In the raw strings \n is a JSON escape that the parser turns into a line feed, which the
  // expected value writes as a C++ escape. The second record of the plain site has type "a" to
  // show that case does not matter.
  const SiteCase cases[] = {
      {"plain site", R"({"id":"s1","domain":"example.com","subdomain":{"data":[
          {"Type":"A","name":"www","value":"10.0.0.1","originProtocol":{"domain":"o.example.net"}},
          {"Type":"a","name":"@","value":"::1"},{"Type":"A","name":"*","value":"origin.example.net"}]},
          "pageRuleConfig":{"data":[{"url":"example.com/img/*"}]}})",
       "", "", ""},
      {"empty domain left to the required rule", R"({"id":"s1"})", "", "", ""},
      {"domain with a slash", R"({"id":"s1","domain":"../x"})", "无效的域名", "domain", "../x"},
      {"record name with a blank", R"({"id":"s1","domain":"e.com","subdomain":{"data":[{"Type":"A","name":"w w"}]}})",
       "无效的域名", "domain", "w w"},
      {"empty record name", R"({"id":"s1","domain":"e.com","subdomain":{"data":[{"Type":"A","name":""}]}})",
       "无效的域名", "domain", ""},
      {"other record types are not examined",
       R"({"id":"s1","domain":"e.com","subdomain":{"data":[{"Type":"TXT","name":"_x y","value":"v=spf1 -all"}]}})",
       "", "", ""},
      {"address with a line end",
       R"({"id":"s1","domain":"e.com","subdomain":{"data":[{"Type":"A","name":"w","value":"1.2.3.4\nx"}]}})",
       "无效的回源地址", "addr", "1.2.3.4\nx"},
      {"origin host with a blank",
       R"({"id":"s1","domain":"e.com","subdomain":{"data":[{"Type":"A","name":"w","originProtocol":{"domain":"a b"}}]}})",
       "无效的回源域名", "domain", "a b"},
      {"page-rule url with a blank", R"({"id":"s1","domain":"e.com","pageRuleConfig":{"data":[{"url":"e.com/a b"}]}})",
       "无效的url", "url", "e.com/a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto err = ValidateSiteNames(SiteFromJson(c.json));
    // Accepted cases stop here, as the checks below read a refusal.
    if (c.describe.empty()) {
      EXPECT_FALSE(err) << err.ToString();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.reason(), "RequestBodyInvalid");
    EXPECT_EQ(err.Meta("describe"), c.describe);
    EXPECT_EQ(err.Meta(c.key), c.value);
    EXPECT_EQ(err.Meta("id"), "s1");
  }
}

}  // namespace
}  // namespace corvane::v1
