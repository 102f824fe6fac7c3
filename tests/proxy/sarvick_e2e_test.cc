// sarvick_plugin alone inside a real Traffic Server, with hand-written files
// in its own format: access control, error pages and redirects, compression,
// request header rules, the cache-after-misses threshold, the local commands
// and the real-flow lines (the test plays the agent's end of the pipe).
//
// Each test process runs in a network namespace of its own (root only): the
// proxy listens on port 80, a DNS stub answers on port 53, and a second
// loopback address (192.0.2.1) stands in for a client on another machine.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/src/tsext/gzip_inflater.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/real_flow_reader.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using nlohmann::json;
using proxytest::fetch;
using proxytest::HttpRequest;
using proxytest::HttpResponse;
using proxytest::Origin;
using proxytest::ProxyHarness;
using proxytest::ProxyOptions;

constexpr char kRemoteClient[] = "192.0.2.1";
constexpr uint16_t kProxyPort = 80;
constexpr uint16_t kTlsPort = 443;
constexpr char kCustom404[] = "<h1>custom 404</h1>";
constexpr char kRedirectTarget[] = "http://else.test/gone-page";

std::string g_network_error;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    g_network_error = proxytest::enterPrivateNetwork();
    if (g_network_error.empty()) g_network_error = proxytest::addLoopbackAddress(std::string(kRemoteClient) + "/32");
  }
};
[[maybe_unused]] const auto* const g_network = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

const std::string& pageBody() {
  static const std::string body = [] {
    std::string text = "<html><body>";
    while (text.size() < 4096) text += "<p>sarvick compresses this page</p>";
    return text + "</body></html>";
  }();
  return body;
}

std::string gunzip(const std::string& data) {
  tsext::GzipInflater inflater;
  std::string out;
  if (!inflater.feed(data, [&](std::string_view piece) { out.append(piece); }) || !inflater.complete()) {
    return "(not gzip: " + inflater.error() + ")";
  }
  return out;
}

// A base file in sarvick_plugin's form with every feature off.
json baseFile() {
  return {{"enable_access_control", false},
          {"enable_anti_stealing_link", false},
          {"enable_custom_origin_request_header", false},
          {"enable_custom_response_header", false},
          {"enable_compress_content", false},
          {"enable_remove_url_arguments", false},
          {"enable_custom_error_page", false},
          {"enable_redirect", false},
          {"cache_enable_threshold", 0},
          {"origin_connect_timeout", 10},
          {"RefererACL", {{"AllowList", json::array()}, {"BlockList", json::array()}}},
          {"RequestHeaders", json::array()},
          {"ResponseHeaders", json::array()},
          {"ErrorPages", json::array()},
          {"Compress", json::array()}};
}

json siteA() {
  json a = baseFile();
  a["enable_access_control"] = true;
  a["enable_anti_stealing_link"] = true;
  a["RefererACL"] = {{"AllowEmpty", true}, {"AllowList", {"*.a.test"}}, {"BlockList", {"bad.test"}}};
  a["enable_custom_origin_request_header"] = true;
  a["RequestHeaders"] = json::array({{{"header", "X-Sarvick-Req"}, {"value", "hello"}, {"action", "add"}},
                                     {{"header", "X-Drop-Me"}, {"value", ""}, {"action", "delete"}}});
  a["enable_custom_response_header"] = true;
  a["ResponseHeaders"] = json::array({{{"header", "X-Sarvick-Resp"}, {"value", "yes"}, {"action", "add"}}});
  a["enable_custom_error_page"] = true;
  a["ErrorPages"] = json::array({{{"code", 404}, {"redirect_type", 0}, {"url", ""}, {"page", kCustom404}},
                                 {{"code", 410}, {"redirect_type", 302}, {"url", kRedirectTarget}, {"page", ""}}});
  a["enable_remove_url_arguments"] = true;
  a["enable_compress_content"] = true;
  a["Compress"] = json::array(
      {{{"header_value", "text/html"}, {"type", "gzip"}, {"level", 6}, {"min", 512}, {"max", 1048576}}});
  return a;
}

class SarvickProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_network_error.empty()) GTEST_SKIP() << "no private network namespace: " << g_network_error;
    ASSERT_EQ(dns_.start(53), "");
    origin_ = std::make_unique<Origin>(
        Origin::RequestHandler([this](const Origin::Request& request) { return answer(request); }));
    ASSERT_EQ(origin_->start(), "");
    const std::string origin = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/";

    ProxyOptions options;
    options.port = kProxyPort;
    options.plugins = {SARVICK_PLUGIN_PATH};
    options.dns_nameserver = "127.0.0.1";
    options.hold_real_flow_pipe = false;
    for (const char* host : {"a.test", "b.test", "c.test"}) {
      options.remap_lines.push_back(std::string("map http://") + host + "/ " + origin);
    }
    adjustOptions(options, origin);
    proxy_ = std::make_unique<ProxyHarness>(options);
    ASSERT_EQ(proxy_->prepare(), "");
    json b = baseFile();
    b["cache_enable_threshold"] = 3;
    writeJson("a.test.json", siteA());
    writeJson("a.test_acl.json", {{"enable_access_control", true},
                                  {"AllowList", json::array()},
                                  {"BlockList", json::array({{{"ip_addrs", kRemoteClient}, {"methods", "GET"}}})}});
    writeJson("b.test.json", b);
    beforeStart();
    ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
  }

  Origin::Reply answer(const Origin::Request& request) {
    const std::string& path = request.path;
    Origin::Reply reply;
    reply.headers = {{"Cache-Control", "max-age=600"}, {"Content-Type", "text/plain"}};
    reply.body = "origin says " + path;
    if (path == "/page.html") {
      reply.headers = {{"Cache-Control", "max-age=600"}, {"Content-Type", "text/html; charset=utf-8"}};
      reply.body = pageBody();
    } else if (path == "/vary.html") {
      reply.headers = {{"Cache-Control", "max-age=600"}, {"Content-Type", "text/html"}, {"Vary", "Accept-Encoding"}};
      reply.body = pageBody();
    } else if (path.rfind("/short-lived/", 0) == 0) {
      return shortLived(request);
    } else if (path == "/slow") {
      // A slow origin: its answer comes after a pause longer than a short
      // no-activity time-out.
      std::this_thread::sleep_for(kSlowOrigin);
    } else if (path == "/missing") {
      reply.status = 404;
    } else if (path == "/gone") {
      reply.status = 410;
    } else if (path == "/moved") {
      reply.status = 302;
      reply.headers.emplace_back("Location", "http://127.0.0.1:" + std::to_string(origin_->port()) + "/target.txt");
    }
    return reply;
  }

  // An HTML object fresh for 2 s whose body the test changes. Under
  // /short-lived/etag/ it carries a validator and answers a matching
  // conditional request with 304.
  Origin::Reply shortLived(const Origin::Request& request) {
    std::lock_guard lock(short_lived_mutex_);
    Origin::Reply reply;
    reply.headers = {{"Cache-Control", "max-age=2"}, {"Content-Type", "text/html"}};
    auto it = short_lived_.find(request.path);
    const std::string body = it == short_lived_.end() ? pageBody() : it->second;
    if (request.path.rfind("/short-lived/etag/", 0) == 0) {
      const std::string etag = "\"" + std::to_string(std::hash<std::string>()(body)) + "\"";
      reply.headers.emplace_back("ETag", etag);
      if (request.header("If-None-Match") == etag) {
        reply.status = 304;
        return reply;
      }
    }
    reply.body = body;
    return reply;
  }

  void changeShortLived(const std::string& path, const std::string& body) {
    std::lock_guard lock(short_lived_mutex_);
    short_lived_[path] = body;
  }

  // Changes to the proxy's options (`origin`: the origin's URL).
  virtual void adjustOptions(ProxyOptions&, const std::string& /*origin*/) {}
  // The last step before the proxy starts.
  virtual void beforeStart() {}

  void writeJson(const std::string& name, const json& doc) {
    ASSERT_EQ(proxytest::edgejson::writeFile(proxy_->jsonDir() + "/" + name, doc.dump(1, '\t')), "");
  }

  HttpResponse get(const std::string& host, const std::string& target,
                   std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& source = "") {
    HttpRequest request;
    request.host = host;
    request.target = target;
    request.headers = std::move(headers);
    request.source_address = source;
    std::string error;
    HttpResponse r = fetch(kProxyPort, request, &error);
    EXPECT_NE(r.status, 0) << error << "\n" << proxy_->diagnostics();
    return r;
  }

  // The proxy accepts connections before its cache is ready (longer on a
  // busy machine): waits until an object of a host without threshold is
  // served from the cache.
  ::testing::AssertionResult waitForCache() {
    HttpResponse last;
    if (testsupport::WaitFor(
            [&] {
              last = get("a.test", "/cache-ready.txt");
              return proxytest::viaCacheLookup(last) == 'H';
            },
            60000)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "last Via: " << last.header("Via") << "\n" << proxy_->diagnostics();
  }

  HttpResponse command(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpRequest request;
    request.method = method;
    request.host = "localhost";
    request.target = target;
    request.body = body;
    std::string error;
    HttpResponse r = fetch(kProxyPort, request, &error);
    EXPECT_NE(r.status, 0) << error << "\n" << proxy_->diagnostics();
    return r;
  }

  static constexpr auto kSlowOrigin = std::chrono::seconds(3);

  proxytest::DnsStub dns_;
  std::mutex short_lived_mutex_;
  std::map<std::string, std::string> short_lived_;  // path -> body, once changed
  std::unique_ptr<Origin> origin_;
  std::unique_ptr<ProxyHarness> proxy_;
};

