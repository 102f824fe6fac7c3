/*
 * Runs hostOfAuthority over a table of authorities, among them an empty one, a colon with no port
 * and an unclosed bracket; a failed case prints its input.
 */
#include <gtest/gtest.h>

#include "common/src/tsext/txn_ext.h"

namespace tsext {
namespace {

TEST(HostOfAuthority, DropsPortAndBrackets) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.example.com", "a.example.com"},
      {"a.example.com:8080", "a.example.com"},
      {"[2001:db8::1]:80", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"localhost:", "localhost"},
      {"", ""},
      {"[broken", ""},
  };
  for (const auto& [authority, host] : cases) EXPECT_EQ(hostOfAuthority(authority), host) << authority;
}

}  // namespace
}  // namespace tsext
