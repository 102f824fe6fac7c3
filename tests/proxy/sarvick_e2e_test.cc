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
#include <cstdlib>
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
#include "tests/support/raw_client.h"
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

// The plug-in this build made, or the one SARVICK_PLUGIN_UNDER_TEST names:
// the same tests then describe another build of it (an earlier one, to
// compare the two).
std::string pluginUnderTest() {
  const char* other = std::getenv("SARVICK_PLUGIN_UNDER_TEST");
  return other != nullptr && *other != '\0' ? other : SARVICK_PLUGIN_PATH;
}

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

// An HTML page that compresses poorly: its gzip form is several kilobytes,
// so that byte ranges past the first kilobyte exist in both forms.
const std::string& noisyBody() {
  static const std::string body = [] {
    std::string text = "<html><body><p>";
    uint32_t state = 12345;
    while (text.size() < 8192) {
      state = state * 1103515245u + 12345u;
      text += static_cast<char>('a' + (state >> 16) % 26);
      if ((state >> 8) % 7 == 0) text += ' ';
    }
    return text + "</p></body></html>";
  }();
  return body;
}

constexpr char kTag[] = "\"tagged-v1\"";
constexpr char kWeakTag[] = "W/\"tagged-v1\"";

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
    options.plugins = {pluginUnderTest()};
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
    } else if (path == "/tagged.html" || path.rfind("/failing/", 0) == 0 || path.rfind("/renewed/", 0) == 0 ||
               path.rfind("/untagged/", 0) == 0) {
      return tagged(request);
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

  // HTML objects with a validator, answering a matching If-None-Match with
  // 304: /tagged.html is fresh for 600 s; /failing/ and /renewed/ ones for
  // 2 s. A /renewed/ object's 304 gives it 600 s more; a /failing/ one is
  // answered with the status failWith() set, once set. /untagged/ ones are
  // the same for 2 s without a validator: a stale one is answered with a new
  // 200.
  Origin::Reply tagged(const Origin::Request& request) {
    Origin::Reply reply;
    const bool lasting = request.path == "/tagged.html";
    reply.headers = {{"Cache-Control", lasting ? "max-age=600" : "max-age=2"}, {"Content-Type", "text/html"}};
    if (request.path.rfind("/untagged/", 0) != 0) reply.headers.emplace_back("ETag", kTag);
    {
      std::lock_guard lock(short_lived_mutex_);
      if (auto it = failures_.find(request.path); it != failures_.end()) {
        reply.status = it->second;
        reply.headers = {{"Content-Type", "text/plain"}};
        reply.body = "origin failure";
        return reply;
      }
    }
    if (request.header("If-None-Match") == kTag) {
      reply.status = 304;
      if (request.path.rfind("/renewed/", 0) == 0) reply.headers[0].second = "max-age=600";
      return reply;
    }
    reply.body = noisyBody();
    return reply;
  }

  void failWith(const std::string& path, int status) {
    std::lock_guard lock(short_lived_mutex_);
    failures_[path] = status;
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
              return proxytest::viaFreshHit(last);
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
  std::map<std::string, int> failures_;             // path -> status of a failing origin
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
  // A miss of a type with a rule that a client without gzip gets plain
  // would have been compressed for another client.
  const HttpResponse plain_miss = get("a.test", "/short-lived/plain-miss.html", {{"Accept-Encoding", "identity"}});
  EXPECT_EQ(plain_miss.header("X-Cache-Status"), "MISS");
  EXPECT_EQ(plain_miss.header("Content-Encoding"), "");
  EXPECT_EQ(plain_miss.body, pageBody());
  EXPECT_EQ(plain_miss.header("Vary"), "Accept-Encoding");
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

using Headers = std::vector<std::pair<std::string, std::string>>;

// Clients with and without gzip, as they name it.
struct Client {
  const char* name;
  Headers headers;
  bool gzip;
};
const std::vector<Client>& clients() {
  static const std::vector<Client> all = {
      {"identity", {{"Accept-Encoding", "identity"}}, false},
      {"no Accept-Encoding", {}, false},
      {"list without gzip", {{"Accept-Encoding", "deflate, br"}}, false},
      {"gzip", {{"Accept-Encoding", "gzip, deflate"}}, true},
      // As browsers and command-line tools spell it: gzip not first, a
      // wildcard, gzip refused by its q-value.
      {"br", {{"Accept-Encoding", "br"}}, false},
      {"gzip alone", {{"Accept-Encoding", "gzip"}}, true},
      {"deflate, gzip", {{"Accept-Encoding", "deflate, gzip"}}, true},
      {"br, gzip", {{"Accept-Encoding", "br, gzip"}}, true},
      {"*", {{"Accept-Encoding", "*"}}, true},
      {"gzip;q=0", {{"Accept-Encoding", "gzip;q=0"}}, false},
      {"gzip;q=0, deflate", {{"Accept-Encoding", "gzip;q=0, deflate"}}, false},
      {"gzip on a second field line", {{"Accept-Encoding", "br"}, {"Accept-Encoding", "gzip"}}, true},
  };
  return all;
}
const Client& plainClient() { return clients()[0]; }
const Client& gzipClient() { return clients()[3]; }

Headers with(Headers headers, const std::vector<std::pair<std::string, std::string>>& more) {
  headers.insert(headers.end(), more.begin(), more.end());
  return headers;
}

// What the client must get for a stored gzip object of `body`: the whole
// body, labelled gzip only for a gzip client, with Vary.
::testing::AssertionResult suits(const HttpResponse& r, const Client& client, const std::string& body) {
  if (r.status != 200) return ::testing::AssertionFailure() << "status " << r.status << " " << r.body.substr(0, 60);
  const std::string encoding = r.header("Content-Encoding");
  if (encoding != (client.gzip ? "gzip" : "")) {
    return ::testing::AssertionFailure() << "Content-Encoding \"" << encoding << "\", " << r.body.size() << " bytes";
  }
  if (r.header("Vary") != "Accept-Encoding") {
    return ::testing::AssertionFailure() << "Vary \"" << r.header("Vary") << "\"";
  }
  return carries(r, body);
}

class SarvickStoredGzipTest : public SarvickProxyTest {
 protected:
  std::string storeGzip(const std::string& host, const std::string& path) {
    const HttpResponse miss = get(host, path, gzipClient().headers);
    if (miss.header("Content-Encoding") != "gzip") {
      ADD_FAILURE() << path << ": miss not compressed: " << miss.status;
      return "";
    }
    last_store_ = std::chrono::steady_clock::now();
    HttpResponse hit;
    if (!testsupport::WaitFor(
            [&] {
              hit = get(host, path, gzipClient().headers);
              return hit.header("X-Cache-Status") == "HIT_FRESH";
            },
            1500)) {
      ADD_FAILURE() << path << ": no fresh hit: " << hit.header("X-Cache-Status");
      return "";
    }
    EXPECT_TRUE(carries(hit, noisyBody())) << path;
    return hit.body;
  }

  // Until every object stored with a lifetime of 2 s has expired by the
  // proxy's clock (whole seconds of age): no request may look at them
  // before, since a request would revalidate them.
  void waitForExpiry() { std::this_thread::sleep_until(last_store_ + std::chrono::milliseconds(3200)); }

  std::chrono::steady_clock::time_point last_store_;
};

// A second origin, for d.test, that the test can stop.
class SarvickOutageTest : public SarvickStoredGzipTest {
 protected:
  void adjustOptions(ProxyOptions& options, const std::string& /*origin*/) override {
    // The requests come one after another, but each revalidation rewrites
    // the stored header after its reply has gone out; on a loaded machine the
    // next one can find that write still holding the object. The proxy then
    // passes the origin's failure on ("[cSs f ]" in Via) unless told to serve
    // the stale object, which is what this test is about.
    options.extra_records.push_back("CONFIG proxy.config.http.cache.open_write_fail_action INT 2");
    down_origin_ = std::make_unique<Origin>(
        Origin::RequestHandler([this](const Origin::Request& request) { return answer(request); }));
    ASSERT_EQ(down_origin_->start(), "");
    options.remap_lines.push_back("map http://d.test/ http://127.0.0.1:" + std::to_string(down_origin_->port()) + "/");
  }
  void beforeStart() override { writeJson("d.test.json", siteA()); }

  std::unique_ptr<Origin> down_origin_;
};

// Once stored objects have expired, an origin that answers their
// revalidation with a server error, or cannot be reached, leaves the proxy
// serving the stored gzip object: each client still gets the body in the
// encoding it accepts, and every reply says that it varies on it.
TEST_F(SarvickOutageTest, StoredGzipObjectsServedForAFailingOriginSuitEachClient) {
  ASSERT_TRUE(waitForCache());
  struct Row {
    const char* host;
    const char* path;
    int status;  // 0: the origin is down
  };
  const std::vector<Row> rows = {
      {"a.test", "/failing/500.html", 500}, {"a.test", "/failing/502.html", 502}, {"a.test", "/failing/503.html", 503},
      {"a.test", "/failing/504.html", 504}, {"d.test", "/failing/down.html", 0},
  };
  for (const Row& row : rows) ASSERT_NE(storeGzip(row.host, row.path), "") << row.path;
  for (const Row& row : rows) {
    if (row.status != 0) failWith(row.path, row.status);
  }
  down_origin_->stop();
  waitForExpiry();

  for (const Row& row : rows) {
    // Twice over: the first request meets the freshly stale object, later
    // ones the object the outage left.
    for (int round = 0; round < 2; ++round) {
      for (const Client& client : clients()) {
        const HttpResponse r = get(row.host, row.path, client.headers);
        EXPECT_EQ(r.header("X-Cache-Status"), "HIT_STALE") << row.path << ", " << client.name;
        EXPECT_TRUE(suits(r, client, noisyBody()))
            << row.path << ", " << client.name << ", round " << round << ", Via " << r.header("Via");
      }
    }
    if (row.status != 0) {
      EXPECT_GT(origin_->requests(row.path), 1) << row.path << ": the failure was seen";
    }
  }
}

// A client without gzip that asks for a range of a stored gzip object gets
// the whole plain body; a gzip client gets its range of the stored bytes.
// Both on a fresh hit and on a stale one that the origin's 304 renews.
TEST_F(SarvickStoredGzipTest, RangesOfAStoredGzipObject) {
  ASSERT_TRUE(waitForCache());
  struct Row {
    const char* path;  // /renewed/: stale, revalidated with 304 by this request
    const Client* client;
    size_t first;  // bytes=first-(first+99)
  };
  const std::vector<Row> rows = {
      {"/tagged.html", &clients()[0], 0},           {"/tagged.html", &clients()[0], 1000},
      {"/tagged.html", &clients()[1], 0},           {"/tagged.html", &clients()[1], 1000},
      {"/tagged.html", &gzipClient(), 0},           {"/tagged.html", &gzipClient(), 1000},
      {"/renewed/range-0.html", &plainClient(), 0}, {"/renewed/range-1000.html", &plainClient(), 1000},
      {"/renewed/range-1000-none.html", &clients()[1], 1000},
      {"/renewed/range-gzip.html", &gzipClient(), 1000},
  };
  std::map<std::string, std::string> stored;
  for (const Row& row : rows) {
    if (stored.count(row.path) == 0) stored[row.path] = storeGzip("a.test", row.path);
    ASSERT_GT(stored[row.path].size(), 1100u) << row.path;
  }
  waitForExpiry();

  for (const Row& row : rows) {
    const std::string range = "bytes=" + std::to_string(row.first) + "-" + std::to_string(row.first + 99);
    const std::string what = std::string(row.path) + ", " + row.client->name + ", " + range;
    const HttpResponse r = get("a.test", row.path, with(row.client->headers, {{"Range", range}}));
    const bool renewed = std::string(row.path).rfind("/renewed/", 0) == 0;
    if (renewed) {
      EXPECT_EQ(r.header("X-Cache-Status"), "HIT_STALE") << what;
      EXPECT_EQ(origin_->requests(row.path), 2) << what;
    }
    if (!row.client->gzip) {
      EXPECT_TRUE(suits(r, *row.client, noisyBody())) << what;
      continue;
    }
    const std::string& bytes = stored[row.path];
    EXPECT_EQ(r.status, 206) << what;
    EXPECT_EQ(r.header("Content-Encoding"), "gzip") << what;
    EXPECT_EQ(r.header("Content-Range"), "bytes " + range.substr(6) + "/" + std::to_string(bytes.size())) << what;
    EXPECT_TRUE(r.body == bytes.substr(row.first, 100)) << what << ": " << r.body.size() << " bytes";
  }
}

// The origin's 304 to the proxy's revalidation renews the stored object,
// whatever request brought it: the requests within the new lifetime reach
// no origin, HEAD and conditional requests leave the object in place, and
// the next GET is a hit.
TEST_F(SarvickStoredGzipTest, A304RenewsTheStoredObject) {
  ASSERT_TRUE(waitForCache());
  struct Row {
    const char* path;
    const char* method;  // of the first request after expiry
    Headers headers;
    int status;  // its answer
  };
  const std::vector<Row> rows = {
      {"/renewed/get-gzip.html", "GET", gzipClient().headers, 200},
      {"/renewed/get-plain.html", "GET", plainClient().headers, 200},
      {"/renewed/head-plain.html", "HEAD", plainClient().headers, 200},
      {"/renewed/conditional.html", "GET", with(gzipClient().headers, {{"If-None-Match", kTag}}), 304},
  };
  for (const Row& row : rows) ASSERT_NE(storeGzip("a.test", row.path), "") << row.path;
  waitForExpiry();

  auto send = [this](const std::string& method, const std::string& path, const Headers& headers) {
    HttpRequest request;
    request.method = method;
    request.host = "a.test";
    request.target = path;
    request.headers = headers;
    std::string error;
    HttpResponse r = fetch(kProxyPort, request, &error);
    EXPECT_NE(r.status, 0) << error;
    return r;
  };
  for (const Row& row : rows) {
    const HttpResponse first = send(row.method, row.path, row.headers);
    EXPECT_EQ(first.status, row.status) << row.path;
    EXPECT_EQ(first.header("X-Cache-Status"), "HIT_STALE") << row.path;
    EXPECT_EQ(origin_->requests(row.path), 2) << row.path;
    if (std::string(row.method) == "HEAD") {
      // The inflated form's head, not the 304's nor the stored bytes' length.
      EXPECT_EQ(first.header("Content-Encoding"), "") << row.path;
      const std::string length = first.header("Content-Length");
      EXPECT_TRUE(length.empty() || length == std::to_string(noisyBody().size())) << row.path << ": " << length;
      EXPECT_EQ(first.header("ETag"), kWeakTag) << row.path;
    }
  }
  for (const Row& row : rows) {
    for (int i = 0; i < 10; ++i) {
      const Client& client = clients()[static_cast<size_t>(i) % clients().size()];
      const HttpResponse r = get("a.test", row.path, client.headers);
      EXPECT_EQ(r.header("X-Cache-Status"), "HIT_FRESH") << row.path << ", request " << i;
      EXPECT_TRUE(suits(r, client, noisyBody())) << row.path << ", request " << i;
    }
    const HttpResponse head = send("HEAD", row.path, plainClient().headers);
    EXPECT_EQ(head.status, 200) << row.path;
    EXPECT_EQ(head.header("X-Cache-Status"), "HIT_FRESH") << row.path;
    const HttpResponse conditional = send("GET", row.path, with(gzipClient().headers, {{"If-None-Match", kTag}}));
    EXPECT_EQ(conditional.status, 304) << row.path;
    const HttpResponse after = get("a.test", row.path, plainClient().headers);
    EXPECT_EQ(after.header("X-Cache-Status"), "HIT_FRESH") << row.path;
    EXPECT_TRUE(suits(after, plainClient(), noisyBody())) << row.path;
    EXPECT_EQ(origin_->requests(row.path), 2) << row.path << ": no request after the 304 reached the origin";
  }
}

// A stored gzip object has two representations: the stored one for gzip
// clients and the inflated one for the others. The inflated one has no
// compressed length and a validator of its own (the weak form of the
// stored one), so conditional requests and If-Range never mix the two.
TEST_F(SarvickStoredGzipTest, InflatedRepliesHaveTheirOwnLengthAndValidator) {
  ASSERT_TRUE(waitForCache());
  const std::string stored = storeGzip("a.test", "/tagged.html");
  ASSERT_GT(stored.size(), 1100u);
  const std::string plain_length = std::to_string(noisyBody().size());

  for (const Client& client : clients()) {
    HttpRequest request;
    request.method = "HEAD";
    request.host = "a.test";
    request.target = "/tagged.html";
    request.headers = client.headers;
    const HttpResponse head = fetch(kProxyPort, request);
    EXPECT_EQ(head.status, 200) << client.name;
    EXPECT_EQ(head.header("X-Cache-Status"), "HIT_FRESH") << client.name;
    EXPECT_EQ(head.header("Content-Encoding"), client.gzip ? "gzip" : "") << client.name;
    EXPECT_EQ(head.header("Vary"), "Accept-Encoding") << client.name;
    const std::string length = head.header("Content-Length");
    if (client.gzip) {
      EXPECT_EQ(length, std::to_string(stored.size())) << client.name;
    } else {
      EXPECT_TRUE(length.empty() || length == plain_length) << client.name << ": Content-Length " << length;
    }
    EXPECT_EQ(head.header("ETag"), client.gzip ? kTag : kWeakTag) << client.name;
    const HttpResponse got = get("a.test", "/tagged.html", client.headers);
    EXPECT_TRUE(suits(got, client, noisyBody())) << client.name;
    EXPECT_EQ(got.header("ETag"), client.gzip ? kTag : kWeakTag) << client.name;
  }

  struct Row {
    const char* what;
    const Client* client;
    Headers conditions;
    int status;    // 304, 200 (whole body) or 206 (the first 100 stored bytes)
    const char* etag;
  };
  const std::vector<Row> rows = {
      {"plain, its own validator", &plainClient(), {{"If-None-Match", kWeakTag}}, 304, kWeakTag},
      {"gzip, its own validator", &gzipClient(), {{"If-None-Match", kTag}}, 304, kTag},
      {"plain, a changed object's", &plainClient(), {{"If-None-Match", "W/\"tagged-v0\""}}, 200, kWeakTag},
      {"plain range, If-Range of the stored form", &plainClient(), {{"Range", "bytes=0-99"}, {"If-Range", kTag}}, 200,
       kWeakTag},
      {"plain range, If-Range of its own", &plainClient(), {{"Range", "bytes=0-99"}, {"If-Range", kWeakTag}}, 200,
       kWeakTag},
      {"gzip range, If-Range of the inflated form", &gzipClient(), {{"Range", "bytes=0-99"}, {"If-Range", kWeakTag}},
       200, kTag},
      {"gzip range, If-Range of its own", &gzipClient(), {{"Range", "bytes=0-99"}, {"If-Range", kTag}}, 206, kTag},
  };
  for (const Row& row : rows) {
    const HttpResponse r = get("a.test", "/tagged.html", with(row.client->headers, row.conditions));
    EXPECT_EQ(r.status, row.status) << row.what;
    EXPECT_EQ(r.header("ETag"), row.etag) << row.what;
    // A 304 has no body to label; the inflated form's never says gzip.
    if (row.status != 304 || !row.client->gzip) {
      EXPECT_EQ(r.header("Content-Encoding"), row.client->gzip ? "gzip" : "") << row.what;
    }
    if (row.status == 200) {
      EXPECT_TRUE(suits(r, *row.client, noisyBody())) << row.what;
    } else if (row.status == 206) {
      EXPECT_TRUE(r.body == stored.substr(0, 100)) << row.what;
    }
  }
  EXPECT_EQ(origin_->requests("/tagged.html"), 1);
}

// Every client spelling against a stored gzip object in every state the
// proxy serves it from, GET and HEAD, whole and a range of it:
//   fresh      a hit within the object's lifetime
//   stale 304  expired, the origin's 304 renews it
//   stale 503  expired, the origin fails: the stored object is served
//   stale 200  expired, the origin sends a new body
//   miss       never stored
// Whatever the state, the body matches its label, a client that refused
// gzip never gets gzip, a HEAD has no body and no length of another form,
// and every reply says that it varies on Accept-Encoding. With
// SARVICK_FORM_TABLE naming a file, the replies are written there as a
// table, one line a request, to compare two builds of the plug-in.
class SarvickFormTableTest : public SarvickStoredGzipTest {
 protected:
  enum class State { kFresh, kStale304, kStale503, kStale200, kMiss };
  struct Cell {
    State state;
    const Client* client;
    const char* method;
    bool range;
    std::string path;
  };
  static const char* stateName(State state) {
    switch (state) {
      case State::kFresh: return "fresh";
      case State::kStale304: return "stale 304";
      case State::kStale503: return "stale 503";
      case State::kStale200: return "stale 200";
      case State::kMiss: return "miss";
    }
    return "?";
  }
  static constexpr size_t kRangeFirst = 1000;
  static constexpr char kRange[] = "bytes=1000-1099";

  // What a body is, in words: which form of the object, whole or the range.
  static std::string describe(const HttpResponse& r, const std::string& stored) {
    const std::string& plain = noisyBody();
    if (r.body.empty()) return "empty";
    if (r.body == plain) return "plain";
    if (!stored.empty() && r.body == stored) return "stored gzip";
    if (r.body == plain.substr(kRangeFirst, 100)) return "plain range";
    if (!stored.empty() && r.body == stored.substr(kRangeFirst, 100)) return "stored gzip range";
    if (gunzip(r.body) == plain) return "gzip of plain";
    return std::to_string(r.body.size()) + " other bytes";
  }

  // The sound reply to `cell`; `stored`: the stored gzip bytes ("" for a
  // miss, or after a new 200).
  static ::testing::AssertionResult sound(const Cell& cell, const HttpResponse& r, const std::string& stored) {
    const std::string encoding = r.header("Content-Encoding");
    const bool head = std::string(cell.method) == "HEAD";
    if (!encoding.empty() && encoding != "gzip") return ::testing::AssertionFailure() << "labelled " << encoding;
    const bool gzip = encoding == "gzip";
    if (gzip && !cell.client->gzip) return ::testing::AssertionFailure() << "gzip to a client that refused it";
    if (r.header("Vary") != "Accept-Encoding") {
      return ::testing::AssertionFailure() << "Vary \"" << r.header("Vary") << "\"";
    }
    if (head) {
      if (r.status != 200) return ::testing::AssertionFailure() << "HEAD status " << r.status;
      if (!r.body.empty()) return ::testing::AssertionFailure() << r.body.size() << " body bytes after a HEAD";
      // The length of the form the GET would send, or none.
      const std::string length = r.header("Content-Length");
      const std::string form_length = std::to_string(gzip ? stored.size() : noisyBody().size());
      if (!length.empty() && (length != form_length || (gzip && stored.empty()))) {
        return ::testing::AssertionFailure() << "HEAD Content-Length " << length << ", labelled \"" << encoding << "\"";
      }
      return ::testing::AssertionSuccess();
    }
    if (r.status == 206) {
      const std::string& form = gzip ? stored : noisyBody();
      if (form.empty()) return ::testing::AssertionFailure() << "206 of a gzip form the proxy does not hold";
      if (r.header("Content-Range") != "bytes 1000-1099/" + std::to_string(form.size()) ||
          r.body != form.substr(kRangeFirst, 100)) {
        return ::testing::AssertionFailure() << "206 " << r.header("Content-Range") << ", " << describe(r, stored);
      }
      return ::testing::AssertionSuccess();
    }
    if (r.status != 200) return ::testing::AssertionFailure() << "status " << r.status;
    return carries(r, noisyBody());
  }

  static const char* expectedCacheStatus(State state) {
    switch (state) {
      case State::kFresh: return "HIT_FRESH";
      case State::kMiss: return "MISS";
      default: return "HIT_STALE";
    }
  }
};

TEST_F(SarvickFormTableTest, EveryClientSpellingInEveryState) {
  ASSERT_TRUE(waitForCache());
  std::vector<Cell> cells;
  int n = 0;
  for (State state : {State::kFresh, State::kStale304, State::kStale503, State::kStale200, State::kMiss}) {
    for (const Client& client : clients()) {
      for (const char* method : {"GET", "HEAD"}) {
        for (bool range : {false, true}) {
          std::string path;
          switch (state) {
            case State::kFresh: path = "/tagged.html"; break;
            case State::kStale304: path = "/renewed/table-" + std::to_string(n) + ".html"; break;
            case State::kStale503: path = "/failing/table-" + std::to_string(n) + ".html"; break;
            case State::kStale200: path = "/untagged/table-" + std::to_string(n) + ".html"; break;
            case State::kMiss: path = "/untagged/miss-" + std::to_string(n) + ".html"; break;
          }
          cells.push_back({state, &client, method, range, path});
          ++n;
        }
      }
    }
  }
  std::map<std::string, std::string> stored;  // path -> the stored gzip bytes
  for (const Cell& cell : cells) {
    if (cell.state == State::kMiss || stored.count(cell.path) != 0) continue;
    stored[cell.path] = storeGzip("a.test", cell.path);
    ASSERT_GT(stored[cell.path].size(), kRangeFirst + 100) << cell.path;
    if (cell.state == State::kStale503) failWith(cell.path, 503);
  }
  waitForExpiry();

  std::string table = "client\tstate\tmethod\trange\tstatus\tX-Cache-Status\tContent-Encoding\tContent-Length\tETag\tVary\tbody\n";
  for (const Cell& cell : cells) {
    HttpRequest request;
    request.method = cell.method;
    request.host = "a.test";
    request.target = cell.path;
    request.headers = cell.range ? with(cell.client->headers, {{"Range", kRange}}) : cell.client->headers;
    std::string error;
    const HttpResponse r = fetch(kProxyPort, request, &error);
    const std::string what = std::string(cell.client->name) + ", " + stateName(cell.state) + ", " + cell.method +
                             (cell.range ? ", range" : "") + " (" + cell.path + ")";
    ASSERT_NE(r.status, 0) << what << ": " << error;
    // A new 200 replaces the stored bytes.
    const std::string bytes =
        cell.state == State::kMiss || cell.state == State::kStale200 ? "" : stored[cell.path];
    EXPECT_EQ(r.header("X-Cache-Status"), expectedCacheStatus(cell.state)) << what;
    EXPECT_TRUE(sound(cell, r, bytes)) << what;
    table += std::string(cell.client->name) + "\t" + stateName(cell.state) + "\t" + cell.method + "\t" +
             (cell.range ? "range" : "-") + "\t" + std::to_string(r.status) + "\t" + r.header("X-Cache-Status") + "\t" +
             r.header("Content-Encoding") + "\t" + r.header("Content-Length") + "\t" + r.header("ETag") + "\t" +
             r.header("Vary") + "\t" + describe(r, bytes) + "\n";
  }
  if (const char* out = std::getenv("SARVICK_FORM_TABLE"); out != nullptr && *out != '\0') {
    testsupport::WriteText(out, table);
  }
}

// A raw reply stream: a HEAD's reply and the next reply on the connection.
struct KeptConnectionReplies {
  std::string head_reply;  // the HEAD's head, up to its blank line
  std::string after_head;  // every byte after it
};

// Sends a HEAD and then a GET of `path` on one kept-alive connection, the
// GET closing it, and reads until the proxy closes.
KeptConnectionReplies headThenGet(const std::string& path, const Headers& headers) {
  std::string fields = "Host: a.test\r\n";
  for (const auto& [name, value] : headers) fields += name + ": " + value + "\r\n";
  testsupport::Raw connection(kProxyPort);
  EXPECT_TRUE(connection.connected());
  connection.Send("HEAD " + path + " HTTP/1.1\r\n" + fields + "\r\n" + "GET " + path + " HTTP/1.1\r\n" + fields +
                  "Connection: close\r\n\r\n");
  bool closed = false;
  const std::string stream = connection.ReadToEnd(30000, &closed);
  EXPECT_TRUE(closed) << "the proxy did not end the connection after the GET: " << stream.size() << " bytes";
  const size_t end = stream.find("\r\n\r\n");
  if (end == std::string::npos) return {stream, ""};
  return {stream.substr(0, end + 4), stream.substr(end + 4)};
}

// A reply's head fields, from its raw text (status line first).
HttpResponse headOf(const std::string& text) {
  HttpResponse r;
  const size_t end = text.find("\r\n\r\n");
  size_t line_end = text.find("\r\n");
  const std::string status_line = text.substr(0, line_end);
  if (status_line.rfind("HTTP/1.", 0) == 0 && status_line.size() > 12) r.status = std::atoi(status_line.c_str() + 9);
  while (line_end != std::string::npos && line_end < end) {
    const size_t next = text.find("\r\n", line_end + 2);
    const std::string line = text.substr(line_end + 2, next - line_end - 2);
    if (const size_t colon = line.find(':'); colon != std::string::npos) {
      r.headers.emplace_back(line.substr(0, colon), line.substr(line.find_first_not_of(' ', colon + 1)));
    }
    line_end = next;
  }
  if (end != std::string::npos) r.body = text.substr(end + 4);
  return r;
}

std::string dechunked(const std::string& body) {
  std::string out;
  size_t at = 0;
  while (at < body.size()) {
    const size_t eol = body.find("\r\n", at);
    if (eol == std::string::npos) return out + "(cut chunk)";
    const size_t size = std::strtoul(body.substr(at, eol - at).c_str(), nullptr, 16);
    if (size == 0) return out;
    out += body.substr(eol + 2, size);
    at = eol + 2 + size + 2;
  }
  return out + "(no last chunk)";
}

// A HEAD that reaches the origin (a miss, and a stale object the origin
// answers with a new 200) gets the GET's head and no body: the next reply
// on the connection follows its blank line at once, and is whole.
TEST_F(SarvickStoredGzipTest, HeadRepliesEndAtTheirHeadOnAKeptConnection) {
  ASSERT_TRUE(waitForCache());
  const Client& deflate_gzip = clients()[6];
  ASSERT_EQ(std::string(deflate_gzip.name), "deflate, gzip");
  struct Row {
    const char* path;
    const Client* client;
    bool stored;  // stored, then expired: the origin sends a new 200
  };
  const std::vector<Row> rows = {
      {"/untagged/head-miss-1.html", &gzipClient(), false},
      {"/untagged/head-miss-2.html", &deflate_gzip, false},
      {"/untagged/head-miss-3.html", &plainClient(), false},
      {"/untagged/head-stale-1.html", &gzipClient(), true},
      {"/untagged/head-stale-2.html", &deflate_gzip, true},
      {"/untagged/head-stale-3.html", &plainClient(), true},
  };
  for (const Row& row : rows) {
    if (row.stored) {
      ASSERT_NE(storeGzip("a.test", row.path), "") << row.path;
    }
  }
  waitForExpiry();
  for (const Row& row : rows) {
    const std::string what = std::string(row.path) + ", " + row.client->name;
    const KeptConnectionReplies replies = headThenGet(row.path, row.client->headers);
    const HttpResponse head = headOf(replies.head_reply);
    EXPECT_EQ(head.status, 200) << what << ": " << replies.head_reply;
    EXPECT_EQ(head.header("X-Cache-Status"), row.stored ? "HIT_STALE" : "MISS") << what;
    EXPECT_EQ(head.header("Content-Encoding"), row.client->gzip ? "gzip" : "") << what;
    EXPECT_EQ(head.header("Vary"), "Accept-Encoding") << what;
    // A compressed GET's length is known only once it is sent.
    const std::string length = head.header("Content-Length");
    EXPECT_TRUE(length.empty() || (!row.client->gzip && length == std::to_string(noisyBody().size())))
        << what << ": Content-Length " << length;
    ASSERT_EQ(replies.after_head.substr(0, 9), "HTTP/1.1 ")
        << what << ": " << replies.after_head.find("HTTP/1.1 ") << " bytes after the HEAD's head";
    HttpResponse get = headOf(replies.after_head);
    EXPECT_EQ(get.status, 200) << what;
    if (get.header("Transfer-Encoding") == "chunked") get.body = dechunked(get.body);
    EXPECT_EQ(get.header("Content-Encoding"), row.client->gzip ? "gzip" : "") << what;
    EXPECT_TRUE(carries(get, noisyBody())) << what;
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
    return proxytest::viaFreshHit(hit);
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
    return proxytest::viaFreshHit(warm);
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
    return proxytest::viaFreshHit(again);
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