TEST_F(SarvickProxyTest, BlockedAddressAndBadRefererGet403) {
  EXPECT_EQ(get("a.test", "/x.txt", {}, kRemoteClient).status, 403);
  EXPECT_EQ(get("b.test", "/b.txt", {}, kRemoteClient).status, 200);  // no acl file for b.test
  EXPECT_EQ(get("a.test", "/x.txt", {{"Referer", "http://bad.test/page"}}).status, 403);
  EXPECT_EQ(get("a.test", "/x.txt", {{"Referer", "http://third.test/page"}}).status, 403);
  EXPECT_EQ(origin_->requests("/x.txt"), 0) << "refused requests never reach the origin";
  const HttpResponse allowed = get("a.test", "/x.txt", {{"Referer", "http://IMG.a.test/page"}});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_EQ(allowed.header("X-Sarvick-Resp"), "yes");
  EXPECT_EQ(get("a.test", "/x.txt").status, 200);  // AllowEmpty
}

TEST_F(SarvickProxyTest, CustomErrorPageAndErrorRedirect) {
  const HttpResponse page = get("a.test", "/missing");
  EXPECT_EQ(page.status, 404);
  EXPECT_EQ(page.body, kCustom404);
  EXPECT_EQ(page.header("Content-Type"), "text/html");

  const HttpResponse redirect = get("a.test", "/gone");
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.header("Location"), kRedirectTarget);

  // Not stored: the origin sees every request.
  get("a.test", "/missing");
  EXPECT_EQ(origin_->requests("/missing"), 2);
}

TEST_F(SarvickProxyTest, OriginRedirectNamesThePublicHostWhenNotFollowed) {
  const HttpResponse moved = get("b.test", "/moved");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header("Location"), "http://b.test:" + std::to_string(origin_->port()) + "/target.txt");
}

