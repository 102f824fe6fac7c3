#include "internal/fennick/url/url.h"

#include <gtest/gtest.h>

namespace fennick::url {
namespace {

TEST(FennickUrlTest, HostAndPort) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  } cases[] = {
      {"http://cc.example.com:8080/api?x=1", "cc.example.com", "8080"},
      {"https://cc.example.com/api", "cc.example.com", ""},  // no default port from the scheme
      {"http://user:secret@1.2.3.4:81", "1.2.3.4", "81"},
      {"http://[::1]:8080/x", "::1", "8080"},
      {"http://[::1]/x", "", ""},  // a bracketed literal without a port does not split
      {"amqp://broker.local:5672", "broker.local", "5672"},
  };
  for (const auto& c : cases) {
    auto host = ParseHost(c.text);
    auto port = ParsePort(c.text);
    ASSERT_TRUE(host.ok() && port.ok()) << c.text;
    EXPECT_EQ(*host, c.host) << c.text;
    EXPECT_EQ(*port, c.port) << c.text;
  }
}

TEST(FennickUrlTest, InvalidTexts) {
  for (const char* text : {"not a url", "", "cc.example.com", "http://", "http://exa mple.com", "http://h:99999"}) {
    auto host = ParseHost(text);
    ASSERT_FALSE(host.ok()) << text;
    EXPECT_EQ(host.error().Text(), "invalid url format");
    EXPECT_FALSE(ParsePort(text).ok()) << text;
  }
}

}  // namespace
}  // namespace fennick::url
