// The security plug-ins' individual checks inside a real Traffic Server,
// loaded with tavrel_plugin in the production order (pulvane, tavrel,
// grellin): one table for the sixteen managed WAF checks and one for the
// DDoS rules that count requests to the origin, origin errors, requests with
// a User-Agent and crawlers' requests. Unit tests feed the checks fake
// requests; here every check reads what the proxy really gives it.
//
// Each table is one test with one proxy start. The process runs in private
// namespaces: a mount namespace with a temporary folder on /opt/ats (the
// event pipe's path is fixed there) and a network namespace in which the
// crawler rows' client addresses are added to the loopback interface.

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/proxy/security_proxy_test.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using proxytest::HttpRequest;
using proxytest::Origin;
using proxytest::ProxyHarness;
using proxytest::ProxyOptions;
namespace edgejson = proxytest::edgejson;
using securitytest::fieldsOf;

constexpr uint16_t kProxyPort = 80;
constexpr int kBlockAction = 1;  // the control centre's code for "block"
constexpr int kThreshold300 = 2;  // DDoS sensitivity code: 300 requests per period

[[maybe_unused]] const auto* const g_env = securitytest::usePrivateOptAts();

// Client addresses of the crawler rows: inside a crawler's published ranges,
// or just past the end of one.
constexpr const char* kBaiduAddress = "180.76.0.1";
constexpr const char* kBingLastAddress = "13.95.0.0";
constexpr const char* kBingPastLastAddress = "13.95.0.1";
constexpr const char* kGoogleAddress = "66.249.66.1";

constexpr char kBaiduSpider[] = "Mozilla/5.0(compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)";
constexpr char kBingBot[] = "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)";
constexpr char kGoogleBot[] = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
constexpr char kBrowser[] = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0";

// The managed rules as the control centre names them, by check number.
struct ManagedInfo {
  const char* rule_id;
  const char* description;
};
constexpr ManagedInfo kManaged[16] = {
    {"8beb83eeb1344f65912c6e7f0408e330", "Anomaly:Header:User-Agent - Missing or Empty"},
    {"8e766b8b6c46970fe40e4ee4210f2a67", "Anomaly:Header:User-Agent - Fake Baidu Bot"},
    {"ac9bbd6bdf4ebccaecaf151658c160d1", "Anomaly:Header:User-Agent - Fake Bing or MSN Bot"},
    {"9d76a904f2c9e86f67628685a1e50c4b", "Anomaly:Header:User-Agent - Fake Google Bot"},
    {"5e7a372597e05322cb8812ffdefac827", "Anomaly:Header:User-Agent - Missing"},
    {"d44aa32e8254d2c490d78cb211f7a63d", "Anomaly:Header, Anomaly:URL - Invalid UTF-8 Encoding"},
    {"30c8649be83e506089a3de4d2cb5d784", "Anomaly:URL:Path - Multiple Slashes, Relative Paths, CR, LF or NULL"},
    {"0bc504c722fafdb21975e103f7f50767",
     "Anomaly:URL:Query String - Multiple Slashes, Relative Paths, CR, LF or NULL"},
    {"81405232415ae5743c22660dc4c25a2e",
     "Anomaly:Header, Directory Traversal - Multiple Slashes, Relative Paths, CR, LF or NULL"},
    {"970277c6be76828e3b969c55f59ca2f8", "Anomaly:Method - Unknown HTTP Method"},
    {"bf3247fece7cd6b8526cbf07961e74e3", "Anomaly:Method - Unusual HTTP Method"},
    {"179d662f763871c48eaecfd6b61b0532", "Anomaly:Method - Not GET or POST"},
    {"f296085528cdd3b1bc892ecd060aff22", "Anomaly:Header:Accept - Invalid"},
    {"6ee84635dde06d076376027b4c295595", "Anomaly:Header:Accept - Missing or Empty"},
    {"b22eb963e8b8ba77255806f29ab9963f", "Anomaly:Header:Host"},
    {"d0a9f0e6f9bc596f705c2efa0ecf9275", "Anomaly:Header:Referer - Missing or Empty"},
};

// The DDoS rules of the table, as the security file names them.
constexpr char kDdosOriginRate[] = "bebe01b8591121515bd9361ab31cae1f";
constexpr char kDdosOriginErrors[] = "8273e17ba3eb4145aae4350d4c2e79df";
constexpr char kDdosUserAgent[] = "cdeff543db10667e9916efc39e2e9fae";
constexpr char kDdosCrawler[] = "8b13e0e9cabe9140dd71522e1bb95389";