TEST_F(SarvickProxyTest, CompressesForGzipClientsAndLabelsHitsOnlyForThem) {
  ASSERT_TRUE(waitForCache());
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip, deflate"}};
  const HttpResponse first = get("a.test", "/page.html", gzip);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(first.body), pageBody());
  EXPECT_EQ(first.header("X-Cache-Status"), "MISS");
  // The body depends on the client's Accept-Encoding, and says so to any
  // cache further down.
  EXPECT_EQ(first.header("Vary"), "Accept-Encoding");

  HttpResponse hit;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    hit = get("a.test", "/page.html", gzip);
    return hit.header("X-Cache-Status") == "HIT_FRESH";
  }));
  EXPECT_EQ(hit.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(hit.body), pageBody());
  EXPECT_EQ(hit.header("Vary"), "Accept-Encoding");

  const HttpResponse plain = get("a.test", "/page.html", {{"Accept-Encoding", "br"}});
  EXPECT_EQ(plain.header("X-Cache-Status"), "HIT_FRESH");
  EXPECT_EQ(plain.header("Content-Encoding"), "");
  EXPECT_EQ(plain.body, pageBody());
  EXPECT_EQ(plain.header("Vary"), "Accept-Encoding");
  // The inflated copy is not stored beside the compressed one: a gzip
  // client after it still gets a gzip body.
  const HttpResponse after = get("a.test", "/page.html", gzip);
  EXPECT_EQ(after.header("X-Cache-Status"), "HIT_FRESH");
  EXPECT_EQ(after.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(after.body), pageBody());
  EXPECT_EQ(origin_->requests("/page.html"), 1);

  // A type without a compression rule is the same for every client.
  EXPECT_EQ(get("a.test", "/plain.txt", gzip).header("Vary"), "");
}

