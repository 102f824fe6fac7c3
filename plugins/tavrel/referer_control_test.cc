/*
 * Checks refererHost on complete and malformed URLs, and the pure antiStealingLink overload on
 * combinations of switches, lists and referers. Both tests walk a table. The decision test builds
 * a new HostConfig and a new fake request for each row, so no setting carries over from one row to
 * the next.
 */
#include "plugins/tavrel/referer_control.h"

#include <gtest/gtest.h>

#include "common/src/fake_request_view.h"

namespace tavrel {
namespace {

TEST(RefererControlTest, RefererHost) {
  // The host keeps its letter case, since folding is left to the glob match. "1http" fails because
  // a scheme may not start with a digit, and "//a.example/" because it has no "://". The URL
  // without a path shows that the authority may run to the end of the text.
  const std::pair<const char*, const char*> cases[] = {
      {"http://Shop.Example/a?b", "Shop.Example"}, {"https://u:p@a.example:8443/x", "a.example"},
      {"http://[2001:db8::1]:80/", "2001:db8::1"}, {"a.example/path", ""},
      {"//a.example/", ""},                       {"1http://a.example/", ""},
      {"http://a.example", "a.example"},
  };
  for (const auto& [referer, host] : cases) EXPECT_EQ(refererHost(referer), host) << referer;
}

TEST(RefererControlTest, Decisions) {
  struct Case {
    bool acl;
    bool guard;
    bool allow_empty;
    std::vector<std::string> allow;
    std::vector<std::string> block;
    const char* referer;  // nullptr: no field
    bool allowed;
  } cases[] = {
      {false, true, false, {}, {}, "http://evil.example/", true},   // host check off
      {true, false, false, {}, {}, "http://evil.example/", true},   // node check off
      {true, true, true, {}, {}, nullptr, true},
      {true, true, false, {}, {}, nullptr, false},
      {true, true, true, {}, {}, "", true},                          // empty value: as absent
      {true, true, false, {}, {}, "", false},
      {true, true, false, {"*.Good.Example"}, {}, "http://img.good.example/a", true},  // case folded
      {true, true, false, {}, {}, "http://a.example/", false},       // empty lists: refused
      {true, true, false, {"x.example"}, {"other.example"}, "http://a.example/", false},
      {true, true, false, {"a.example"}, {"a.example"}, "http://a.example/", true},  // allow list first
      {true, true, false, {"a.example"}, {}, "a.example/path", false},  // no scheme: empty host
      // The glob matcher matches no pattern against an empty subject.
      {true, true, false, {"*"}, {}, "a.example/path", false},
  };
  for (const Case& c : cases) {
    HostConfig host;
    host.referer_acl_enable = c.acl;
    host.referer_allow_empty = c.allow_empty;
    host.referer_allow_list = c.allow;
    host.referer_block_list = c.block;
    cdn_common::FakeRequestView request;
    // A null referer adds no field, while "" adds a field with an empty value. Both kinds of row
    // must end at referer_allow_empty.
    if (c.referer) request.headers = {{"Referer", c.referer}};
    EXPECT_EQ(antiStealingLink(request, host, c.guard), c.allowed) << (c.referer ? c.referer : "(none)");
  }
}

}  // namespace
}  // namespace tavrel