std::string managedHost(int check) { return "m" + std::to_string(check) + ".test"; }
constexpr char kAllManagedHost[] = "mall.test";

// The method as an event names it.
std::string eventMethod(const std::string& method) {
  for (const char* known : {"GET", "POST", "HEAD", "CONNECT", "DELETE", "OPTIONS", "PURGE", "PUT", "TRACE", "PUSH"}) {
    if (method == known) return method;
  }
  return "UNKNOWN";
}

std::string withSplitMarks(std::string text) {
  for (size_t at = text.find(' '); at != std::string::npos; at = text.find(' ', at)) text.replace(at, 1, "-split--");
  return text;
}

// The User-Agent as an event gives it: the request's value, "-" when the
// field is missing or empty.
std::string eventUserAgent(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name == "User-Agent") return value.empty() ? "-" : withSplitMarks(value);
  }
  return "-";
}

// A request no managed check objects to: a browser's GET with User-Agent,
// Accept and Referer, a plain path and query.
HttpRequest ordinary(const std::string& host) {
  HttpRequest request;
  request.host = host;
  request.target = "/page?q=1";
  request.timeout = 10s;
  request.headers = {{"User-Agent", kBrowser}, {"Accept", "text/html,*/*"}, {"Referer", "http://ref.test/start"}};
  return request;
}

void setHeader(HttpRequest& request, const std::string& name, const std::string& value) {
  for (auto& field : request.headers) {
    if (field.first == name) {
      field.second = value;
      return;
    }
  }
  request.headers.emplace_back(name, value);
}

void dropHeader(HttpRequest& request, const std::string& name) {
  std::erase_if(request.headers, [&](const auto& field) { return field.first == name; });
}

using Edit = std::function<void(HttpRequest&)>;

Edit header(std::string name, std::string value) {
  return [=](HttpRequest& r) { setHeader(r, name, value); };
}
Edit without(std::string name) {
  return [=](HttpRequest& r) { dropHeader(r, name); };
}
Edit target(std::string text) {
  return [=](HttpRequest& r) { r.target = text; };
}
// A method; PUT and POST carry a small body, as the proxy wants a length.
Edit method(std::string name) {
  return [=](HttpRequest& r) {
    r.method = name;
    if (name == "PUT" || name == "POST") r.body = "x=1";
  };
}
Edit version(std::string text) {
  return [=](HttpRequest& r) { r.version = text; };
}
Edit both(Edit first, Edit second) {
  return [=](HttpRequest& r) {
    first(r);
    second(r);
  };
}
Edit crawler(std::string user_agent, std::string address) {
  return [=](HttpRequest& r) {
    setHeader(r, "User-Agent", user_agent);
    r.source_address = address;
  };
}

class SecurityChecksProxyTest : public securitytest::SecurityProxyTest {
 protected:
  static void SetUpTestSuite() {
    if (!proxytest::namespaceError().empty()) return;
    for (const char* address : {kBaiduAddress, kBingLastAddress, kBingPastLastAddress, kGoogleAddress}) {
      std::string error = proxytest::addLoopbackAddress(std::string(address) + "/32");
      if (!error.empty()) address_error_ += std::string(address) + ": " + error + "\n";
    }
  }