// An origin that already varies on Accept-Encoding keeps one such field.
TEST_F(SarvickProxyTest, VaryOnAcceptEncodingIsNotAddedTwice) {
  const HttpResponse r = get("a.test", "/vary.html", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_EQ(gunzip(r.body), pageBody());
  EXPECT_EQ(r.all("Vary"), std::vector<std::string>{"Accept-Encoding"});
}

// The body a reply carries as the client reads it: inflated when labelled
// gzip, as it came when not labelled.
std::string servedBody(const HttpResponse& r) {
  const std::string encoding = r.header("Content-Encoding");
  if (encoding == "gzip") return gunzip(r.body);
  if (encoding.empty()) return r.body;
  return "(labelled " + encoding + ")";
}

// Whether `r` carries `expected` as the client reads it; a mismatch names
// the encoding, the status and the sizes rather than the bodies.
::testing::AssertionResult carries(const HttpResponse& r, const std::string& expected) {
  const std::string served = servedBody(r);
  if (served == expected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << r.status << ", Content-Encoding \"" << r.header("Content-Encoding")
                                       << "\", " << r.body.size() << " bytes on the wire, read as " << served.size()
                                       << " bytes (" << served.substr(0, 60) << "), expected " << expected.size()
                                       << " bytes (" << expected.substr(0, 60) << ")";
}

// A short-lived object stored gzip-compressed, then stale. The body a stale
// hit sends is decided by the origin's answer: after a new 200 it is the
// origin's new body (a miss for the inflation and the gzip label), after a
// 304 it is the stored one. Every client gets the whole body, and a gzip
// label only over a gzip body.
TEST_F(SarvickProxyTest, StaleGzipObjectsServeTheBodyTheOriginSent) {
  ASSERT_TRUE(waitForCache());
  const std::vector<std::pair<std::string, std::string>> gzip = {{"Accept-Encoding", "gzip, deflate"}};
  const std::vector<std::pair<std::string, std::string>> plain = {{"Accept-Encoding", "identity"}};
  std::string larger = "<html><body>";
  while (larger.size() < 6000) larger += "<p>the origin changed this page</p>";
  larger += "</body></html>";
  const std::string smaller = "<p>changed, now below the compression minimum</p>";
  struct Row {
    const char* path;
    std::string new_body;  // "" keeps it (the validator row)
    bool gzip_first;       // which client comes first after expiry
  };
  const std::vector<Row> rows = {
      {"/short-lived/larger-plain-first.html", larger, false},
      {"/short-lived/smaller-plain-first.html", smaller, false},
      {"/short-lived/smaller-gzip-first.html", smaller, true},
      {"/short-lived/larger-gzip-first.html", larger, true},
      {"/short-lived/etag/plain-first.html", "", false},
      {"/short-lived/etag/gzip-first.html", "", true},
  };

  // Stored gzip: a gzip miss, a gzip hit, an inflated hit.
  std::chrono::steady_clock::time_point last_miss;
  for (const Row& row : rows) {
    const HttpResponse miss = get("a.test", row.path, gzip);
    last_miss = std::chrono::steady_clock::now();
    ASSERT_EQ(miss.header("Content-Encoding"), "gzip") << row.path;
    HttpResponse hit;
    ASSERT_TRUE(testsupport::WaitFor([&] {
      hit = get("a.test", row.path, gzip);
      return hit.header("X-Cache-Status") == "HIT_FRESH";
    }, 1500)) << row.path << ": " << hit.header("X-Cache-Status");
    EXPECT_TRUE(carries(hit, pageBody())) << row.path;
    const HttpResponse inflated = get("a.test", row.path, plain);
    EXPECT_EQ(inflated.header("X-Cache-Status"), "HIT_FRESH") << row.path;
    EXPECT_EQ(inflated.header("Content-Encoding"), "") << row.path;
    EXPECT_TRUE(carries(inflated, pageBody())) << row.path;
    if (!row.new_body.empty()) changeShortLived(row.path, row.new_body);
  }
  // The objects expire by the proxy's own clock (whole seconds of age): no
  // request may look at them before, since a request would revalidate them.
  std::this_thread::sleep_until(last_miss + std::chrono::milliseconds(3200));

  for (const Row& row : rows) {
    const std::string expected = row.new_body.empty() ? pageBody() : row.new_body;
    const HttpResponse first = get("a.test", row.path, row.gzip_first ? gzip : plain);
    EXPECT_EQ(first.status, 200) << row.path;
    EXPECT_EQ(first.header("X-Cache-Status"), "HIT_STALE") << row.path;
    EXPECT_TRUE(carries(first, expected)) << row.path << " first client, gzip: " << row.gzip_first;
    if (!row.gzip_first) {
      EXPECT_EQ(first.header("Content-Encoding"), "") << row.path;
    }
    const HttpResponse next = get("a.test", row.path, row.gzip_first ? plain : gzip);
    EXPECT_EQ(next.status, 200) << row.path;
    EXPECT_TRUE(carries(next, expected)) << row.path << " next client, gzip: " << !row.gzip_first;
    if (row.gzip_first) {
      EXPECT_EQ(next.header("Content-Encoding"), "") << row.path;
    }
  }
}

TEST_F(SarvickProxyTest, RequestHeaderRuleAndArgumentRemovalReachTheOrigin) {
  ASSERT_EQ(get("a.test", "/headers.txt?v=1", {{"X-Drop-Me", "1"}}).status, 200);
  const auto heads = origin_->heads("/headers.txt");
  ASSERT_EQ(heads.size(), 1u);
  std::string head = heads[0];
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(head.find("x-sarvick-req: hello"), std::string::npos) << heads[0];
  EXPECT_EQ(head.find("x-drop-me"), std::string::npos) << heads[0];
  EXPECT_EQ(head.rfind("get /headers.txt http/1.1", 0), 0u) << heads[0];
}

TEST_F(SarvickProxyTest, ResponsesAreStoredOnlyAfterTheThresholdOfMisses) {
  ASSERT_TRUE(waitForCache());
  for (int miss = 1; miss <= 3; ++miss) {
    const HttpResponse r = get("b.test", "/t.txt");
    EXPECT_EQ(r.header("X-Cache-Status"), "MISS") << "miss " << miss;
    EXPECT_EQ(proxytest::viaCacheLookup(r), 'M') << r.header("Via");
  }
  HttpResponse hit;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    hit = get("b.test", "/t.txt");
    return proxytest::viaCacheLookup(hit) == 'H';
  })) << hit.header("Via");
  EXPECT_EQ(origin_->requests("/t.txt"), 3);
}

