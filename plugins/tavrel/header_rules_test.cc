// Request and response header rules, on the seams' fakes.
#include <gtest/gtest.h>

#include "common/src/lua_expr.h"
#include "plugins/tavrel/fake_edge_transaction.h"
#include "plugins/tavrel/request_header_rules.h"
#include "plugins/tavrel/response_header_rules.h"

namespace tavrel {
namespace {

struct RequestHeaderRulesTest : ::testing::Test {
  RequestHeaderRulesTest() {
    txn.client.host = "site.test";
    txn.client.client_address = "192.0.2.7";
    txn.incoming_address = "198.51.100.1";
    txn.server_request.exists = true;
  }
  void trueClientIp(std::string mode) {
    host.network.true_client_ip_header.enable = true;
    host.network.true_client_ip_header.value = std::move(mode);
  }
  FakeEdgeTransaction txn;
  HostConfig host;
};

TEST_F(RequestHeaderRulesTest, TrueClientIpModes) {
  struct Case {
    const char* mode;
    std::vector<std::pair<std::string, std::string>> sent;  // origin request fields before
    const char* forwarded;
    const char* true_client;
  } cases[] = {
      {"$standard_x_forwarded_for", {}, "192.0.2.7,198.51.100.1", "192.0.2.7"},
      {"$standard_x_forwarded_for", {{"X-Forwarded-For", "203.0.113.5, 192.0.2.7"}},
       "203.0.113.5,192.0.2.7,198.51.100.1", "192.0.2.7"},
      {"$transparent_x_forwarded_for", {}, "192.0.2.7", "192.0.2.7"},
      // The client's own chain goes on, but never as the trusted address.
      {"$transparent_x_forwarded_for", {{"X-Forwarded-For", "10.9.9.9"}}, "10.9.9.9", "192.0.2.7"},
      {"10.0.0.1", {}, "10.0.0.1", "10.0.0.1"},
      {"", {}, "", ""},
  };
  for (const Case& c : cases) {
    txn.server_request.fields = c.sent;
    trueClientIp(c.mode);
    applyRequestHeaderRules(txn, host, nullptr);
    EXPECT_EQ(txn.server_request.fieldValues("X-Forwarded-For"), c.forwarded) << c.mode;
    EXPECT_EQ(txn.server_request.fieldValues("True-Client-IP"), c.true_client) << c.mode;
  }
}

TEST_F(RequestHeaderRulesTest, RandomModeGivesBothTheSamePair) {
  trueClientIp("$random_x_forwarded_for");
  applyRequestHeaderRules(txn, host, nullptr);
  const std::string first = txn.server_request.fieldValues("X-Forwarded-For").value_or("");
  EXPECT_EQ(std::count(first.begin(), first.end(), '.'), 6);
  EXPECT_EQ(txn.server_request.fieldValues("True-Client-IP"), first);
}

TEST_F(RequestHeaderRulesTest, PageRuleDecidesAloneWhenOneMatched) {
  trueClientIp("1.2.3.4");
  host.network.enable_ipcountry = true;
  PageRuleSettings rule;  // carries neither setting
  applyRequestHeaderRules(txn, host, &rule);
  EXPECT_FALSE(txn.server_request.hasField("True-Client-IP"));
  EXPECT_FALSE(txn.server_request.hasField("IPCountry"));

  host.network.true_client_ip_header.enable = false;
  host.network.enable_ipcountry = false;
  rule.true_client_ip_header = true;
  rule.ip_country_header = true;
  applyRequestHeaderRules(txn, host, &rule);
  EXPECT_EQ(txn.server_request.firstValue("True-Client-IP"), "1.2.3.4");
  EXPECT_TRUE(txn.server_request.hasField("IPCountry"));  // empty: no location database here
}

TEST_F(RequestHeaderRulesTest, EveryOriginRequestAsksForIdentity) {
  txn.server_request.fields = {{"Accept-Encoding", "gzip, br"}};
  applyRequestHeaderRules(txn, host, nullptr);
  EXPECT_EQ(txn.server_request.all("Accept-Encoding"), std::vector<std::string>{"identity"});
}

TEST_F(RequestHeaderRulesTest, VisitorLocationHeadersAreWrittenEvenAfterAFailedLookup) {
  host.rules.add_visitor_location = true;
  host.network.enable_ipcountry = true;
  applyRequestHeaderRules(txn, host, nullptr);
  for (const char* name : {"IPContinent", "IPCountry", "IPCity", "IPLongitude", "IPLatitude"}) {
    EXPECT_EQ(txn.server_request.all(name), std::vector<std::string>{""}) << name;
  }
}

TEST_F(RequestHeaderRulesTest, RemoveVisitorIpRemovesEveryField) {
  host.rules.remove_visitor_ip = true;
  txn.server_request.fields = {{"X-Forwarded-For", "1.1.1.1"}, {"True-Client-IP", "1.1.1.1"},
                               {"X-Forwarded-For", "2.2.2.2"}, {"Via", "x"}};
  applyRequestHeaderRules(txn, host, nullptr);
  EXPECT_FALSE(txn.server_request.hasField("X-Forwarded-For"));
  EXPECT_FALSE(txn.server_request.hasField("True-Client-IP"));
  EXPECT_TRUE(txn.server_request.hasField("Via"));

  // Not while the true-client-IP feature writes them.
  trueClientIp("$transparent_x_forwarded_for");
  applyRequestHeaderRules(txn, host, nullptr);
  EXPECT_TRUE(txn.server_request.hasField("X-Forwarded-For"));
}

// A request or response header rule with its expression compiled.
template <typename Rule, std::vector<HttpHeaderRule> Rule::*kActions>
Rule headerRule(const char* expression, bool enable, std::vector<HttpHeaderRule> actions) {
  Rule r;
  r.enable = enable;
  r.expression = expression;
  r.expr = cdn_common::LuaExpr::compile(expression);
  r.*kActions = std::move(actions);
  return r;
}
constexpr auto requestRule = headerRule<RequestHeaderRule, &RequestHeaderRule::request_headers>;
constexpr auto responseRule = headerRule<ResponseHeaderRule, &ResponseHeaderRule::response_headers>;

TEST_F(RequestHeaderRulesTest, CustomRulesApplyInOrderAndOnlyWhenMatched) {
  host.rules.request_header_rules = {
      requestRule(R"(http.host eq "site.test")", true,
                  {{"X-A", "1", "static"}, {"X-Gone", "", "remove"}, {"X-D", "v", "dynamic"},
                   {"X-P", "v", "preserve"}, {"X-S", "v", "Static"}}),
      requestRule(R"(http.host eq "site.test")", true, {{"X-A", "2", "static"}}),
      requestRule(R"(http.host eq "other.test")", true, {{"X-B", "1", "static"}}),
      requestRule(R"(http.host eq "site.test")", false, {{"X-C", "1", "static"}}),
      requestRule(R"(http.host matches "(")", true, {{"X-E", "1", "static"}}),  // broken: no match
  };
  txn.server_request.fields = {{"X-Gone", "x"}, {"X-Gone", "y"}};
  applyRequestHeaderRules(txn, host, nullptr);
  EXPECT_EQ(txn.server_request.all("X-A"), std::vector<std::string>{"2"});
  EXPECT_EQ(txn.server_request.all("X-Gone"), std::vector<std::string>{"y"});  // the first field only
  for (const char* absent : {"X-B", "X-C", "X-D", "X-P", "X-S", "X-E"}) {
    EXPECT_FALSE(txn.server_request.hasField(absent)) << absent;
  }
}

TEST_F(RequestHeaderRulesTest, CustomRulesWaitForTheOriginRequest) {
  host.rules.request_header_rules = {requestRule(R"(http.host eq "site.test")", true, {{"X-A", "1", "static"}})};
  txn.server_request.version_value = 0;
  applyRequestHeaderRules(txn, host, nullptr);
  EXPECT_FALSE(txn.server_request.hasField("X-A"));
}

TEST(ResponseHeaderRulesTest, ManagedTransformsHaveTheLastWordAndCacheStatusComesLast) {
  FakeEdgeTransaction txn;
  txn.client.host = "site.test";
  txn.client_response.exists = true;
  txn.client_response.fields = {{"X-Powered-By", "a"}, {"X-Powered-By", "b"}, {"X-Frame-Options", "DENY"}};
  HostConfig host;
  host.rules.remove_x_powered_by = true;
  host.rules.add_security_headers = true;
  host.rules.response_header_rules = {responseRule(
      R"(http.host eq "site.test")", true,
      {{"X-Frame-Options", "ALLOW", "static"}, {"X-Cache-Status", "mine", "static"}, {"X-Own", "1", "static"}})};
  txn.lookup = CacheLookup::kHitFresh;
  applyResponseHeaderRules(txn, host);
  const auto& r = txn.client_response;
  EXPECT_FALSE(r.hasField("X-Powered-By"));
  EXPECT_EQ(r.all("X-Frame-Options"), std::vector<std::string>{"SAMEORIGIN"});
  EXPECT_EQ(r.firstValue("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.fieldValues("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(r.fieldValues("Referrer-Policy"), "same-origin");
  EXPECT_EQ(r.fieldValues("Expect-CT"), "max-age=86400,enforce");
  EXPECT_EQ(r.all("X-Cache-Status"), std::vector<std::string>{"HIT_FRESH"});
  EXPECT_EQ(r.firstValue("X-Own"), "1");
}

TEST(ResponseHeaderRulesTest, CacheStatusTexts) {
  const std::pair<CacheLookup, const char*> cases[] = {{CacheLookup::kMiss, "MISS"},
                                                        {CacheLookup::kHitStale, "HIT_STALE"},
                                                        {CacheLookup::kHitFresh, "HIT_FRESH"},
                                                        {CacheLookup::kSkipped, "LOOKUP_SKIPPED"},
                                                        {CacheLookup::kNone, "UNKNOWN"}};
  for (const auto& [lookup, text] : cases) {
    FakeEdgeTransaction txn;
    txn.client_response.exists = true;
    txn.lookup = lookup;
    applyResponseHeaderRules(txn, HostConfig{});
    EXPECT_EQ(txn.client_response.firstValue("X-Cache-Status"), text);
  }
}

}  // namespace
}  // namespace tavrel