  void SetUp() override {
    PROXYTEST_SKIP_WITHOUT_NAMESPACES();
    ASSERT_EQ(address_error_, "");
    ASSERT_EQ(dns_.start(53), "");
    origin_ = std::make_unique<Origin>([](const Origin::Request& request) {
      Origin::Reply reply;
      if (request.path == "/missing") reply.status = 404;
      // Only /cached may be kept by a caching site.
      reply.headers = {{"Content-Type", "text/plain"},
                       {"Cache-Control", request.path == "/cached" ? "public, max-age=3600" : "no-store"}};
      reply.body = "origin says " + request.path;
      return reply;
    });
    ASSERT_EQ(origin_->start(), "");
    const std::string origin = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/";

    // One site per managed check with that check alone enabled, one with all
    // sixteen, and one site per DDoS rule with that rule alone.
    std::map<std::string, edgejson::Json> sites;
    std::map<std::string, edgejson::Json> security;
    edgejson::Json all = edgejson::defaultSecurity();
    for (int check = 0; check < 16; ++check) {
      const edgejson::Json rule = edgejson::managedRule(kManaged[check].rule_id, true, kBlockAction);
      edgejson::Json doc = edgejson::defaultSecurity();
      doc["ManagedRules"].push_back(rule);
      sites[managedHost(check)] = edgejson::defaultSite();
      security[managedHost(check)] = doc;
      all["ManagedRules"].push_back(rule);
    }
    sites[kAllManagedHost] = edgejson::defaultSite();
    security[kAllManagedHost] = all;
    for (const DdosSite& site : ddosSites()) {
      edgejson::Json doc = edgejson::defaultSecurity();
      doc["DDos"]["L7"].push_back(edgejson::ddosRule(site.rule_id, kThreshold300));
      // The origin-rate site caches, so that a cache hit is a request the
      // rule must not count.
      sites[site.host] = site.cached ? edgejson::cachedSite() : edgejson::defaultSite();
      security[site.host] = doc;
    }

    ProxyOptions options;
    options.port = kProxyPort;
    options.plugins = nodePlugins();
    options.dns_nameserver = "127.0.0.1";
    // The path check reads the path after remapping: this rule turns an
    // anomalous path into a clean one.
    options.remap_lines.push_back("map http://" + managedHost(6) + "/spaced%20out/ " + origin + "clean/");
    for (const auto& [host, site] : sites) options.remap_lines.push_back("map http://" + host + "/ " + origin);
    proxy_ = std::make_unique<ProxyHarness>(options);
    ASSERT_EQ(proxy_->prepare(), "");
    edgejson::Json node = edgejson::node();
    node["enable_guard_node"] = true;
    ASSERT_EQ(edgejson::writeNodeFolder(proxy_->jsonDir(), sites, node), "");
    for (const auto& [host, doc] : security) ASSERT_EQ(edgejson::writeSecurity(proxy_->jsonDir(), host, doc), "");

    startRealFlowReader();
    startEventReader();
    ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
  }

  struct DdosSite {
    const char* host;
    const char* rule_id;
    bool cached;
  };
  static std::vector<DdosSite> ddosSites() {
    return {{"d0.test", kDdosOriginRate, true},
            {"d2.test", kDdosOriginErrors, false},
            {"d3.test", kDdosUserAgent, false},
            {"d6.test", kDdosCrawler, false}};
  }

  static std::string address_error_;
};

std::string SecurityChecksProxyTest::address_error_;

// --- Managed WAF checks --------------------------------------------------------

struct ManagedRow {
  int check;
  // Turns the ordinary request into one the check must catch; empty for the
  // check that never fires (then `caught` is a request it must let through
  // although it is anomalous in every other way).
  Edit caught;
  // Requests close to the caught one that the check must let through.
  std::vector<Edit> near_misses;
};

// What an event of a caught request must say.
struct ExpectedEvent {
  int check;
  std::string host;
  std::string method;
  std::string client;
  std::string target;
  std::string version;
  std::string user_agent;
};

