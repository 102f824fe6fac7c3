// tavrel_plugin's site features inside a real Traffic Server: page rules,
// cache policy, header rules, referer control, custom error pages,
// compression, minification, HTTPS links and origin redirects, each shown
// the way a visitor (or the origin) sees it.
//
// Like tavrel_e2e_test, each test process runs in a private network
// namespace (root only): the proxy on port 80, a DNS stub on port 53.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/gzip.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/proxy_test_env.h"

namespace {

using proxytest::fetch;
using proxytest::HttpRequest;
using proxytest::HttpResponse;
using proxytest::Origin;
using proxytest::ProxyHarness;
using proxytest::ProxyOptions;
namespace edgejson = proxytest::edgejson;

// Port 80 is the default for http, so the remap lines, the Host names in the requests and the
// expected Location values can all leave the port out. With another port, each of them would have
// to name it.
constexpr uint16_t kProxyPort = 80;

// Nothing reads the pointer. What counts is its initializer, which runs before main and so before
// gtest starts a test.
[[maybe_unused]] const auto* const g_env = proxytest::usePrivateNamespaces();

// Serves two tests. The line breaks show whether white space is folded, and the absolute http link
// shows whether links are rewritten. Both expected bodies are spelled out in full, so a change
// here must be repeated there.
constexpr char kHtml[] = "<html>\n<p>Hello\nworld</p>\n<a href=\"http://cdn.example/x.png\">x</a>\n</html>";
constexpr char kCss[] = "a { color : red ; }\n/* note */\nb { x : y }";
constexpr char kJs[] = "var a = 1 ;\nvar b = a + 1 ;";

// Picks the reply by path alone. Each reply starts as a 200-style cacheable text answer, and a
// branch then changes only what its test needs. The first two headers have fixed positions: 0 is
// Cache-Control and 1 is Content-Type. Branches overwrite them by index, so further headers must
// be appended after them.
Origin::Reply originReply(const Origin::Request& request) {
  Origin::Reply reply;
  reply.headers = {{"Cache-Control", "max-age=600"}, {"Content-Type", "text/plain"}};
  const std::string& p = request.path;
  auto type = [&](const char* t) { reply.headers[1].second = t; };
  // The body depends on the request's headers, so it must not be stored: a cached copy would show
  // what an earlier request had sent.
  if (p == "/echo") {
    // The origin request's headers, one per line, as the origin saw them.
    reply.headers[0].second = "no-store";
    for (const auto& [k, v] : request.headers) reply.body += k + ": " + v + "\n";
  } else if (p == "/page.html" || p == "/links/page.html") {
    type("text/html");
    reply.body = kHtml;
  } else if (p == "/style.css") {
    type("text/css");
    reply.body = kCss;
  } else if (p == "/app.js") {
    type("application/javascript");
    reply.body = kJs;
  } else if (p == "/links/logo.png") {
    type("image/png");
    // 1 byte, "PNG", a blank and the 19 characters of the link make 24. The link has to be there,
    // since the test proves that it is left alone under an image type.
    reply.body = std::string("\x89PNG http://cdn.example/", 24);
  } else if (p == "/packed.html") {
    type("text/html");
    reply.headers.emplace_back("Content-Encoding", "gzip");
    reply.body = testsupport::Gzip("<p>packed at the origin</p>");
  } else if (p == "/brotli.txt") {
    reply.headers.emplace_back("Content-Encoding", "br");
    // The length is given by hand and covers all six bytes. The test expects the same six at the
    // client.
    reply.body = std::string("\x0b\x02\x80hi\x03", 6);
  } else if (p == "/chunked.html") {
    type("text/html");
    reply.chunked = true;
    // Seven bytes at a time cuts the 22-byte body into "<p>sent", the two line breaks with "in
    // ch", "unks</p" and ">". The white space run starts on a chunk border and the closing tag is
    // split, so the filter has to carry its state from one chunk to the next.
    reply.chunk_size = 7;
    reply.body = "<p>sent\n\nin chunks</p>";
  } else if (p == "/large.html") {
    type("text/html");
    // 5,242,880 blanks and 8 bytes of markup. Minifying would fold the blanks, so the size alone
    // tells whether the body was passed through.
    reply.body = std::string(5 * 1024 * 1024, ' ') + "<p>x</p>";
  } else if (p == "/down") {
    reply.status = 503;
    reply.body = "origin down";
  } else if (p == "/missing") {
    reply.status = 404;
    reply.body = "origin 404";
  } else if (p == "/to-public") {
    reply.status = 302;
    // The origin names itself (its address; the proxy's Host field carries the port).
    reply.headers.emplace_back("Location", "http://127.0.0.1/landing");
  } else if (p == "/to-site") {
    reply.status = 302;
    reply.headers.emplace_back("Location", "http://" + request.query + "/landing");
  } else if (p == "/elsewhere") {
    reply.status = 302;
    reply.headers.emplace_back("Location", "http://other.example/landing");
  } else {
    // The body repeats path and query, so a client can tell which request filled the cache. The
    // landing page of the followed redirect is also answered here.
    reply.body = "origin says " + p + (request.query.empty() ? "" : "?" + request.query);
  }
  return reply;
}

// Builds a new value on each call, so a test can alter its copy and write it back, as the update
// test does.
edgejson::Json featureSite() {
  edgejson::Json site = edgejson::defaultSite();
  site["Cache"]["level"] = 2;
  site["Cache"]["max_size"] = 10240;
  site["SpeedOptimization"]["AutoMinify"] = "html:css:js";
  edgejson::Json& compression = site["SpeedOptimization"]["Compression"];
  compression["enable"] = true;
  compression["level"] = 6;
  // No lower bound, because the text bodies in the compression test are tiny: "origin says /z.txt"
  // has 18 bytes.
  compression["min"] = 0;
  compression["max"] = 10240;
  compression["content_types"] = {"text/plain"};
  site["Network"]["TrueClientIpHeader"] = {{"enable", true}, {"value", "$standard_x_forwarded_for"}};
  edgejson::Json& rules = site["Rules"];
  // Must stay the first page rule: the update test edits it as PageRules[0].
  rules["PageRules"].push_back({{"enable", true},
                                {"url_pattern", "feat.test/old/*"},
                                {"settings",
                                 {{{"type", "forwarding_url"},
                                   {"redirect_type", 301},
                                   {"redirect_url", "http://feat.test/new"}}}}});
  // Limits link rewriting to /links/. The same HTML at /page.html keeps its http link, which the
  // minify test relies on.
  rules["PageRules"].push_back({{"enable", true},
                                {"url_pattern", "feat.test/links/*"},
                                {"settings", {{{"type", "auto_https_rewrites"}, {"enable", true}}}}});
  // The counts are written by hand next to their lists. Pushing another rule means raising the
  // number too: two page rules here, one rule in each header list below.
  rules["page_rules_count"] = 2;
  // The path in the expression has no leading slash: "echo" stands for a request to /echo. The
  // three headers cover one action each.
  rules["RequestHeaderRules"].push_back(
      {{"enable", true},
       {"expression", "http.request.uri.path eq \"echo\""},
       {"request_headers",
        {{{"header", "X-Edge"}, {"value", "on"}, {"action", "static"}},
         {{"header", "X-Drop"}, {"value", ""}, {"action", "remove"}},
         {{"header", "X-Kept"}, {"value", "dyn"}, {"action", "dynamic"}}}}});
  rules["request_headers_count"] = 1;
  rules["ResponseHeaderRules"].push_back(
      {{"enable", true},
       {"expression", "http.host eq \"feat.test\""},
       {"response_headers", {{{"header", "X-Site"}, {"value", "feat"}, {"action", "static"}}}}});
  rules["response_headers_count"] = 1;
  // Only the 500 class has a page, so a 503 is replaced while a 404 keeps the origin's body.
  site["CustomPages"]["pages"] =
      edgejson::customPages({{"500_class_errors", "<h1>sorry</h1><div>::HTTP_ERROR_500S_BOX::</div>"}});
  return site;
}

// gtest builds a new fixture for each test, so every test has its own origin and its request
// counts start at zero.
class SiteFeaturesTest : public proxytest::ProxyTest {
 protected:
  // The order matters. The origin must be listening before its port can go into the remap lines,
  // prepare() comes before the site files are written to jsonDir(), and the proxy starts last so
  // that it finds them. The helpers return an empty string on success and otherwise a text, which
  // the failed assertion prints.
  void SetUp() override {
    PROXYTEST_SKIP_WITHOUT_NAMESPACES();
    ASSERT_EQ(dns_.start(53), "");
    origin_ = std::make_unique<Origin>(Origin::RequestHandler(originReply));
    ASSERT_EQ(origin_->start(), "");
    const std::string origin = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/";

    ProxyOptions options;
    options.port = kProxyPort;
    options.plugins = {TAVREL_PLUGIN_PATH};
    options.dns_nameserver = "127.0.0.1";
    // The test's origin is on loopback, which the proxy by default refuses
    // to follow a redirect to.
    options.extra_records = {"CONFIG proxy.config.http.redirect.actions STRING loopback:follow,self:follow,default:follow"};
    // All three hosts lead to the same origin, so differences between their answers come from
    // their site settings.
    for (const char* host : {"feat.test", "follow.test", "nofollow.test"}) {
      options.remap_lines.push_back(std::string("map http://") + host + "/ " + origin);
    }
    proxy_ = std::make_unique<ProxyHarness>(options);
    ASSERT_EQ(proxy_->prepare(), "");

    edgejson::Json follow = edgejson::defaultSite();
    follow["Network"]["enable_redirect"] = true;
    edgejson::Json node = edgejson::node();
    node["enable_guard_node"] = true;
    ASSERT_EQ(edgejson::writeNodeFolder(proxy_->jsonDir(),
                                        {{"feat.test", featureSite()},
                                         {"follow.test", follow},
                                         {"nofollow.test", edgejson::defaultSite()}},
                                        node),
              "");
    // Only feat.test gets referer lists; they are kept in a file of their own beside the site's.
    edgejson::Json security = edgejson::defaultSecurity();
    security["RefererACL"]["enable"] = true;
    security["RefererACL"]["AllowList"] = {"*.good.example"};
    security["RefererACL"]["BlockList"] = {"*.evil.example"};
    ASSERT_EQ(edgejson::writeFile(proxy_->jsonDir() + "/feat.test_sec.json", edgejson::encode(security, false)), "");
    ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
  }
};

TEST_F(SiteFeaturesTest, PageRuleForwardsWith301) {
  HttpResponse r = get("feat.test", "/old/page");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("Location"), "http://feat.test/new");
  // Shows that the proxy answered by itself. A redirect passed on from the origin would have
  // counted as a request.
  EXPECT_EQ(origin_->requests("/old/page"), 0);
}