TEST_F(SarvickProxyTest, UpdateConfigReloadsAndReportsABrokenFile) {
  EXPECT_EQ(get("c.test", "/c.txt").header("X-Sarvick-Resp"), "");
  json c = baseFile();
  c["enable_custom_response_header"] = true;
  c["ResponseHeaders"] = json::array({{{"header", "X-Sarvick-Resp"}, {"value", "reloaded"}, {"action", "add"}}});
  writeJson("c.test.json", c);
  const HttpResponse ok = command("GET", "/_update_config");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"status" : "ok"})");
  EXPECT_EQ(get("c.test", "/c2.txt").header("X-Sarvick-Resp"), "reloaded");

  ASSERT_EQ(proxytest::edgejson::writeFile(proxy_->jsonDir() + "/c.test.json", "{ not json"), "");
  const HttpResponse failed = command("GET", "/_update_config");
  EXPECT_EQ(failed.status, 200);
  const json reply = json::parse(failed.body, nullptr, false);
  EXPECT_EQ(reply.value("status", ""), "fail") << failed.body;
  EXPECT_NE(reply.value("reason", "").find("c.test.json"), std::string::npos) << failed.body;
  // The host keeps its last good record.
  EXPECT_EQ(get("c.test", "/c3.txt").header("X-Sarvick-Resp"), "reloaded");

  // From another machine the path is an ordinary request.
  EXPECT_EQ(get("b.test", "/_update_config", {}, kRemoteClient).status, 200);
  EXPECT_EQ(origin_->requests("/_update_config"), 1);
}

TEST_F(SarvickProxyTest, CacheControlPurges) {
  ASSERT_TRUE(waitForCache());
  get("b.test", "/warm.txt");
  get("b.test", "/warm.txt");
  get("b.test", "/warm.txt");
  HttpResponse warm;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    warm = get("b.test", "/warm.txt");
    return proxytest::viaCacheLookup(warm) == 'H';
  })) << warm.header("Via") << " " << warm.header("X-Cache-Status") << " " << origin_->requests("/warm.txt");
  json listing;
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        listing = json::parse(command("GET", "/_ats_cache_control", R"({"urls":["*warm.txt"]})").body, nullptr, false);
        return listing.is_object() && listing.value("result", false) && listing["urls"].size() == 1;
      },
      30000))
      << listing.dump();
  const json purged =
      json::parse(command("DELETE", "/_ats_cache_control", R"({"urls":["*warm.txt"]})").body, nullptr, false);
  EXPECT_EQ(purged, json::parse(R"({"result":true})"));
  EXPECT_EQ(proxytest::viaCacheLookup(get("b.test", "/warm.txt")), 'M');
}

// Hosts whose base files give the origin time-out as -1, 0, 1 and two
// values beyond what the proxy's time-out call takes in milliseconds.
class SarvickTimeoutTest : public SarvickProxyTest {
 protected:
  static constexpr std::pair<const char*, int64_t> kHosts[] = {
      {"minus-one.test", -1}, {"zero.test", 0}, {"one.test", 1}, {"big.test", 2147484}, {"bigger.test", 4294968}};