TEST_F(SecurityChecksProxyTest, EachManagedCheckCatchesItsAnomalyAndLetsAnOrdinaryRequestThrough) {
  const Edit everything_anomalous = [](HttpRequest& r) {
    r.target = "/a//b/../c?x=../y%0d";
    r.headers = {{"Referer", ""}, {"Accept", "a/%2f%2f"}};
  };
  const std::vector<ManagedRow> rows = {
      {0, header("User-Agent", ""), {}},
      // Over HTTP/1.0 too: the event names the request's version.
      {1, both(crawler(kBaiduSpider, "127.0.0.1"), version("HTTP/1.0")), {crawler(kBaiduSpider, kBaiduAddress)}},
      {2, crawler(kBingBot, kBingPastLastAddress), {crawler(kBingBot, kBingLastAddress)}},
      {3, crawler(kGoogleBot, "127.0.0.1"), {crawler(kGoogleBot, kGoogleAddress)}},
      // A User-Agent field with an empty value is present.
      {4, without("User-Agent"), {header("User-Agent", "")}},
      // Any header value with a relative path; double slashes in a header are
      // no concern of this check.
      {5, header("Referer", "http://ref.test/a/../b"), {header("Referer", "http://ref.test//a")}},
      // The path is compared as the proxy gives it after remapping, and
      // upper-case escapes do not count.
      {6, target("/a//b"), {target("/spaced%20out/b"), target("/a/%2F%2Fb")}},
      {7, target("/page?x=../y"), {target("/a//b?q=1")}},
      {8, target("/page?x=%0d"), {header("Referer", "http://ref.test/a/../b")}},
      {9, method("FOO"), {method("PUT")}},
      {10, method("DELETE"), {method("HEAD")}},
      {11, method("HEAD"), {method("POST")}},
      // The Accept value is compared in lower case; without one the check passes.
      {12, header("Accept", "text/%2F%2Fhtml"), {without("Accept")}},
      {13, both(header("Accept", ""), version("HTTP/1.0")), {}},
      {14, nullptr, {}},
      {15, header("Referer", ""), {}},
  };

  std::vector<ExpectedEvent> expected;
  for (const ManagedRow& row : rows) {
    const std::string host = managedHost(row.check);
    SCOPED_TRACE("check " + std::to_string(row.check) + " on " + host);

    EXPECT_EQ(send(ordinary(host)).status, 200) << "ordinary request";
    HttpRequest caught = ordinary(host);
    if (row.caught) {
      row.caught(caught);
      EXPECT_EQ(send(caught).status, 403) << caught.method << " " << caught.target;
      expected.push_back({row.check, host, eventMethod(caught.method),
                          caught.source_address.empty() ? "127.0.0.1" : caught.source_address, caught.target,
                          caught.version, eventUserAgent(caught)});
    } else {
      everything_anomalous(caught);
      EXPECT_EQ(send(caught).status, 200) << "the host check never fires";
    }
    for (const Edit& near_miss : row.near_misses) {
      HttpRequest near = ordinary(host);
      near_miss(near);
      EXPECT_EQ(send(near).status, 200) << "near miss " << near.method << " " << near.target;
    }
  }
  // With all sixteen checks enabled the ordinary request still passes.
  EXPECT_EQ(send(ordinary(kAllManagedHost)).status, 200);

  // One event per caught request and none for any other, in request order: a
  // last caught request closes the sequence, so an event of any earlier
  // request would have arrived before its own.
  HttpRequest last = ordinary(managedHost(13));
  dropHeader(last, "Accept");
  EXPECT_EQ(send(last).status, 403);
  expected.push_back({13, managedHost(13), "GET", "127.0.0.1", last.target, "HTTP/1.1", withSplitMarks(kBrowser)});
  ASSERT_TRUE(events_->waitForLines(expected.size(), 30s)) << proxy_->diagnostics();
  const std::vector<std::string> lines = events_->lines();
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const ExpectedEvent& want = expected[i];
    SCOPED_TRACE(lines[i]);
    const std::vector<std::string> fields = fieldsOf(lines[i]);
    ASSERT_EQ(fields.size(), 16u);
    EXPECT_EQ(fields[1], kManaged[want.check].rule_id) << "check " << want.check;
    EXPECT_EQ(fields[2], kManaged[want.check].rule_id);
    EXPECT_EQ(fields[3], withSplitMarks(kManaged[want.check].description));
    EXPECT_EQ(fields[4], "firewall_rules");
    EXPECT_EQ(fields[6], "block");
    EXPECT_EQ(fields[9], want.client);
    EXPECT_EQ(fields[10], want.host);
    EXPECT_EQ(fields[11], want.method);
    EXPECT_EQ(fields[12], want.version);
    // Path and query as the check saw them: remapping keeps them here.
    const size_t mark = want.target.find('?');
    const std::string path = want.target.substr(1, mark - 1);
    const std::string query = mark == std::string::npos ? "" : want.target.substr(mark + 1);
    EXPECT_EQ(fields[13], path.empty() ? "-" : path);
    EXPECT_EQ(fields[14], query.empty() ? "-" : query);
    // The User-Agent checks read the field from the transaction as the
    // event does: the crawler's text, or nothing when it is missing or empty.
    EXPECT_EQ(fields[15], want.user_agent);
  }
}

// --- DDoS rules ----------------------------------------------------------------

// A counting period lasts ten seconds and cannot be set; a rule's smallest
// threshold is 300 requests of one client per period.
using Clock = std::chrono::steady_clock;
constexpr auto kPeriod = 10s;
constexpr int kThreshold = 300;
constexpr int kMaxRequests = 3000;

struct DdosRow {
  std::string host;
  // Turn the base request into one the site's rule counts, or one it must not.
  Edit counted;
  Edit uncounted;
  // The status of a counted request that passes (the origin's own).
  int served = 200;
};

HttpRequest ddosRequest(const std::string& host) {
  HttpRequest request;
  request.host = host;
  request.target = "/page?q=1";
  request.timeout = 10s;
  request.headers = {{"User-Agent", kBrowser}, {"Accept", "*/*"}};
  return request;
}

struct DdosOutcome {
  std::string failure;
  int passed_before_first_block = -1;
  // Counted requests served in a period observed from its start to the block;
  // -1 when no period could be observed whole (a very slow machine).
  int passed_in_whole_period = -1;
};

