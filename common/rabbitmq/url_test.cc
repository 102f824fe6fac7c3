#include "common/rabbitmq/url.h"

#include <gtest/gtest.h>

namespace rabbitmq {
namespace {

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
