#include "pkg/xnet/url/url.h"

#include <gtest/gtest.h>

#include <string>

namespace url {
namespace {

TEST(IsHttpUrlTest, Table) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"http://example.com", true},
      {"https://example.com/", true},
      {"http://cc.example.com:8080/api/v1/heart?node=1&x=%20#top", true},
      {"https://1.2.3.4:443/report", true},
      {"http://localhost:9000", true},
      {"http://[::1]:8080/x", true},
      {"http://user:pw@example.com/", true},
      {"http://my_host.internal/", true},
      {"ftp://example.com/file", false},
      {"HTTP://example.com", false},  // letter case as written
      {"http://", false},
      {"http:///path", false},
      {"http://exa mple.com", false},
      {"http://example.com/a b", false},
      {" http://example.com", false},
      {"http://-bad.example.com", false},
      {"http://bad-.example.com", false},
      {"http://a..b.com", false},
      {"http://example.com:99999", false},
      {"http://example.com:0", false},
      {"http://example.com:port", false},
      {"http://256.1.1.1/", false},
      {"http://1.2.3/", false},
      {"http://[::1/", false},
      {"http://example.com/%zz", false},
      {"http://exa<mple>.com", false},
      {"httpx://example.com", false},
      {"", false},
      {"example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHttpUrl(c.text), c.want) << c.text;
}

TEST(IsValidUrlTest, OtherSchemes) {
  EXPECT_TRUE(IsValidUrl("ftp://example.com/file"));
  EXPECT_TRUE(IsValidUrl("amqp://guest:guest@127.0.0.1:5672/"));
  EXPECT_FALSE(IsValidUrl("not a url"));
  EXPECT_FALSE(IsValidUrl("/relative/path"));
}

TEST(HostPortTest, Table) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"http://example.com:8080/a?b#c", "example.com:8080"},
      {"http://user:pw@example.com/", "example.com"},
      {"https://[::1]:443", "[::1]:443"},
      {"http://host?x=1", "host"},
      {"example.com:8080", ""},
      {"http:///path", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostPort(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace url