  void adjustOptions(ProxyOptions& options, const std::string& origin) override {
    for (const auto& [host, seconds] : kHosts) options.remap_lines.push_back(std::string("map http://") + host + "/ " + origin);
  }
  void beforeStart() override {
    for (const auto& [host, seconds] : kHosts) {
      json site = baseFile();
      site["origin_connect_timeout"] = seconds;
      site["cache_enable_threshold"] = seconds;
      writeJson(std::string(host) + ".json", site);
    }
  }
};

// A slow origin is waited for under the proxy's own time-out (30 s) when
// the host's time-out is 0 or less, and under the capped one (about 24
// days) when it is beyond the proxy's range; only a real short time-out
// (1 s) ends it. A negative threshold means none: the first miss is stored.
TEST_F(SarvickTimeoutTest, TimeoutsOfZeroOrLessOrOutOfRangeKeepASlowOriginServed) {
  std::vector<std::future<HttpResponse>> replies;
  for (const auto& [host, seconds] : kHosts) {
    replies.push_back(std::async(std::launch::async, [this, host = host] { return get(host, "/slow"); }));
  }
  for (size_t i = 0; i < replies.size(); ++i) {
    const HttpResponse r = replies[i].get();
    const int expected = kHosts[i].second == 1 ? 504 : 200;
    EXPECT_EQ(r.status, expected) << kHosts[i].first << " " << r.reason;
  }

  ASSERT_TRUE(waitForCache());
  get("minus-one.test", "/stored-at-once.txt");
  HttpResponse again;
  EXPECT_TRUE(testsupport::WaitFor([&] {
    again = get("minus-one.test", "/stored-at-once.txt");
    return proxytest::viaCacheLookup(again) == 'H';
  })) << again.header("Via");
}

// With a traffic statistics file listing lo: the bytes sent to clients reach
// the real-flow pipe per host, and the proxy's shutdown stops the capture.
// c.test is served (also over TLS) but not counted.
class SarvickRealFlowTest : public SarvickProxyTest {
 protected:
  void adjustOptions(ProxyOptions& options, const std::string& origin) override {
    options.tls_port = kTlsPort;
    options.remap_lines.push_back("map https://c.test/ " + origin);
  }
  void beforeStart() override {
    writeJson("traffic_statistics.json",
              {{"listen_ports", {kProxyPort, kTlsPort}}, {"lo", {{"127.0.0.1", {"a.test", "b.test"}}}}});
    ASSERT_EQ(reader_.open(proxy_->realFlowPipe()), "");
  }

  proxytest::RealFlowReader reader_;
};