// Drives one row on its own thread: counted requests until the first 403;
// then, after the period's end lifts the block, a fresh period counted from
// its start, with an uncounted request after every ninth counted one.
DdosOutcome runDdosRow(const DdosRow& row) {
  DdosOutcome out;
  Clock::time_point last_refused_sent{};
  // The status of a counted or an uncounted request.
  auto status = [&](bool counted) {
    HttpRequest request = ddosRequest(row.host);
    (counted ? row.counted : row.uncounted)(request);
    std::string error;
    const Clock::time_point sent = Clock::now();
    const int status = proxytest::fetch(kProxyPort, request, &error).status;
    if (status == 0 && out.failure.empty()) out.failure = "exchange failed: " + error;
    if (status == 403 && counted) last_refused_sent = sent;
    return status;
  };
  auto fail = [&](std::string text) {
    if (out.failure.empty()) out.failure = std::move(text);
    return out;
  };

  int passed = 0;
  int last = 0;
  while (passed < kMaxRequests && (last = status(true)) == row.served) ++passed;
  if (last != 403) return fail("no 403 after " + std::to_string(passed) + " counted requests: " + std::to_string(last));
  out.passed_before_first_block = passed;
  if (int u = status(false); u != 200) return fail("a blocked client's uncounted request: " + std::to_string(u));

  for (int attempt = 0; attempt < 3; ++attempt) {
    // The period ends between the last refused request and the first served.
    const Clock::time_point deadline = Clock::now() + 3 * kPeriod;
    while ((last = status(true)) == 403 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    if (last != row.served) return fail("the block was not lifted: " + std::to_string(last));
    const Clock::time_point period_start_bound = last_refused_sent;
    passed = 1;
    for (int i = 1; passed < kMaxRequests; ++i) {
      if (i % 10 == 0) {
        if (int u = status(false); u != 200) return fail("uncounted request: " + std::to_string(u));
      } else if ((last = status(true)) == row.served) {
        ++passed;
      } else {
        break;
      }
    }
    if (last != 403) return fail("no 403 in a period after " + std::to_string(passed) + ": " + std::to_string(last));
    // A next period's end comes one period after this one's start at the
    // earliest: a block seen well before that was counted within one period.
    if (Clock::now() - period_start_bound < kPeriod - 1s) {
      out.passed_in_whole_period = passed;
      return out;
    }
  }
  return out;
}

TEST_F(SecurityChecksProxyTest, EachCountingDdosRuleBlocksAClientPastItsThresholdAndIgnoresOtherRequests) {
  // Cache /cached on the origin-rate site: a hit never reaches the origin.
  // Another client fetches it first, as the rows' client has counters of its own.
  HttpRequest cached = ddosRequest("d0.test");
  cached.target = "/cached";
  cached.source_address = kBaiduAddress;
  EXPECT_EQ(send(cached).status, 200);
  const bool hit = testsupport::WaitFor(
      [&] {
        const int before = origin_->requests("/cached");
        EXPECT_EQ(send(cached).status, 200);
        return origin_->requests("/cached") == before;
      },
      30000, 100);
  ASSERT_TRUE(hit) << "/cached is never served from the cache";

  const std::vector<std::pair<std::string, DdosRow>> rows = {
      // Requests sent to the origin; a cache hit is not one.
      {"origin rate", {"d0.test", target("/page?q=1"), target("/cached")}},
      // Origin responses other than 200.
      {"origin errors", {"d2.test", target("/missing"), target("/page"), 404}},
      // Requests with a User-Agent.
      {"user agent", {"d3.test", header("User-Agent", "curl/8.0"), without("User-Agent")}},
      // Requests whose User-Agent is a crawler's.
      {"crawler", {"d6.test", header("User-Agent", kGoogleBot), header("User-Agent", kBrowser)}},
  };
  // The rows run at once: each site counts on its own.
  std::vector<std::future<DdosOutcome>> running;
  for (const auto& [name, row] : rows) running.push_back(std::async(std::launch::async, runDdosRow, row));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].first);
    const DdosOutcome outcome = running[i].get();
    EXPECT_EQ(outcome.failure, "") << proxy_->diagnostics();
    // Each period lets exactly the threshold through, so at least that many
    // pass before the first block, however the periods fall.
    EXPECT_GE(outcome.passed_before_first_block, kThreshold);
    if (outcome.passed_in_whole_period >= 0) {
      EXPECT_EQ(outcome.passed_in_whole_period, kThreshold);
    } else {
      std::cout << rows[i].first << ": no period observed whole; the exact threshold was not checked\n";
    }
  }
  // A site without DDoS rules is not affected by the blocks.
  EXPECT_EQ(send(ordinary(managedHost(14))).status, 200);
}

}  // namespace
