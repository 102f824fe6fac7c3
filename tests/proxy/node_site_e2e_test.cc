// tavrel_plugin's site features inside a real Traffic Server loaded as on a
// node (pulvane, tavrel, grellin in the production order): page-rule and
// cache decisions, the response header steps, custom error pages against
// the proxy's own cache states, and the origin time-out of a host that sets
// none. Each case reads the fields of a real transaction, which the unit
// tests' fake request views cannot vouch for.
//
// The security plug-ins write under /opt/ats, so the test process runs in a
// mount namespace of its own with a temporary folder bound there (and in a
// network namespace of its own, so the proxy listens on port 80).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/proxy_harness.h"
#include "tests/support/proxy_test_env.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using proxytest::FifoReader;
using proxytest::HttpRequest;
using proxytest::HttpResponse;
using proxytest::Origin;
using proxytest::ProxyHarness;
using proxytest::ProxyOptions;
namespace edgejson = proxytest::edgejson;

constexpr uint16_t kProxyPort = 80;
constexpr char kRealFlowPipe[] = "/opt/ats/var/log/trafficserver/traffic_statistics.pipe";
constexpr char kSitePage[] = "<h1>site page</h1><div>::HTTP_ERROR_500S_BOX::</div>";
constexpr char kSitePage1000[] = "<h1>site page</h1><div>::HTTP_ERROR_1000S_BOX::</div>";

[[maybe_unused]] const auto* const g_env =
    proxytest::usePrivateNamespaces({.private_path = "/opt/ats", .private_folders = {"var/log/trafficserver"}});

edgejson::Json withPageRule(edgejson::Json site, const std::string& pattern, edgejson::Json setting) {
  site["Rules"]["PageRules"].push_back({{"enable", true}, {"url_pattern", pattern}, {"settings", {setting}}});
  site["Rules"]["page_rules_count"] = site["Rules"]["PageRules"].size();
  return site;
}

// Everything a response step may add: browser TTL, a custom response
// header, the managed transforms; and the site's error pages.
edgejson::Json pagesSite() {
  edgejson::Json site = edgejson::cachedSite();
  site["Cache"]["browser_ttl"] = 3600;
  site["Rules"]["remove_x_powered_by"] = true;
  site["Rules"]["add_security_headers"] = true;
  site["Rules"]["ResponseHeaderRules"].push_back(
      {{"enable", true},
       {"expression", "http.host eq \"pages.test\""},
       {"response_headers", {{{"header", "X-Site"}, {"value", "pages"}, {"action", "static"}}}}});
  site["Rules"]["response_headers_count"] = 1;
  site["CustomPages"]["pages"] =
      edgejson::customPages({{"500_class_errors", kSitePage}, {"1000_class_errors", kSitePage1000}});
  return site;
}

class NodeSiteTest : public proxytest::ProxyTest {
 protected:
  void SetUp() override {
    PROXYTEST_SKIP_WITHOUT_NAMESPACES();
    ASSERT_EQ(dns_.start(53), "");
    origin_ = std::make_unique<Origin>(Origin::RequestHandler([this](const Origin::Request& r) { return reply(r); }));
    ASSERT_EQ(origin_->start(), "");
    origin_base_ = "http://127.0.0.1:" + std::to_string(origin_->port());

    ProxyOptions options;
    options.port = kProxyPort;
    options.plugins = {PULVANE_PLUGIN_PATH, TAVREL_PLUGIN_PATH, GRELLIN_PLUGIN_PATH};
    options.dns_nameserver = "127.0.0.1";
    // The proxy's own bound on a silent origin, which a host without an
    // origin time-out of its own must keep.
    // The proxy would try a silent origin again three times; once is enough
    // to see which time-out applies.
    options.extra_records = {"CONFIG proxy.config.http.transaction_no_activity_timeout_out INT 2",
                             "CONFIG proxy.config.http.connect_attempts_max_retries INT 0"};
    for (const char* host : {"https.test", "secure.test", "ttl.test", "level0.test", "level1.test", "dev.test",
                             "pages.test", "zero.test", "norecord.test"}) {
      options.remap_lines.push_back(std::string("map http://") + host + "/ " + origin_base_ + "/");
    }
    proxy_ = std::make_unique<ProxyHarness>(options);
    ASSERT_EQ(proxy_->prepare(), "");

    edgejson::Json level0 = edgejson::cachedSite();
    level0["Cache"]["level"] = 0;
    edgejson::Json level1 = edgejson::cachedSite();
    level1["Cache"]["level"] = 1;
    edgejson::Json dev = edgejson::cachedSite();
    dev["Cache"]["development_mode"] = true;
    edgejson::Json secure = edgejson::defaultSite();
    secure["Rules"]["remove_x_powered_by"] = true;
    secure["Rules"]["add_security_headers"] = true;
    edgejson::Json ttl = edgejson::defaultSite();
    ttl["Cache"]["browser_ttl"] = 3600;
    edgejson::Json zero = edgejson::defaultSite();
    zero["origin_connect_timeout"] = 0;
    edgejson::Json node = edgejson::node();
    node["enable_guard_node"] = true;
    ASSERT_EQ(edgejson::writeNodeFolder(
                  proxy_->jsonDir(),
                  {{"https.test", withPageRule(edgejson::defaultSite(), "https.test/*",
                                               {{"type", "always_https"}, {"enable", true}})},
                   {"secure.test", secure},
                   {"ttl.test", ttl},
                   {"level0.test", level0},
                   {"level1.test", level1},
                   {"dev.test", dev},
                   {"pages.test", pagesSite()},
                   {"zero.test", zero}},
                  node),
              "");
    real_flow_ = std::make_unique<FifoReader>(kRealFlowPipe);
    real_flow_->start();
    ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
  }

