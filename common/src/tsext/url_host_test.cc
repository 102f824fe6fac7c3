#include <gtest/gtest.h>

#include "common/src/tsext/txn_ext.h"

namespace tsext {
namespace {

TEST(HostOfUrl, TakesTheHostOfAnAbsoluteUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://a.example.com/x?y=1", "a.example.com"},
      {"http://a.example.com:8080/", "a.example.com"},
      {"https://user:pw@b.example.com/p", "b.example.com"},
      {"http://[2001:db8::1]:80/", "2001:db8::1"},
      {"http://localhost", "localhost"},
      {"http://h?q", "h"},
      {"/relative/path", ""},
      {"http://[broken/", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(hostOfUrl(url), host) << url;
}

}  // namespace
}  // namespace tsext
