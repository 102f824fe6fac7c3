/*
 * Checks the redirect decision by itself and its effect on a transaction. The first two tests call
 * decideRedirect directly with fixed hosts and ports; the last runs processRedirect on a fake
 * transaction and looks at the redirect target or the Location header it leaves behind.
 */
#include "plugins/tavrel/origin_redirect.h"

#include <gtest/gtest.h>

#include "plugins/tavrel/fake_edge_transaction.h"

namespace tavrel {
namespace {

// Public host P = site.test, origin host O = origin.test.
TEST(OriginRedirectTest, Decisions) {
  // One call and its expected answer. When `decided` is false there is no decision to look into,
  // so `follow` and `result` aren't compared.
  struct Case {
    int status;
    bool following;
    const char* location;
    bool decided;
    bool follow;
    const char* result;
  } cases[] = {
      {302, false, "http://origin.test/a", true, false, "http://site.test/a"},
      {302, false, "http://origin.test", true, false, "http://site.test/"},
      {302, false, "http://origin.test:8080/a", true, false, "http://site.test:8080/a"},
      {302, false, "http://ORIGIN.test/Img/A.png?Q=1", true, false, "http://site.test/Img/A.png?Q=1"},
      {302, true, "http://site.test/b", true, true, "http://origin.test/b"},
      {302, true, "http://Site.Test/Img/A.png", true, true, "http://origin.test/Img/A.png"},
      {302, true, "http://origin.test/c", true, true, "http://origin.test/c"},
      {302, true, "https://site.test:8443/b", true, true, "https://origin.test:8443/b"},
      {302, true, "http://site.test/dir/", true, false, "http://site.test/dir/"},  // ends with "/": not followed
      {302, true, "http://origin.test/dir/", true, false, "http://site.test/dir/"},
      {399, true, "http://site.test/b", true, true, "http://origin.test/b"},
      {302, true, "http://169.254.169.254/latest", true, false, "http://169.254.169.254/latest"},  // other host
      {302, false, "http://other.example/x", true, false, "http://other.example/x"},
      {302, true, "http://site.test@evil.example/", false, false, ""},
      {302, true, "/login", false, false, ""},  // relative: the client's
      {304, true, "http://site.test/b", false, false, ""},
      {200, true, "http://site.test/b", false, false, ""},
  };
  for (const Case& c : cases) {
    const auto d = decideRedirect(c.status, c.location, "site.test", "origin.test", 80, c.following);
    // Must be an ASSERT: if the presence differs from the table, the test stops here.
    ASSERT_EQ(d.has_value(), c.decided) << c.location;
    if (!d) continue;
    EXPECT_EQ(d->follow, c.follow) << c.location;
    EXPECT_EQ(d->location, c.result) << c.location;
  }
}

// A followed Location without a port gets the origin's port, so /b goes to 8080. A port written in
// the Location wins, so 81 stays 81. Port 443 is left out of an https address because it is that
// scheme's default.
TEST(OriginRedirectTest, FollowedToTheOriginsPort) {
  EXPECT_EQ(decideRedirect(302, "http://site.test/b", "site.test", "127.0.0.1", 8080, true)->location,
            "http://127.0.0.1:8080/b");
  EXPECT_EQ(decideRedirect(302, "http://site.test:81/b", "site.test", "127.0.0.1", 8080, true)->location,
            "http://127.0.0.1:81/b");
  EXPECT_EQ(decideRedirect(302, "https://site.test/b", "site.test", "o.test", 443, true)->location,
            "https://o.test/b");
}

// Runs three steps on one transaction, each changing only what it needs: a followed redirect, one
// handed to the client, and a reply without a Location. The origin's host isn't set here;
// origin.test in the expected address comes from the fake's defaults.
TEST(OriginRedirectTest, FollowedOrRewrittenOnTheTransaction) {
  HostConfig host;
  host.network.enable_redirect = true;
  FakeEdgeTransaction txn;
  txn.client.host = "site.test";
  txn.server_response.exists = true;
  txn.server_response.status_value = 301;
  txn.server_response.fields = {{"Location", "http://site.test/new"}};
  EXPECT_TRUE(processRedirect(txn, host));
  EXPECT_EQ(txn.redirect_url, "http://origin.test/new");

  // With the switch off the origin's host must not reach the client, so the header itself is
  // changed to the public host and the call returns false.
  host.network.enable_redirect = false;
  txn.server_response.fields = {{"Location", "http://origin.test/new"}};
  EXPECT_FALSE(processRedirect(txn, host));
  EXPECT_EQ(txn.server_response.firstValue("Location"), "http://site.test/new");

  txn.server_response.fields.clear();  // no Location: nothing
  EXPECT_FALSE(processRedirect(txn, host));
}

}  // namespace
}  // namespace tavrel