  void TearDown() override {
    releaseStalledOrigin();
    ProxyTest::TearDown();
    if (real_flow_) real_flow_->stop();
  }

  Origin::Reply reply(const Origin::Request& request) {
    Origin::Reply reply;
    reply.headers = {{"Cache-Control", "max-age=600"}, {"Content-Type", "text/plain"}};
    reply.body = "origin says " + request.path;
    const std::string& p = request.path;
    if (p == "/stall") {
      // Accepts and reads the request, then says nothing until the test
      // lets go (or a minute has passed).
      std::unique_lock lock(stall_mutex_);
      stall_released_.wait_for(lock, 60s, [this] { return stall_over_; });
    } else if (p == "/powered") {
      reply.headers.emplace_back("X-Powered-By", "PHP/5");
      reply.headers.emplace_back("X-Powered-By", "Express");
      reply.headers.emplace_back("X-Frame-Options", "DENY");
    } else if (p == "/cc60") {
      reply.headers[0].second = "max-age=60";
    } else if (p == "/cc7200") {
      reply.headers[0].second = "max-age=7200";
    } else if (p == "/nocc") {
      reply.headers.erase(reply.headers.begin());
    } else if (p == "/down") {
      reply.status = 503;
      reply.headers.emplace_back("X-Powered-By", "PHP/5");
      reply.body = "origin down";
    } else if (p == "/down1001") {
      reply.status = 1001;
      reply.body = "origin down";
    } else if (p == "/flaky") {
      // Fresh for two seconds; once the test says so, the origin fails.
      reply.headers[0].second = "max-age=2";
      if (flaky_down_.load()) {
        reply.status = 503;
        reply.body = "origin down";
      } else {
        reply.body = "stored copy";
      }
    }
    return reply;
  }

  void releaseStalledOrigin() {
    {
      std::lock_guard lock(stall_mutex_);
      stall_over_ = true;
    }
    stall_released_.notify_all();
  }

  std::string origin_base_;
  std::unique_ptr<FifoReader> real_flow_;
  std::atomic<bool> flaky_down_{false};
  std::mutex stall_mutex_;
  std::condition_variable stall_released_;
  bool stall_over_ = false;
};

// Whether the proxy stores the response of a case.
enum class Stored { kUnchecked, kNever, kYes };

struct FeatureCase {
  const char* name;
  const char* host;
  const char* target;
  int status;
  // Fields of the client response; "" means the field is absent.
  std::vector<std::pair<std::string, std::string>> fields;
  Stored stored;
};