TEST_F(SarvickRealFlowTest, BytesSentToClientsReachThePipePerHostUntilShutdown) {
  ASSERT_EQ(get("a.test", "/page.html").body, pageBody());
  ASSERT_EQ(get("b.test", "/b.txt").status, 200);
  ASSERT_EQ(get("c.test", "/c.txt").status, 200);  // not listed: its bytes are shared out

  const int64_t page = static_cast<int64_t>(pageBody().size());
  const auto& lines = reader_.readUntil(
      [&](const std::vector<std::string>& so_far) {
        auto sum = proxytest::realFlowTotals(so_far);
        return sum["a.test"] >= page && sum["b.test"] > 0;
      },
      std::chrono::seconds(30));
  ASSERT_FALSE(lines.empty()) << proxy_->diagnostics();
  for (const std::string& line : lines) {
    auto record = proxytest::parsedRealFlow(line);
    ASSERT_TRUE(record.ok()) << line << ": " << record.error().Text();
    EXPECT_TRUE(record->rawsite() == "a.test" || record->rawsite() == "b.test") << line;
    EXPECT_GT(record->uploadbytes(), 0) << line;
  }
  auto sum = proxytest::realFlowTotals(lines);
  EXPECT_GE(sum["a.test"], page);
  EXPECT_GT(sum["a.test"], sum["b.test"]);

  ASSERT_EQ(proxy_->stop(), "");
  reader_.readUntil([](const std::vector<std::string>&) { return false; }, std::chrono::seconds(10));
  EXPECT_TRUE(reader_.closed()) << "the plug-in closes its end at shutdown";
  const std::string log = testsupport::ReadText(proxy_->logDir() + "/diags.log");
  for (const char* line : {"[sarvick_plugin] 网卡名称：lo，BPF：tcp and (src host 127.0.0.1) and (src port 80 or src port 443)",
                           "[sarvick_plugin] 命名管道建立成功", "[sarvick_plugin] 接收到关闭信号，开始清理BPF过滤环境",
                           "[sarvick_plugin] 关闭网卡设备lo", "[sarvick_plugin] 退出分项统计线程。",
                           "[sarvick_plugin] 关闭命名管道", "[sarvick_plugin] 清理流量精确监控环境成功"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << proxy_->diagnostics();
  }
}

// Once the proxy runs, a traffic statistics file that cannot be read is
// reported by the reload and changes nothing: the proxy keeps serving and
// counting with what it read at start-up.
TEST_F(SarvickRealFlowTest, BrokenTrafficStatisticsAtReloadKeepsTheProxyRunning) {
  const std::string file = proxy_->jsonDir() + "/traffic_statistics.json";
  const int64_t page = static_cast<int64_t>(pageBody().size());
  const std::vector<std::pair<std::string, std::string>> breaks = {
      {"not json", "{ \"listen_ports\": [80"},
      {"refused", R"({"listen_ports": [0, 80], "lo": {"127.0.0.1": ["a.test"]}})"},
  };
  int served = 0;
  for (const auto& [name, text] : breaks) {
    ASSERT_EQ(proxytest::edgejson::writeFile(file, text), "") << name;
    const HttpResponse failed = command("GET", "/_update_config");
    EXPECT_EQ(failed.status, 200) << name;
    const json reply = json::parse(failed.body, nullptr, false);
    EXPECT_EQ(reply.value("status", ""), "fail") << name << ": " << failed.body;
    EXPECT_NE(reply.value("reason", "").find("traffic_statistics.json"), std::string::npos) << name << ": "
                                                                                          << failed.body;

    ASSERT_EQ(get("a.test", "/page.html").body, pageBody()) << name << "\n" << proxy_->diagnostics();
    ++served;
    const auto& lines = reader_.readUntil(
        [&](const std::vector<std::string>& so_far) { return proxytest::realFlowTotals(so_far)["a.test"] >= served * page; },
        std::chrono::seconds(30));
    EXPECT_GE(proxytest::realFlowTotals(lines)["a.test"], served * page) << name << "\n" << proxy_->diagnostics();
  }
  EXPECT_TRUE(proxy_->running()) << proxy_->diagnostics();
}

// A TLS connection is counted under its server name: the request's own host
// (c.test) is not in the list, so only the name given at the handshake can
// bind the connection's bytes to a.test.
TEST_F(SarvickRealFlowTest, TlsConnectionsCountUnderTheirServerName) {
  HttpRequest request;
  request.host = "c.test";
  request.target = "/page.html";
  std::string error;
  const HttpResponse r = proxytest::fetchTls(kTlsPort, "a.test", request, &error);
  ASSERT_EQ(r.status, 200) << error << "\n" << proxy_->diagnostics();
  ASSERT_EQ(r.body, pageBody());

  const int64_t page = static_cast<int64_t>(pageBody().size());
  const auto& lines = reader_.readUntil(
      [&](const std::vector<std::string>& so_far) { return proxytest::realFlowTotals(so_far)["a.test"] >= page; },
      std::chrono::seconds(30));
  auto sum = proxytest::realFlowTotals(lines);
  EXPECT_GE(sum["a.test"], page) << proxy_->diagnostics();
  EXPECT_EQ(sum.count("b.test"), 0u);
}

}  // namespace