TEST_F(SiteFeaturesTest, CacheLevel2SharesOneObjectAcrossQueries) {
  HttpResponse first = get("feat.test", "/a.txt?v=1");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("X-Cache-Status"), "MISS");
  EXPECT_EQ(first.header("X-Site"), "feat");
  HttpResponse second = get("feat.test", "/a.txt?v=2");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.header("X-Cache-Status"), "HIT_FRESH");
  // The second answer still reads "origin says /a.txt?v=1" although v=2 was asked for, which
  // proves that it is the stored object.
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(origin_->requests("/a.txt"), 1);
}

TEST_F(SiteFeaturesTest, OriginSeesTheRequestHeaderRulesAndTheTrueClientAddress) {
  HttpResponse r = get("feat.test", "/echo",
                       {{"X-Drop", "secret"}, {"X-Forwarded-For", "203.0.113.9"}, {"X-Kept", "client"},
                        {"Accept-Encoding", "br"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string& seen = r.body;
  EXPECT_NE(seen.find("X-Edge: on\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("X-Drop"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Kept: client\n"), std::string::npos) << seen;  // "dynamic" changes nothing
  // The client offered br, yet the origin is asked for an unencoded body.
  EXPECT_NE(seen.find("Accept-Encoding: identity\n"), std::string::npos) << seen;
  // The chain goes on; the address the origin may trust is the connection's.
  EXPECT_NE(seen.find("True-Client-IP: 127.0.0.1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("X-Forwarded-For: 203.0.113.9"), std::string::npos) << seen;
}

TEST_F(SiteFeaturesTest, GzipForAGzipClientAndPlainForAnother) {
  HttpResponse packed = get("feat.test", "/z.txt", {{"Accept-Encoding", "gzip, deflate"}});
  ASSERT_EQ(packed.status, 200);
  EXPECT_EQ(packed.header("Content-Encoding"), "gzip");
  EXPECT_EQ(testsupport::Gunzip(packed.body), "origin says /z.txt");
  HttpResponse plain = get("feat.test", "/y.txt");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  EXPECT_EQ(plain.body, "origin says /y.txt");
  // The same object for both kinds of client, one after the other.
  EXPECT_EQ(testsupport::Gunzip(get("feat.test", "/same.txt", {{"Accept-Encoding", "gzip"}}).body), "origin says /same.txt");
  HttpResponse after = get("feat.test", "/same.txt");
  EXPECT_EQ(after.header("Content-Encoding"), "");
  EXPECT_EQ(after.body, "origin says /same.txt");
  HttpResponse again = get("feat.test", "/same.txt", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(testsupport::Gunzip(again.body), "origin says /same.txt");
}

TEST_F(SiteFeaturesTest, CompressedOriginBodies) {
  HttpResponse inflated = get("feat.test", "/packed.html");
  ASSERT_EQ(inflated.status, 200);
  EXPECT_EQ(inflated.header("Content-Encoding"), "");
  EXPECT_EQ(inflated.body, "<p>packed at the origin</p>");
  // The client takes only gzip and text/plain is a type to compress, but a body that already has
  // an encoding the proxy leaves alone must not be packed a second time.
  HttpResponse brotli = get("feat.test", "/brotli.txt", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(brotli.status, 200);
  EXPECT_EQ(brotli.header("Content-Encoding"), "br");
  EXPECT_EQ(brotli.body, std::string("\x0b\x02\x80hi\x03", 6));
}

TEST_F(SiteFeaturesTest, HtmlCssAndJsAreMinified) {
  EXPECT_EQ(get("feat.test", "/page.html").body,
            "<html> <p>Hello world</p> <a href=\"http://cdn.example/x.png\">x</a> </html>");
  EXPECT_EQ(get("feat.test", "/style.css").body, "a{color:red;}b{x:y}");
  // The expected script starts with a semicolon that the source lacks; it is part of the minified
  // form.
  EXPECT_EQ(get("feat.test", "/app.js").body, ";var a=1;var b=a+1;");
  EXPECT_EQ(get("feat.test", "/chunked.html").body, "<p>sent in chunks</p>");
  // Above the bound: passed through as the origin sent it.
  EXPECT_EQ(get("feat.test", "/large.html").body.size(), 5u * 1024 * 1024 + 8);
}

TEST_F(SiteFeaturesTest, HttpsLinksInHtmlButNotInAnImage) {
  EXPECT_EQ(get("feat.test", "/links/page.html").body,
            "<html> <p>Hello world</p> <a href=\"https://cdn.example/x.png\">x</a> </html>");
  EXPECT_EQ(get("feat.test", "/links/logo.png").body, std::string("\x89PNG http://cdn.example/", 24));
}

TEST_F(SiteFeaturesTest, RefererOutsideTheAllowListIsRefused) {
  EXPECT_EQ(get("feat.test", "/r.txt", {{"Referer", "http://hot.evil.example/page"}}).status, 403);
  EXPECT_EQ(get("feat.test", "/r.txt", {{"Referer", "http://www.good.example/page"}}).status, 200);
  EXPECT_EQ(get("feat.test", "/r.txt").status, 200);  // empty referers allowed
  // One fetch for three requests: the refused one never reaches the origin, the second fills the
  // cache and the third is served from it.
  EXPECT_EQ(origin_->requests("/r.txt"), 1);
}

TEST_F(SiteFeaturesTest, Origin503GetsTheSitePageWithAnEscapedBox) {
  HttpResponse r = get("feat.test", "/down?<script>", {{"User-Agent", "<b>ua</b>"}});
  EXPECT_EQ(r.status, 503);
  // The whole page is compared, so markup from the query or the User-Agent turning up anywhere in
  // it would fail the test.
  EXPECT_EQ(r.body,
            "<h1>sorry</h1><div>诊断信息：<br>Ray ID：000000000000000<br>您的 IP 地址：127.0.0.1<br>错误参考编号：503"
            "<br><br>服务不可用，无法显示网页<br></div>");
  HttpResponse missing = get("feat.test", "/missing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "origin 404");
}

TEST_F(SiteFeaturesTest, OriginRedirectsFollowedOnlyToTheSitesOwnHosts) {
  // Following off: the origin's own host becomes the public one.
  HttpResponse off = get("nofollow.test", "/to-public");
  EXPECT_EQ(off.status, 302);
  EXPECT_EQ(off.header("Location"), "http://nofollow.test/landing") << off.header("Location");
  // Following on: the proxy fetches the landing page from the origin itself.
  HttpResponse on = get("follow.test", "/to-site?follow.test");
  EXPECT_EQ(on.status, 200) << on.header("Location") << "\n" << proxy_->diagnostics();
  // The client asked for /to-site but receives the landing page's body, so the redirect was
  // resolved inside the proxy.
  EXPECT_EQ(on.body, "origin says /landing");
  // Following off: the public host stays.
  HttpResponse kept = get("nofollow.test", "/to-site?nofollow.test");
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.header("Location"), "http://nofollow.test/landing");
  // Another host is never followed, whatever the switch.
  HttpResponse elsewhere = get("follow.test", "/elsewhere");
  // The proxy's own redirect setting would follow any address, so this 302 shows that the host is
  // checked separately.
  EXPECT_EQ(elsewhere.status, 302);
  EXPECT_EQ(elsewhere.header("Location"), "http://other.example/landing");
}

TEST_F(SiteFeaturesTest, RuleChangedByUpdateConfigAppliesToTheNextRequest) {
  // Confirms that the old rule is in force first; otherwise the later 302 would not prove a
  // change.
  EXPECT_EQ(get("feat.test", "/old/x").status, 301);
  edgejson::Json changed = featureSite();
  changed["Rules"]["PageRules"][0]["settings"][0]["redirect_type"] = 302;
  changed["Rules"]["PageRules"][0]["settings"][0]["redirect_url"] = "http://feat.test/newer";
  ASSERT_EQ(edgejson::writeSite(proxy_->jsonDir(), "feat.test", changed), "");
  HttpRequest reload;
  reload.host = "localhost";
  reload.target = "/_update_config?file=feat.test";
  // The reply must be read before the next request. There is no wait after it, so the new rule has
  // to apply as soon as "ok" is sent.
  EXPECT_EQ(fetch(kProxyPort, reload).body, R"({"status":"ok"})");
  HttpResponse r = get("feat.test", "/old/x");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "http://feat.test/newer");
}

}  // namespace