TEST_F(NodeSiteTest, SiteFeaturesAsTheClientSeesThem) {
  const FeatureCase cases[] = {
      {"always HTTPS", "https.test", "/a/b?c=1", 301,
       {{"Location", "https://https.test/a/b?c=1"}}, Stored::kUnchecked},
      {"security headers, X-Powered-By removed", "secure.test", "/powered", 200,
       {{"X-Powered-By", ""},
        {"X-Content-Type-Options", "nosniff"},
        {"X-XSS-Protection", "1; mode=block"},
        {"X-Frame-Options", "SAMEORIGIN"},
        {"Referrer-Policy", "same-origin"},
        {"Expect-CT", "max-age=86400, enforce"}},
       Stored::kUnchecked},
      {"no managed transforms", "ttl.test", "/powered", 200,
       {{"X-Powered-By", "PHP/5"}, {"X-Frame-Options", "DENY"}, {"X-Content-Type-Options", ""}}, Stored::kUnchecked},
      {"browser TTL above the origin's", "ttl.test", "/cc60", 200, {{"Cache-Control", "max-age=3600"}},
       Stored::kUnchecked},
      {"browser TTL below the origin's", "ttl.test", "/cc7200", 200, {{"Cache-Control", "max-age=7200"}},
       Stored::kUnchecked},
      {"browser TTL without an origin Cache-Control", "ttl.test", "/nocc", 200,
       {{"Cache-Control", "max-age=3600"}}, Stored::kUnchecked},
      {"no browser TTL", "secure.test", "/cc60", 200, {{"Cache-Control", "max-age=60"}}, Stored::kUnchecked},
      {"cache level 0", "level0.test", "/l0.txt", 200, {{"X-Cache-Status", "MISS"}}, Stored::kNever},
      {"cache level 1 with a query", "level1.test", "/l1q.txt?v=1", 200, {{"X-Cache-Status", "MISS"}},
       Stored::kNever},
      {"cache level 1 without a query", "level1.test", "/l1.txt", 200, {{"X-Cache-Status", "MISS"}}, Stored::kYes},
      {"development mode", "dev.test", "/dev.txt", 200, {{"X-Cache-Status", "MISS"}}, Stored::kNever},
  };
  for (const FeatureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string(c.target).substr(0, std::string(c.target).find('?'));
    const int before = origin_->requests(path);
    HttpResponse r = get(c.host, c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    for (const auto& [field, value] : c.fields) EXPECT_EQ(r.header(field), value) << field;
    switch (c.stored) {
      case Stored::kUnchecked:
        break;
      case Stored::kNever:
        // Every request goes to the origin again.
        for (int i = 0; i < 3; ++i) {
          HttpResponse again = get(c.host, c.target);
          EXPECT_EQ(again.status, 200);
          EXPECT_FALSE(proxytest::viaFreshHit(again)) << again.header("Via");
        }
        EXPECT_EQ(origin_->requests(path) - before, 4);
        break;
      case Stored::kYes: {
        // Served from the cache once its write has finished.
        HttpResponse again;
        EXPECT_TRUE(testsupport::WaitFor(
            [&] {
              again = get(c.host, c.target);
              return proxytest::viaFreshHit(again);
            },
            10000, 200))
            << again.header("Via");
        EXPECT_EQ(origin_->requests(path) - before, 1);
        break;
      }
    }
  }
  // The always-HTTPS answer is the proxy's own.
  EXPECT_EQ(origin_->requests("/a/b"), 0);
}

// Both escaped boxes: the 500-class box shows the visitor's address and the
// status only; the 1000-class box also shows the URL and the User-Agent,
// which come from the client and must not reach the page as markup.
TEST_F(NodeSiteTest, ErrorPageBoxesEscapeWhatTheClientSent) {
  const std::string ua = "<script>alert(\"ua\")</script> & 'x'";
  HttpResponse page = get("pages.test", "/down?a=<b>", {{"User-Agent", ua}});
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.body,
            "<h1>site page</h1><div>诊断信息：<br>Ray ID：000000000000000<br>您的 IP 地址：127.0.0.1<br>"
            "错误参考编号：503<br><br>服务不可用，无法显示网页<br></div>");

  HttpResponse page1000 = get("pages.test", "/down1001?a=<b>&c=\"d\"", {{"User-Agent", ua}});
  EXPECT_EQ(page1000.status, 520) << page1000.body << "\n" << proxy_->diagnostics();
  const std::string& body = page1000.body;
  EXPECT_EQ(body.rfind("<h1>site page</h1><div>诊断信息：<br>Ray ID：000000000000000<br>时间戳：", 0), 0u) << body;
  const std::string box_rest = "<br>您的 IP 地址：127.0.0.1<br>请求的 URL：" + origin_base_ +
                               "/down1001?a=&lt;b&gt;&amp;c=&quot;d&quot;<br>错误参考编号：1001<br>User-Agent："
                               "&lt;script&gt;alert(&quot;ua&quot;)&lt;/script&gt; &amp; &#39;x&#39;<br><br>"
                               "DNS 解析错误，无法显示网页<br></div>";
  EXPECT_NE(body.find(box_rest), std::string::npos) << body;
  EXPECT_EQ(body.find("<script>"), std::string::npos) << body;
  EXPECT_EQ(body.find("<b>"), std::string::npos) << body;
}

