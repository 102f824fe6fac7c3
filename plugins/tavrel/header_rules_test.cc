// Request and response header rules, on the seams' fakes.
#include <gtest/gtest.h>

#include "common/src/fake_request_view.h"
#include "common/src/lua_expr.h"
#include "plugins/tavrel/fake_edge_transaction.h"
#include "plugins/tavrel/request_header_rules.h"
#include "plugins/tavrel/response_header_rules.h"

namespace tavrel {
namespace {

// The visitor and the incoming connection have different addresses, so a header's value shows
// which one was used. The origin request must be marked as existing because the fake starts
// without one.
struct RequestHeaderRulesTest : ::testing::Test {
  RequestHeaderRulesTest() {
    txn.client.host = "site.test";
    txn.client.client_address = "192.0.2.7";
    txn.incoming_address = "198.51.100.1";
    txn.server_request.exists = true;
  }
  // Switches the feature on together with its mode text. An empty mode still leaves it on, which
  // is a case of its own below.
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
    // One transaction serves all the cases, so its fields are replaced each time; otherwise a
    // chain written by the previous case would be taken for one the client sent.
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
  // The values are random, so the shape is checked instead: two IPv4 addresses have three dots
  // each, six together. If the header were missing, the empty fallback would give 0 and fail here.
  EXPECT_EQ(std::count(first.begin(), first.end(), '.'), 6);
  EXPECT_EQ(txn.server_request.fieldValues("True-Client-IP"), first);
}

TEST_F(RequestHeaderRulesTest, PageRuleDecidesAloneWhenOneMatched) {
  trueClientIp("1.2.3.4");
  host.network.enable_ipcountry = true;
  PageRuleSettings rule;  // carries neither setting
  // A matched page rule takes the place of the host's switches instead of adding to them: both are
  // on in the host record, yet neither header is written.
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
  // all() lists every field of that name, so a single "identity" shows that the client's value was
  // replaced and not merely joined by a second field.
  EXPECT_EQ(txn.server_request.all("Accept-Encoding"), std::vector<std::string>{"identity"});
}

TEST_F(RequestHeaderRulesTest, VisitorLocationHeadersAreWrittenEvenAfterAFailedLookup) {
  host.rules.add_visitor_location = true;
  // Both settings ask for IPCountry. The check for exactly one empty value per name shows that it
  // is not written twice.
  host.network.enable_ipcountry = true;
  applyRequestHeaderRules(txn, host, nullptr);
  for (const char* name : {"IPContinent", "IPCountry", "IPCity", "IPLongitude", "IPLatitude"}) {
    EXPECT_EQ(txn.server_request.all(name), std::vector<std::string>{""}) << name;
  }
}

TEST_F(RequestHeaderRulesTest, RemoveVisitorIpRemovesEveryField) {
  host.rules.remove_visitor_ip = true;
  // X-Forwarded-For appears twice, with another field in between, so a removal that stopped at the
  // first one would fail. Via shows that unrelated fields stay.
  txn.server_request.fields = {{"X-Forwarded-For", "1.1.1.1"}, {"True-Client-IP", "1.1.1.1"},
                               {"X-Forwarded-For", "2.2.2.2"}, {"Via", "x"}};
  applyRequestHeaderRules(txn, host, nullptr);
  EXPECT_FALSE(txn.server_request.hasField("X-Forwarded-For"));
  EXPECT_FALSE(txn.server_request.hasField("True-Client-IP"));
  EXPECT_TRUE(txn.server_request.hasField("Via"));

  // Not while the true-client-IP feature writes them.
  trueClientIp("$transparent_x_forwarded_for");
  // The removal switch is still on and the call above took the fields out, so the one found now
  // was written by this call.
  applyRequestHeaderRules(txn, host, nullptr);
  EXPECT_TRUE(txn.server_request.hasField("X-Forwarded-For"));
}

// A request or response header rule with its expression compiled.
template <typename Rule, std::vector<HttpHeaderRule> Rule::*kActions>
Rule headerRule(const char* expression, bool enable, std::vector<HttpHeaderRule> actions) {
  Rule r;
  r.enable = enable;
  r.expression = expression;
  // The compiled expression and the gate must come from the same text, since a gate built from
  // another one could shut out requests the expression matches.
  r.expr = cdn_common::LuaExpr::compile(expression);
  r.gate = RuleGate::of(expression);
  // The two rule types keep their actions in members of different names; the pointer to member in
  // the template argument picks the right one.
  r.*kActions = std::move(actions);
  return r;
}
// Pointers to the two instances, so that the tests need not repeat the template arguments.
constexpr auto requestRule = headerRule<RequestHeaderRule, &RequestHeaderRule::request_headers>;
constexpr auto responseRule = headerRule<ResponseHeaderRule, &ResponseHeaderRule::response_headers>;

TEST_F(RequestHeaderRulesTest, CustomRulesApplyInOrderAndOnlyWhenMatched) {
  // An action is a name, a value and an operation. "dynamic", "preserve" and "Static" write
  // nothing, the last because the operation's case counts. Of the later rules, the second
  // overwrites X-A, the third names another host, the fourth is disabled and the fifth has a
  // pattern that does not compile.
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
  // One value, not "1" and "2": a static action replaces what an earlier rule wrote.
  EXPECT_EQ(txn.server_request.all("X-A"), std::vector<std::string>{"2"});
  EXPECT_EQ(txn.server_request.all("X-Gone"), std::vector<std::string>{"y"});  // the first field only
  for (const char* absent : {"X-B", "X-C", "X-D", "X-P", "X-S", "X-E"}) {
    EXPECT_FALSE(txn.server_request.hasField(absent)) << absent;
  }
}

TEST_F(RequestHeaderRulesTest, CustomRulesWaitForTheOriginRequest) {
  host.rules.request_header_rules = {requestRule(R"(http.host eq "site.test")", true, {{"X-A", "1", "static"}})};
  // The rule matches and the request object exists, so version 0 alone is what holds the custom
  // rules back.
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
  // Each action tests one step of the order. X-Frame-Options goes from "DENY" to "ALLOW" here and
  // then to "SAMEORIGIN" by the security headers; "mine" gives way to the real cache status; X-Own
  // is touched by nothing later and so proves that the rule did run.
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
    // A new transaction for each lookup, so a text left by the previous case cannot satisfy the
    // check.
    FakeEdgeTransaction txn;
    txn.client_response.exists = true;
    txn.lookup = lookup;
    // The host record is a default one: the cache status is written without any rule or setting
    // asking for it.
    applyResponseHeaderRules(txn, HostConfig{});
    EXPECT_EQ(txn.client_response.firstValue("X-Cache-Status"), text);
  }
}

using Cond = RuleGate::Condition;
constexpr Cond::Field kHost = Cond::Field::kHost;
constexpr Cond::Field kPath = Cond::Field::kPath;

TEST(RuleGate, OnlyPlainConjunctionsOfQuietStringConditionsAreGated) {
  // The flag in a condition is true for `contains` and false for `eq`. A gate has to hold whenever
  // the expression does, so it may drop a condition it cannot judge: in the third case `ne "b"` is
  // left out and the other three stay. Dropping is not enough for an `or`, a `not` or a form it
  // cannot read; those leave the whole gate open, shown as an empty list.
  const std::pair<const char*, std::vector<Cond>> cases[] = {
      {R"(http.host eq "a.test")", {{kHost, false, "a.test"}}},
      // Path conditions come first, in their order, then host ones.
      {R"(http.host eq "a.test" and http.request.uri.path contains "/r1")",
       {{kPath, true, "/r1"}, {kHost, false, "a.test"}}},
      {R"(http.host contains "a" and http.request.uri.path eq "x" and http.host ne "b" and http.request.uri.path contains "y")",
       {{kPath, false, "x"}, {kPath, true, "y"}, {kHost, true, "a"}}},
      {"http.request.uri.path eq \"x/y\"\tand ip.src ne \"1.2.3.4\" and http.user_agent contains \"bot\"",
       {{kPath, false, "x/y"}}},
      {R"(http.host contains "shop")", {{kHost, true, "shop"}}},
      // Conditions on other fields say nothing of host and path.
      {R"(ip.src eq "1.2.3.4")", {}},
      // Any other form stays open.
      {R"(http.host eq "a.test" or http.host eq "b.test")", {}},
      {R"(not http.host eq "a.test")", {}},
      {R"((http.host eq "a.test"))", {}},
      {R"(http.host eq "a.test" AND http.host eq "b.test")", {}},
      {R"(http.host eq "a.test" and)", {}},
      {R"(http.host eq "a.test"and http.host eq "b.test")", {}},
      {R"(http.host in {"a.test"})", {}},
      {R"(http.host matches "a.*")", {}},
      {R"(http.request.uri.path contains "a.b")", {}},      // a pattern character
      {R"(http.request.uri.path contains "%d")", {}},
      {R"(http.host eq "a\".test")", {}},                   // an escape
      {R"(http.host eq "a and b")", {}},                    // a blank in a literal
      {R"x(http.request.uri.path eq "(x)")x", {}},
      {R"(http.request.version eq "HTTP/1.1" and http.host eq "a.test")", {}},  // reading it logs
      {R"(ssl eq "true" and http.host eq "a.test")", {}},
      {R"(http.host eq 'a.test')", {}},
      {R"(http.host eq "a.test)", {}},
      {"", {}},
  };
  for (const auto& [expression, conditions] : cases) {
    const RuleGate gate = RuleGate::of(expression);
    EXPECT_EQ(gate.conditions(), conditions) << expression;
    // No conditions and an open gate are the same thing; an open gate leaves the decision to the
    // expression.
    EXPECT_EQ(gate.open(), conditions.empty()) << expression;
  }
}

// Whatever the request, a gate that shuts it out belongs to an expression
// that does not hold for it.
TEST(RuleGate, AShutGateMeansTheExpressionDoesNotHold) {
  const char* expressions[] = {
      R"(http.host eq "a.test")",
      R"(http.host eq "a.test" and http.request.uri.path contains "r1/")",
      R"(http.request.uri.path contains "r1/" and http.host eq "a.test")",
      R"(http.request.uri.path eq "x/y" and ip.src ne "1.2.3.4")",
      R"(http.host contains "test" and http.request.uri.path contains "")",
      R"(http.host eq "A.test")",
  };
  std::vector<cdn_common::FakeRequestView> requests(6);
  // Host and path of each request, the path without its leading slash. "A.test" stands beside
  // "a.test" so that gate and expression must agree on letter case, and the last request has
  // neither host nor path.
  const std::pair<const char*, const char*> parts[] = {{"a.test", "r1/x"}, {"a.test", "hit.bin"}, {"b.test", "r1/x"},
                                                       {"a.test", "x/y"},  {"A.test", "r1/"},     {"", ""}};
  for (size_t i = 0; i < requests.size(); ++i) {
    requests[i].host = parts[i].first;
    requests[i].path = parts[i].second;
  }
  int shut = 0;
  int held = 0;
  for (const char* expression : expressions) {
    const RuleGate gate = RuleGate::of(expression);
    // An open gate shuts nothing out and would make the check below empty, so each expression here
    // must yield a gate with conditions.
    ASSERT_FALSE(gate.open()) << expression;
    const auto compiled = cdn_common::LuaExpr::compile(expression);
    for (const cdn_common::FakeRequestView& request : requests) {
      // A subject keeps the texts it has read, so each request needs its own.
      GateSubject subject(request);
      const bool matches = compiled->match(request);
      // The check runs one way. An admitted request may still fail the expression, for example on
      // the ip.src condition, which the gate does not carry.
      if (!gate.admits(subject)) {
        ++shut;
        EXPECT_FALSE(matches) << expression << " on " << request.host << "/" << request.path;
      }
      held += matches ? 1 : 0;
    }
  }
  // Guards against a test that passes without testing: of the 36 pairs, more than 10 must be shut
  // out and more than 3 must match.
  EXPECT_GT(shut, 10);
  EXPECT_GT(held, 3);
}

// A rule of a record whose pattern is a plain name sees only hosts that fold
// to that name: a host condition none of them meets closes the gate, and
// nothing else does.
TEST(RuleGate, AHostConditionTheRecordsNameCannotMeetClosesTheGate) {
  // Names are compared after folding to lower case: "A." is found in "a.test", while "B" is not. A
  // final dot is not folded away, so "a.test." can never be met. In a conjunction one such host
  // condition is enough, whatever the path condition says.
  const struct {
    const char* pattern;
    const char* expression;
    bool closed;
  } cases[] = {
      {"a.test", R"(http.host eq "b.test")", true},
      {"a.test", R"(http.request.uri.path contains "x" and http.host eq "b.test")", true},
      {"a.test", R"(http.host eq "a.test")", false},
      {"a.test", R"(http.host eq "A.Test")", false},  // the request "A.Test" reaches a.test
      {"A.TEST", R"(http.host eq "a.test")", false},
      {"a.test", R"(http.host eq "a.test.")", true},
      {"a.test", R"(http.host contains "B")", true},
      {"a.test", R"(http.host contains "A.")", false},
      {"a.test", R"(http.host contains "a.test")", false},
      {"a.test", R"(http.host ne "a.test")", false},  // `ne` is never gated
      {"a.test", R"(http.host eq "b.test" or http.host eq "a.test")", false},  // not a conjunction
      {"a.test", R"(http.request.uri.path eq "x")", false},
      {"*.a.test", R"(http.host eq "b.test")", false},  // a wildcard record: not judged
      {"a?.test", R"(http.host eq "b.test")", false},
      {"", R"(http.host eq "b.test")", false},
  };
  for (const auto& c : cases) {
    const RuleGate gate = RuleGate::of(c.expression, c.pattern);
    EXPECT_EQ(gate.closed(), c.closed) << c.pattern << ": " << c.expression;
    // Open and closed exclude each other: an open gate has nothing to judge, a closed one has
    // already refused everything.
    EXPECT_FALSE(gate.open() && c.closed);
    // Without a pattern any host may arrive, so the same expression must not close the gate.
    EXPECT_FALSE(RuleGate::of(c.expression).closed()) << c.expression;
  }
  // A closed gate admits nothing, and no request its record serves matches
  // the expression.
  const auto compiled = cdn_common::LuaExpr::compile(R"(http.host eq "b.test")");
  const RuleGate closed = RuleGate::of(R"(http.host eq "b.test")", "a.test");
  // "b.test" is a host this record would not serve. The closed gate refuses it too, although the
  // expression is written for it, so a gate built with one record's pattern must not be used for
  // another record. That is why the expression check below leaves this name out.
  for (const char* name : {"a.test", "A.test", "A.TEST", "b.test"}) {
    cdn_common::FakeRequestView request;
    request.host = name;
    GateSubject subject(request);
    EXPECT_FALSE(closed.admits(subject)) << name;
    if (std::string_view(name) != "b.test") {
      EXPECT_FALSE(compiled->match(request)) << name;
    }
  }
}

// A rule step may change the client request (a URL rewrite does), which may
// move the texts a gate has read: the gates after an applied rule read them
// again. Here applying the first rule frees the path the gates had read
// (ASan reports a use after free if a later gate still compared it); the
// expressions keep the texts they read first, so only the first rule
// applies.
TEST(RuleGate, GatesReadTheRequestAgainAfterARuleIsApplied) {
  cdn_common::FakeRequestView request;
  request.host = "a.test";
  // Long enough to be kept on the heap and not inside the string object, so that the old text
  // really is freed later.
  request.path = std::string(64, 'p') + "/first";
  // The first rule matches "/first" and its callback changes the path to end in "/second". The
  // second rule's gate reads the new path and admits it, but its expression still sees the old
  // text and does not match. The third rule's gate finds no "/first" in the new path and shuts.
  std::vector<RequestHeaderRule> rules = {
      requestRule(R"(http.request.uri.path contains "/first")", true, {}),
      requestRule(R"(http.request.uri.path contains "/second")", true, {}),
      requestRule(R"(http.request.uri.path contains "/first")", true, {}),
  };
  std::vector<size_t> applied;
  forEachMatchingRule(rules, request, [&](const RequestHeaderRule& rule) {
    // The callback gets a reference to the element itself, so its distance from the start of the
    // vector is the rule's index; with a copy this subtraction would be meaningless.
    applied.push_back(static_cast<size_t>(&rule - rules.data()));
    // Swapping hands the old buffer to `moved`, whose end frees it before the next gate is asked.
    // An assignment could have written into the old buffer and freed nothing.
    std::string moved = std::string(200, 'q') + "/second";
    request.path.swap(moved);  // the old text is freed when `moved` ends
  });
  EXPECT_EQ(applied, (std::vector<size_t>{0}));
}

// The bench's kind of response rules: the gated ones that a request passes
// are applied, the others are not.
TEST(ResponseHeaderRulesTest, GatedRulesApplyExactlyWhenTheyMatch) {
  FakeEdgeTransaction txn;
  txn.client.host = "site.test";
  txn.client.path = "r1/page";
  txn.client_response.exists = true;
  HostConfig host;
  // The three rules look for "r0/", "r1/" and "r2/" in the path "r1/page". The host condition
  // holds for all of them, so the path alone picks the second.
  for (const char* n : {"0", "1", "2"}) {
    host.rules.response_header_rules.push_back(
        responseRule((std::string(R"(http.host eq "site.test" and http.request.uri.path contains "r)") + n + "/\"").c_str(),
                     true, {{std::string("X-Served-") + n, "edge", "static"}}));
  }
  // The `or` leaves this gate open, so the expression decides by itself: the path contains "page",
  // and the rule applies although the host is not "x".
  host.rules.response_header_rules.push_back(
      responseRule(R"(http.request.uri.path contains "page" or http.host eq "x")", true, {{"X-Open", "1", "static"}}));
  applyResponseHeaderRules(txn, host);
  const auto& r = txn.client_response;
  EXPECT_FALSE(r.hasField("X-Served-0"));
  EXPECT_EQ(r.firstValue("X-Served-1"), "edge");
  EXPECT_FALSE(r.hasField("X-Served-2"));
  EXPECT_EQ(r.firstValue("X-Open"), "1");
}

}  // namespace
}  // namespace tavrel
