#include "common/rabbitmq/url.h"

#include <gtest/gtest.h>

namespace rabbitmq {
namespace {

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
}

TEST(ParseURLTest, ReadsTheParts) {
  auto u = ParseURL("amqp://bob:s%2Fecret@10.0.0.1:5673/prod");
  ASSERT_TRUE(u.ok()) << u.error().ToString();
  EXPECT_FALSE(u->tls);
  EXPECT_EQ(u->user, "bob");
  EXPECT_EQ(u->password, "s/ecret");
  EXPECT_EQ(u->host, "10.0.0.1");
  EXPECT_EQ(u->port, 5673);
  EXPECT_EQ(u->vhost, "prod");
}

TEST(ParseURLTest, Defaults) {
  struct Case {
    const char* in;
    bool tls;
    const char* user;
    const char* password;
    const char* host;
    int port;
    const char* vhost;
  };
  const Case cases[] = {
      {"amqp://h", false, "guest", "guest", "h", 5672, "/"},
      {"amqp://h/", false, "guest", "guest", "h", 5672, "/"},
      {"AMQPS://h", true, "guest", "guest", "h", 5671, "/"},
      {"amqp://u@h/%2f", false, "u", "guest", "h", 5672, "/"},
      {"amqp://", false, "guest", "guest", "localhost", 5672, "/"},
      {"amqp://u:p@[::1]:1234/v", false, "u", "p", "::1", 1234, "v"},
      {"amqp://u:p@h:1/v?heartbeat=5#x", false, "u", "p", "h", 1, "v"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().ToString();
    EXPECT_EQ(u->tls, c.tls) << c.in;
    EXPECT_EQ(u->user, c.user) << c.in;
    EXPECT_EQ(u->password, c.password) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->vhost, c.vhost) << c.in;
  }
}

TEST(ParseURLTest, RejectsBadInputWithoutShowingThePassword) {
  const char* bad[] = {
      "http://u:topsecret@h/",      "amqp://u:topsecret@h:0/",     "amqp://u:topsecret@h:70000/",
      "amqp://u:topsecret@h:x/",    "amqp://u:top%zzsecret@h/",    "amqp://u:topsecret@[::1/",
      "u:topsecret@h",
  };
  for (const char* in : bad) {
    auto u = ParseURL(in);
    ASSERT_FALSE(u.ok()) << in;
    EXPECT_EQ(u.error().ToString().find("topsecret"), std::string::npos) << u.error().ToString();
  }
}

}  // namespace
}  // namespace rabbitmq