// A site's error page is the whole answer: no browser TTL, no custom,
// managed or aided response header is added to it.
TEST_F(NodeSiteTest, ErrorPageOnAMissGetsNoResponseSteps) {
  HttpResponse page = get("pages.test", "/down");
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.body.rfind("<h1>site page</h1>", 0), 0u) << page.body;
  for (const char* field : {"X-Site", "X-Content-Type-Options", "X-XSS-Protection", "X-Frame-Options",
                            "Referrer-Policy", "Expect-CT", "X-Cache-Status", "X-Powered-By"}) {
    EXPECT_EQ(page.header(field), "") << field;
  }
  EXPECT_EQ(page.header("Cache-Control").find("max-age=3600"), std::string::npos) << page.header("Cache-Control");

  // A POST, which the cache never serves, gets the page as well.
  HttpRequest post;
  post.method = "POST";
  post.host = "pages.test";
  post.target = "/down";
  post.body = "form=1";
  HttpResponse posted = send(post);
  EXPECT_EQ(posted.status, 503);
  EXPECT_EQ(posted.body.rfind("<h1>site page</h1>", 0), 0u) << posted.body;
  EXPECT_EQ(posted.header("X-Site"), "");

  // The same site's ordinary answers get all of them.
  HttpResponse plain = get("pages.test", "/cc60");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("X-Site"), "pages");
  EXPECT_EQ(plain.header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(plain.header("Cache-Control"), "max-age=3600");
  EXPECT_EQ(plain.header("X-Cache-Status"), "MISS");
}

// A stored object whose revalidation meets an origin error is the proxy's
// to serve (stale) or to pass on: the site's page never replaces it.
TEST_F(NodeSiteTest, StaleObjectRevalidatedAgainstA5xxIsNotReplacedByTheSitePage) {
  HttpResponse first = get("pages.test", "/flaky");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(first.body, "stored copy");
  HttpResponse hit;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        hit = get("pages.test", "/flaky");
        return proxytest::viaFreshHit(hit);
      },
      10000, 200))
      << hit.header("Via");
  flaky_down_ = true;
  // Once the object is stale, the next request revalidates it at the origin.
  const int before = origin_->requests("/flaky");
  HttpResponse revalidated;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        revalidated = get("pages.test", "/flaky");
        return origin_->requests("/flaky") > before;
      },
      20000, 200));
  EXPECT_EQ(revalidated.body.find("site page"), std::string::npos) << revalidated.body;
  EXPECT_TRUE((revalidated.status == 200 && revalidated.body == "stored copy") ||
              (revalidated.status == 503 && revalidated.body == "origin down"))
      << revalidated.status << " " << revalidated.body;
  EXPECT_EQ(revalidated.header("X-Cache-Status"), "HIT_STALE");
}

// A host without an origin time-out of its own (no record, or 0) keeps the
// proxy's no-activity time-out (2 s here): a silent origin is given up with
// the proxy's error instead of holding the client.
TEST_F(NodeSiteTest, HostWithoutAnOriginTimeoutKeepsTheProxysOwn) {
  for (const char* host : {"norecord.test", "zero.test"}) {
    SCOPED_TRACE(host);
    HttpRequest request;
    request.host = host;
    request.target = "/stall";
    request.timeout = 30s;
    std::string error;
    HttpResponse r = proxytest::fetch(kProxyPort, request, &error);
    EXPECT_GE(r.status, 500) << error << "\n" << proxy_->diagnostics();
    EXPECT_LE(r.status, 599) << error;
  }
  EXPECT_EQ(origin_->requests("/stall"), 2);
  releaseStalledOrigin();
}

}  // namespace
