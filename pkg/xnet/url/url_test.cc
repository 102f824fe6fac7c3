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

TEST(RedactURLTest, HidesThePasswordAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"amqp://user:secret@broker.example:5672/vhost", "amqp://user:xxxxx@broker.example:5672/vhost"},
      {"amqps://user:secret@[::1]:5671/", "amqps://user:xxxxx@[::1]:5671/"},
      {"amqp://user:pa%40ss@host/", "amqp://user:xxxxx@host/"},
      // An unescaped "@" inside the password: everything up to the last "@".
      {"amqp://user:pa@ss@host/", "amqp://user:xxxxx@host/"},
      {"amqp://:secret@host", "amqp://:xxxxx@host"},
      {"amqp://user:@host", "amqp://user:xxxxx@host"},
      {"amqp://user:secret@host/v?heartbeat=10", "amqp://user:xxxxx@host/v?heartbeat=10"},
      // No password: nothing to hide.
      {"amqp://user@host:5672/", "amqp://user@host:5672/"},
      {"amqp://host:5672/", "amqp://host:5672/"},
      // An "@" in the path looks like malformed credentials: hiding wins.
      {"amqp://host:5672/v@x", "amqp://host:xxxxx@x"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
  }
}

TEST(RedactURLTest, NeverLeavesThePasswordInMalformedInput) {
  // A "/" in an unescaped password ends the authority for a URL parser; the
  // redaction must still hide all of it.
  std::string out = RedactURL("amqp://user:se/cret@host/");
  EXPECT_EQ(out.find("se/cret"), std::string::npos) << out;
  EXPECT_EQ(out.find("cret"), std::string::npos) << out;
}

TEST(RedactURLsTest, RedactsEveryAddressInAText) {
  EXPECT_EQ(RedactURLs("dial amqp://u:p1@h1:1/: refused; then amqps://v:p2@h2/x failed"),
            "dial amqp://u:xxxxx@h1:1/: refused; then amqps://v:xxxxx@h2/x failed");
  EXPECT_EQ(RedactURLs("url=\"amqp://u:p@h/\""), "url=\"amqp://u:xxxxx@h/\"");
  EXPECT_EQ(RedactURLs("no address here"), "no address here");
  EXPECT_EQ(RedactURLs("http://plain/path and amqp://h"), "http://plain/path and amqp://h");
  EXPECT_EQ(RedactURLs("heart_addr: \"http://user:PASSWORD@host/\" up: \"https://a:b@c:1/x\""),
            "heart_addr: \"http://user:xxxxx@host/\" up: \"https://a:xxxxx@c:1/x\"");
}

}  // namespace
}  // namespace url
