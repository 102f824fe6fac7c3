// tavrel_plugin inside a real Traffic Server: site requests, the in-arrears
// page, the WebSocket policy and the agent's local control commands.
//
// Each test process runs in a network namespace of its own (root only), so
// the proxy listens on port 80 as in production, a DNS stub answers on port
// 53, and a second loopback address (192.0.2.1) stands in for a client on
// another machine.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/src/ip_location_testing.h"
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

constexpr char kRemoteClient[] = "192.0.2.1";
constexpr uint16_t kProxyPort = 80;
constexpr uint16_t kTlsPort = 443;

[[maybe_unused]] const auto* const g_env =
    proxytest::usePrivateNamespaces({.loopback_address = std::string(kRemoteClient) + "/32"});

// The lookup code of a Via field ("[cMsSf ]" -> 'M' miss, 'H'/'R' hit).

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return condition();
}

// The packet mark ss reports on the proxy's end of the connection from
// `client_port` ("" when none is set).
std::string proxySideMark(uint16_t client_port) {
  FILE* ss = popen("ss -tne state established 2>/dev/null", "r");
  if (ss == nullptr) return "ss failed";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, ss)) out.append(buf, n);
  pclose(ss);
  // Columns: Recv-Q Send-Q Local Peer ...; the client's own end of the
  // connection has the same two addresses the other way round.
  const std::string peer = "127.0.0.1:" + std::to_string(client_port);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string recv_q, send_q, local, remote;
    fields >> recv_q >> send_q >> local >> remote;
    if (local != "127.0.0.1:80" || remote != peer) continue;
    auto at = line.find("fwmark:");
    if (at == std::string::npos) return "";
    return line.substr(at + 7, line.find(' ', at) - at - 7);
  }
  return "no such connection";
}

// Setting a packet mark, and seeing it in the socket table, both need
// CAP_NET_ADMIN in this network namespace; some machines do not grant it.
bool packetMarksAllowed() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int mark = 1;
  const bool allowed = setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
  close(fd);
  return allowed;
}

// The effective capability line of a process, for failure output.
std::string capabilityLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("CapEff:", 0) == 0) return line;
  }
  return "CapEff: unknown";
}

// Sends one keep-alive request on a fresh connection and reads the whole
// response, leaving the connection open; returns its socket and local port.
int keepAliveRequest(const std::string& host, uint16_t& client_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kProxyPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  client_port = ntohs(addr.sin_port);
  const std::string request = "GET /k.txt HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string raw;
  char buf[4096];
  while (true) {
    auto end = raw.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = raw.find("Content-Length: ");
      size_t length = cl == std::string::npos ? 0 : std::strtoul(raw.c_str() + cl + 16, nullptr, 10);
      if (raw.size() >= end + 4 + length) break;
    }
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return fd;
}

// The proxy's resident memory in kB (VmRSS), -1 when unreadable.
long residentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Sends `count` GETs of `target` one after another on one keep-alive
// connection and counts the answers that were cache hits; -1 when the
// connection fails.
int keepAliveHits(const std::string& host, const std::string& target, int count) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kProxyPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  int hits = 0;
  std::string raw;
  char buf[16384];
  for (int i = 0; i < count; ++i) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    // One whole response: the header block, then Content-Length bytes.
    size_t end = std::string::npos;
    size_t length = 0;
    while (true) {
      end = raw.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = raw.find("Content-Length: ");
        length = cl == std::string::npos || cl > end ? 0 : std::strtoul(raw.c_str() + cl + 16, nullptr, 10);
        if (raw.size() >= end + 4 + length) break;
      }
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        close(fd);
        return -1;
      }
      raw.append(buf, static_cast<size_t>(n));
    }
    const std::string header = raw.substr(0, end);
    auto via = header.find("[c");
    if (via != std::string::npos && via + 2 < header.size() && (header[via + 2] == 'H' || header[via + 2] == 'R')) {
      ++hits;
    }
    raw.erase(0, end + 4 + length);
  }
  close(fd);
  return hits;
}

// A site whose replies the proxy may store: the agent's defaults (cache
// level 0, size limit 0) store nothing.
class TavrelProxyTest : public proxytest::ProxyTest {
 protected:
  virtual bool withTls() const { return false; }

  void SetUp() override {
    PROXYTEST_SKIP_WITHOUT_NAMESPACES();
    ASSERT_EQ(dns_.start(53), "");
    origin_ = std::make_unique<Origin>([this](const std::string&, const std::string& path) {
      Origin::Reply reply;
      if (path == "/stall") {
        // Silent until the test lets go (or 20 s have passed).
        std::unique_lock lock(stall_mutex_);
        stall_released_.wait_for(lock, std::chrono::seconds(20), [this] { return stall_over_; });
      }
      reply.headers = {{"Cache-Control", "max-age=600"}, {"Content-Type", "text/plain"}};
      if (path == "/moved") {
        reply.status = 301;
        reply.headers.emplace_back("Location", "http://site.test/a.txt");
      }
      reply.body = "origin says " + path;
      return reply;
    });
    ASSERT_EQ(origin_->start(), "");
    const std::string origin = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/";

    ProxyOptions options;
    options.port = kProxyPort;
    options.plugins = {TAVREL_PLUGIN_PATH};
    options.dns_nameserver = "127.0.0.1";
    if (withTls()) {
      options.tls_port = kTlsPort;
      options.remap_lines.push_back("map https://site.test/ " + origin);
    }
    for (const char* host : {"site.test", "owing.test", "owing-nopage.test", "ws.test", "norecord.test",
                             "limited.test", "slow.test"}) {
      options.remap_lines.push_back(std::string("map http://") + host + "/ " + origin);
    }
    // WebSocket upgrades are remapped by their own scheme.
    options.remap_lines.push_back("map ws://ws.test/ ws://127.0.0.1:" + std::to_string(origin_->port()) + "/");
    proxy_ = std::make_unique<ProxyHarness>(options);
    ASSERT_EQ(proxy_->prepare(), "");

    edgejson::Json owing = edgejson::defaultSite();
    owing["in_arrears"] = true;
    owing["CustomPages"]["pages"] = edgejson::customPages({{"proxy_in_arrears", "<h1>account in arrears</h1>"}});
    edgejson::Json owing_nopage = edgejson::defaultSite();
    owing_nopage["in_arrears"] = true;
    edgejson::Json ws = edgejson::defaultSite();
    ws["Websocket"]["enable"] = true;
    ws["Websocket"]["ttl"] = 30;
    edgejson::Json slow = edgejson::defaultSite();
    slow["origin_connect_timeout"] = 1;
    edgejson::Json limited = edgejson::defaultSite();
    limited["bandwidth_limiting"] = 100;
    edgejson::Json node = edgejson::node();
    node["enable_bandwidth_limit_node"] = true;
    ASSERT_EQ(edgejson::writeNodeFolder(proxy_->jsonDir(), {{"site.test", edgejson::cachedSite()},
                                                            {"owing.test", owing},
                                                            {"owing-nopage.test", owing_nopage},
                                                            {"ws.test", ws},
                                                            {"limited.test", limited},
                                                            {"slow.test", slow}},
                                        node),
              "");
    ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
  }

  void TearDown() override {
    releaseStalledOrigin();
    ProxyTest::TearDown();
  }

  // A local control command as the agent sends it: to http://localhost.
  HttpResponse command(const std::string& method, const std::string& target, const std::string& body = "",
                       const std::string& source = "") {
    HttpRequest request;
    request.method = method;
    request.host = "localhost";
    request.target = target;
    request.body = body;
    request.source_address = source;
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    return send(request);
  }

  nlohmann::json commandJson(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpResponse r = command(method, target, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(nlohmann::json::accept(r.body)) << r.body;
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  void releaseStalledOrigin() {
    {
      std::lock_guard lock(stall_mutex_);
      stall_over_ = true;
    }
    stall_released_.notify_all();
  }

  // The origin's handler waits on them: TearDown stops the origin before
  // they go.
  std::mutex stall_mutex_;
  std::condition_variable stall_released_;
  bool stall_over_ = false;
};

TEST_F(TavrelProxyTest, SiteRequestPassesThroughWithTheHandlerAttached) {
  HttpResponse first = get("site.test", "/a.txt");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "origin says /a.txt");
  EXPECT_EQ(proxytest::viaCacheLookup(first), 'M') << first.header("Via");
  // The object is served from the cache once its write has finished.
  HttpResponse second;
  EXPECT_TRUE(waitFor(
      [&] {
        second = get("site.test", "/a.txt");
        return proxytest::viaFreshHit(second);
      },
      std::chrono::seconds(10)))
      << second.header("Via");
  EXPECT_EQ(second.body, "origin says /a.txt");
  EXPECT_EQ(origin_->requests("/a.txt"), 1);

  // The handler's read-response step keeps only 200 answers: a cacheable
  // 301 goes back to the origin every time.
  for (int i = 0; i < 2; ++i) {
    HttpResponse moved = get("site.test", "/moved");
    EXPECT_EQ(moved.status, 301);
    EXPECT_EQ(moved.header("Location"), "http://site.test/a.txt");
  }
  EXPECT_EQ(origin_->requests("/moved"), 2);

  // A mapped host without a record of its own is served normally.
  HttpResponse plain = get("norecord.test", "/b.txt");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "origin says /b.txt");
}

TEST_F(TavrelProxyTest, SiteInArrearsGetsItsPageAndNeverReachesTheOrigin) {
  HttpResponse owing = get("owing.test", "/index.html");
  EXPECT_EQ(owing.status, 800);
  EXPECT_EQ(owing.body, "<h1>account in arrears</h1>");
  EXPECT_EQ(origin_->requests("/index.html"), 0);
  // The page is the whole answer: no site step runs on it.
  EXPECT_EQ(owing.header("X-Cache-Status"), "");

  // In arrears without a page: served as usual, site steps included.
  HttpResponse nopage = get("owing-nopage.test", "/index.html");
  EXPECT_EQ(nopage.status, 200);
  EXPECT_EQ(origin_->requests("/index.html"), 1);
  EXPECT_EQ(nopage.header("X-Cache-Status"), "MISS");
}

TEST_F(TavrelProxyTest, BandwidthLimitedHostMarksTheClientSocket) {
  if (!packetMarksAllowed()) GTEST_SKIP() << "this machine does not grant CAP_NET_ADMIN, so no socket can be marked";
  uint16_t limited_port = 0;
  int limited = keepAliveRequest("limited.test", limited_port);
  ASSERT_GE(limited, 0);
  uint16_t plain_port = 0;
  int plain = keepAliveRequest("site.test", plain_port);
  ASSERT_GE(plain, 0);
  const std::string mark = proxySideMark(limited_port);
  EXPECT_FALSE(mark.empty()) << "no packet mark on the limited host's connection; proxy "
                             << capabilityLine(proxy_->pid());
  EXPECT_NE(mark, "no such connection");
  EXPECT_NE(mark, "0x0");
  EXPECT_EQ(proxySideMark(plain_port), "");
  close(limited);
  close(plain);
}

TEST_F(TavrelProxyTest, StartUpAndShutdownAreLogged) {
  ASSERT_EQ(proxy_->stop(), "");
  EXPECT_TRUE(WIFEXITED(proxy_->exitStatus()) && WEXITSTATUS(proxy_->exitStatus()) == 0) << proxy_->exitStatus();
  std::ifstream in(proxy_->logDir() + "/diags.log");
  std::stringstream diags;
  diags << in.rdbuf();
  for (const char* line : {"[tavrel_plugin] 注册插件退出事件回调函数", "[tavrel_plugin] --------开始加载插件配置(json文件)",
                           "[tavrel_plugin] 加载配置过程结束，开始初始化插件", "[tavrel_plugin] 插件初始化完成",
                           "[tavrel_plugin] 接收到关闭信号，开始清理BPF过滤环境",
                           "[tavrel_plugin] 清理流量精确监控环境成功"}) {
    EXPECT_NE(diags.str().find(line), std::string::npos) << line;
  }
  proxy_.reset();
}

class TavrelTlsTest : public TavrelProxyTest {
 protected:
  bool withTls() const override { return true; }
};

TEST_F(TavrelTlsTest, TlsClientsAreServedWithAndWithoutAServerName) {
  HttpRequest request;
  request.host = "site.test";
  request.target = "/tls.txt";
  std::string error;
  HttpResponse named = proxytest::fetchTls(kTlsPort, "site.test", request, &error);
  EXPECT_EQ(named.status, 200) << error << proxy_->diagnostics();
  EXPECT_EQ(named.body, "origin says /tls.txt");
  HttpResponse unnamed = proxytest::fetchTls(kTlsPort, "", request, &error);
  EXPECT_EQ(unnamed.status, 200) << error;
  EXPECT_EQ(unnamed.body, "origin says /tls.txt");
}

TEST_F(TavrelProxyTest, WebsocketPolicyRefusesTheWrongKindOfRequest) {
  // Plain HTTP to a WebSocket host.
  EXPECT_EQ(get("ws.test", "/").status, 403);
  // A WebSocket upgrade to a host that does not allow it (ttl 0).
  HttpResponse upgrade = get("site.test", "/chat",
                             {{"Upgrade", "websocket"},
                              {"Connection", "Upgrade"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                              {"Sec-WebSocket-Version", "13"}});
  EXPECT_EQ(upgrade.status, 403);
  EXPECT_EQ(origin_->totalRequests(), 0);
}

TEST_F(TavrelProxyTest, WebsocketUpgradeToAnAllowingHostReachesTheOrigin) {
  HttpResponse upgrade = get("ws.test", "/chat",
                             {{"Upgrade", "websocket"},
                              {"Connection", "Upgrade"},
                              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                              {"Sec-WebSocket-Version", "13"}});
  EXPECT_NE(upgrade.status, 403) << proxy_->diagnostics();
  EXPECT_EQ(origin_->requests("/chat"), 1) << upgrade.status << " " << upgrade.body;
}

// The site's origin time-out (1 s) reaches the transaction as its
// no-activity time-out: a silent origin is given up with a gateway time-out
// long before the proxy's own default (30 s) or the origin's answer.
TEST_F(TavrelProxyTest, SiteOriginTimeoutBoundsASilentOrigin) {
  HttpRequest request;
  request.host = "slow.test";
  request.target = "/stall";
  request.timeout = std::chrono::seconds(15);
  std::string error;
  HttpResponse r = fetch(kProxyPort, request, &error);
  releaseStalledOrigin();
  EXPECT_EQ(r.status, 504) << error << "\n" << proxy_->diagnostics();
}

TEST_F(TavrelProxyTest, UpdateConfigReloadsAChangedHostFile) {
  EXPECT_EQ(get("site.test", "/page").status, 200);

  edgejson::Json changed = edgejson::cachedSite();
  changed["in_arrears"] = true;
  changed["CustomPages"]["pages"] = edgejson::customPages({{"proxy_in_arrears", "now owing"}});
  ASSERT_EQ(edgejson::writeSite(proxy_->jsonDir(), "site.test", changed), "");

  HttpResponse reload = command("GET", "/_update_config?file=site.test&file=site.test_sec");
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.header("Content-Type"), "text/json");
  EXPECT_EQ(reload.body, R"({"status":"ok"})");
  HttpResponse owing = get("site.test", "/page");
  EXPECT_EQ(owing.status, 800);
  EXPECT_EQ(owing.body, "now owing");

  // A file that does not parse: still 200, the document says why.
  ASSERT_EQ(edgejson::writeFile(proxy_->jsonDir() + "/site.test.json", "{ not json"), "");
  nlohmann::json failed = commandJson("GET", "/_update_config?file=site.test");
  EXPECT_EQ(failed.value("status", ""), "fail") << failed.dump();
  EXPECT_FALSE(failed.value("reason", "").empty()) << failed.dump();
}

TEST_F(TavrelProxyTest, CacheControlListsAndPurgesCachedUrls) {
  get("site.test", "/purge-me.txt");
  get("site.test", "/keep-me.txt");
  ASSERT_TRUE(proxytest::viaFreshHit(get("site.test", "/purge-me.txt")));
  ASSERT_TRUE(proxytest::viaFreshHit(get("site.test", "/keep-me.txt")));

  // The scan sees objects once the cache directory has been synced.
  nlohmann::json listing;
  ASSERT_TRUE(waitFor(
      [&] {
        listing = commandJson("GET", "/_ats_cache_control", R"({"urls":["*purge-me.txt"]})");
        return listing.value("result", false) && listing["urls"].size() == 1;
      },
      std::chrono::seconds(30)))
      << listing.dump();
  const std::string url = listing["urls"][0];
  EXPECT_NE(url.find("/purge-me.txt"), std::string::npos) << url;

  nlohmann::json everything = commandJson("GET", "/_ats_cache_control", R"({"urls":["*"]})");
  EXPECT_TRUE(everything.value("result", false));
  EXPECT_GE(everything["urls"].size(), 2u) << everything.dump();

  nlohmann::json purged = commandJson("DELETE", "/_ats_cache_control", R"({"urls":["*purge-me.txt"]})");
  EXPECT_EQ(purged, nlohmann::json::parse(R"({"result":true})"));

  HttpResponse after = get("site.test", "/purge-me.txt");
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(proxytest::viaCacheLookup(after), 'M') << after.header("Via");
  EXPECT_EQ(origin_->requests("/purge-me.txt"), 2);
  EXPECT_TRUE(proxytest::viaFreshHit(get("site.test", "/keep-me.txt")));
  EXPECT_EQ(origin_->requests("/keep-me.txt"), 1);
}

TEST_F(TavrelProxyTest, CacheControlAnswersEveryRequest) {
  HttpResponse empty = command("GET", "/_ats_cache_control");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("Content-Type"), "application/json");
  EXPECT_EQ(empty.body, R"({"result":true,"urls":[]})");

  nlohmann::json post = commandJson("POST", "/_ats_cache_control", R"({"urls":["*"]})");
  EXPECT_EQ(post.value("result", true), false);
  EXPECT_EQ(post.value("error", ""), "unsupported method POST");

  nlohmann::json bad = commandJson("DELETE", "/_ats_cache_control", "not json at all");
  EXPECT_EQ(bad.value("result", true), false);
  EXPECT_FALSE(bad.value("error", "").empty());

  nlohmann::json nothing = commandJson("DELETE", "/_ats_cache_control", R"({"urls":["*never-cached*"]})");
  EXPECT_EQ(nothing, nlohmann::json::parse(R"({"result":true})"));

  // A body that reaches the proxy in two pieces is read whole.
  HttpRequest split;
  split.method = "GET";
  split.host = "localhost";
  split.target = "/_ats_cache_control";
  split.body_pieces = {R"({"urls":)", R"(["*never-cached*"],"ignore_query":true})"};
  std::string error;
  HttpResponse pieces = fetch(kProxyPort, split, &error);
  ASSERT_EQ(pieces.status, 200) << error;
  EXPECT_EQ(pieces.body, R"({"result":true,"urls":[]})");
}

// A body the intercept cannot read is answered with the failure document,
// never reset. Broken chunked framing never reaches the intercept: the
// proxy decodes the chunks itself and drops the connection; the proxy and
// the command stay usable.
TEST_F(TavrelProxyTest, CacheControlAnswersABodyOverTheLimit) {
  const size_t kLimit = 16 * 1024 * 1024;
  for (size_t declared : {kLimit + 1, size_t{17} * 1024 * 1024}) {
    HttpRequest request;
    request.method = "DELETE";
    request.host = "localhost";
    request.target = "/_ats_cache_control";
    request.headers = {{"Content-Length", std::to_string(declared)}};
    request.timeout = std::chrono::seconds(10);
    std::string error;
    HttpResponse r = fetch(kProxyPort, request, &error);
    ASSERT_EQ(r.status, 200) << declared << ": " << error << "\n" << proxy_->diagnostics();
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"bad request: request body too large","result":false})") << declared;
  }

  HttpRequest broken;
  broken.method = "DELETE";
  broken.host = "localhost";
  broken.target = "/_ats_cache_control";
  broken.headers = {{"Transfer-Encoding", "chunked"}};
  broken.body = "zz\r\n{}\r\n0\r\n\r\n";
  broken.timeout = std::chrono::seconds(10);
  fetch(kProxyPort, broken);
  EXPECT_EQ(command("GET", "/_ats_cache_control").body, R"({"result":true,"urls":[]})");
}

// A proxy without cache storage fails every scan: the command still answers,
// with the scan-failure document.
TEST(TavrelProxyWithoutCacheTest, CacheControlAnswersAFailedScan) {
  PROXYTEST_SKIP_WITHOUT_NAMESPACES();
  ProxyOptions options;
  options.port = kProxyPort;
  options.plugins = {TAVREL_PLUGIN_PATH};
  ProxyHarness proxy(options);
  ASSERT_EQ(proxy.prepare(), "");
  ASSERT_EQ(edgejson::writeNodeFolder(proxy.jsonDir(), {{"site.test", edgejson::defaultSite()}}), "");
  std::ofstream(proxy.root() + "/etc/storage.config", std::ios::trunc) << "";
  ASSERT_EQ(proxy.start(), "") << proxy.diagnostics();

  for (const char* method : {"GET", "DELETE"}) {
    HttpRequest request;
    request.method = method;
    request.host = "localhost";
    request.target = "/_ats_cache_control";
    request.body = R"({"urls":["*"]})";
    std::string error;
    HttpResponse r = fetch(kProxyPort, request, &error);
    ASSERT_EQ(r.status, 200) << method << ": " << error << "\n" << proxy.diagnostics();
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, R"({"error":"cache scan failed","result":false})") << method;
  }
  EXPECT_TRUE(proxy.running()) << proxy.diagnostics();
}

// One plain request over IPv6 to [::1]:port; the status line, or "" when the
// connection failed.
std::string ipv6StatusLine(uint16_t port, const std::string& host) {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  std::string raw;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET /v6.txt HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    }
  } else {
    raw = std::string("connect: ") + std::strerror(errno);
  }
  close(fd);
  return raw.substr(0, raw.find("\r\n"));
}

// Whether the proxy accepts IPv6 connections on [::1]:port yet. A proxy that
// serves its first port may still be opening the others.
bool ipv6Accepts(uint16_t port) {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_addr = in6addr_loopback;
  const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

// IPv6 clients are served; the error line that their sessions are not
// counted comes once per period, not once per request.
TEST(TavrelProxyIpv6Test, Ipv6ClientsAreServedAndLoggedOncePerPeriod) {
  PROXYTEST_SKIP_WITHOUT_NAMESPACES();
  Origin origin([](const std::string&, const std::string& path) {
    Origin::Reply reply;
    reply.body = "origin says " + path;
    return reply;
  });
  ASSERT_EQ(origin.start(), "");
  ProxyOptions options;
  options.port = kProxyPort;
  options.plugins = {TAVREL_PLUGIN_PATH};
  options.remap_lines = {"map http://site.test/ http://127.0.0.1:" + std::to_string(origin.port()) + "/"};
  options.extra_records = {"CONFIG proxy.config.http.server_ports STRING " + std::to_string(kProxyPort) +
                           ":ipv4:ip-in=127.0.0.1 " + std::to_string(kProxyPort) + ":ipv6:ip-in=[::1]"};
  ProxyHarness proxy(options);
  ASSERT_EQ(proxy.prepare(), "");
  ASSERT_EQ(edgejson::writeNodeFolder(proxy.jsonDir(), {{"site.test", edgejson::defaultSite()}}), "");
  ASSERT_EQ(proxy.start(), "") << proxy.diagnostics();
  ASSERT_TRUE(waitFor([&] { return ipv6Accepts(kProxyPort); }, std::chrono::seconds(10))) << proxy.diagnostics();

  for (int i = 0; i < 5; ++i) {
    const std::string status = ipv6StatusLine(kProxyPort, "site.test");
    ASSERT_EQ(status.rfind("HTTP/1.1 200 ", 0), 0u) << i << ": " << status << "\n" << proxy.diagnostics();
  }
  ASSERT_EQ(proxy.stop(), "");
  std::ifstream in(proxy.logDir() + "/diags.log");
  std::stringstream diags;
  diags << in.rdbuf();
  const std::string text = diags.str();
  size_t lines = 0;
  for (size_t at = text.find("暂时不支持IPV6"); at != std::string::npos; at = text.find("暂时不支持IPV6", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << proxy.diagnostics();
}

TEST_F(TavrelProxyTest, OtherCommandsAnswer) {
  HttpResponse running = command("GET", "/_get_proxy_running");
  EXPECT_EQ(running.status, 200);
  EXPECT_EQ(running.header("Content-Type"), "text/json");
  EXPECT_EQ(running.body, R"({"status": "ok"})");

  get("site.test", "/counted");
  nlohmann::json stats = commandJson("GET", "/_get_proxy_stats");
  ASSERT_TRUE(stats.contains("global")) << stats.dump();
  EXPECT_FALSE(stats["global"].value("server", "").empty());
  EXPECT_TRUE(stats["global"].contains("proxy.process.http.incoming_requests")) << stats.dump().substr(0, 2000);

  // The IP-location database comes from the runtime folder only.
  using Builder = cdn_common::testing::IpDbBuilder;
  Builder builder;
  builder.add({Builder::ip(1, 0, 0, 0), Builder::ip(1, 0, 0, 255), cdn_common::testing::toGb2312("亚洲|中国"),
               cdn_common::testing::toGb2312("电信")});
  Builder::writeFile(proxy_->runtimeDir(), "ip.dat", builder.build());
  EXPECT_EQ(command("GET", "/_update_ip_data?file=ip.dat").body, R"({"status": "ok"})");
  EXPECT_EQ(command("GET", "/_update_ip_data?file=" + proxy_->runtimeDir() + "%2Fip.dat").body,
            R"({"status": "ok"})");
  // The same valid database outside the runtime folder is refused, however
  // the name reaches it.
  const std::string outside = proxy_->runtimeDir() + "/..";
  Builder::writeFile(outside, "outside.dat", builder.build());
  std::filesystem::create_directories(outside + "/other");
  Builder::writeFile(outside + "/other", "ip.dat", builder.build());
  for (const std::string& climbing : std::vector<std::string>{"..%2Foutside.dat", "..%2Fother%2Fip.dat", "sub%2F..%2F..%2Foutside.dat",
                                                                 proxy_->runtimeDir() + "%2F..%2Foutside.dat",
                                                                 outside + "%2Foutside.dat"}) {
    EXPECT_EQ(command("GET", "/_update_ip_data?file=" + climbing).body, R"({"status": "fail"})") << climbing;
  }
  EXPECT_EQ(command("GET", "/_update_ip_data?file=missing.dat").body, R"({"status": "fail"})");
  EXPECT_EQ(command("GET", "/_update_ip_data?file=..%2Fetc%2Fhosts").body, R"({"status": "fail"})");
  EXPECT_EQ(command("GET", "/_update_ip_data?file=%2Fetc%2Fhosts").body, R"({"status": "fail"})");
  EXPECT_EQ(command("GET", "/_update_ip_data").body, R"({"status": "fail"})");
}

TEST_F(TavrelProxyTest, CommandFromAnotherMachineIsAnOrdinaryRequest) {
  HttpResponse remote = command("GET", "/_get_proxy_running", "", kRemoteClient);
  EXPECT_NE(remote.body, R"({"status": "ok"})");
  EXPECT_EQ(remote.status, 404);  // localhost has no remap rule

  HttpRequest to_site;
  to_site.host = "site.test";
  to_site.target = "/_update_config?file=site.test";
  to_site.source_address = kRemoteClient;
  HttpResponse reached_origin = fetch(kProxyPort, to_site);
  EXPECT_EQ(reached_origin.status, 200);
  EXPECT_EQ(reached_origin.body, "origin says /_update_config");
  EXPECT_EQ(origin_->requests("/_update_config"), 1);

  EXPECT_EQ(command("GET", "/_get_proxy_running").body, R"({"status": "ok"})");
}

TEST_F(TavrelProxyTest, MemoryStaysFlatOverKeepAliveHitsAndAPurge) {
  ASSERT_EQ(get("site.test", "/flat.txt").status, 200);
  ASSERT_TRUE(waitFor([&] { return proxytest::viaFreshHit(get("site.test", "/flat.txt")); }, std::chrono::seconds(10)));
  // One round: cache hits on one keep-alive connection, then a miss that is
  // purged again.
  auto round = [&](int n, int hits) {
    ASSERT_EQ(keepAliveHits("site.test", "/flat.txt", hits), hits);
    const std::string name = "/purged-" + std::to_string(n) + ".txt";
    ASSERT_EQ(get("site.test", name).status, 200);
    nlohmann::json purged = commandJson("DELETE", "/_ats_cache_control", R"({"urls":["*purged-*"]})");
    EXPECT_TRUE(purged.value("result", false)) << purged.dump();
  };
  // The proxy's own pools and buffers fill during the first rounds.
  round(1, 1000);
  round(2, 1000);
  constexpr int kMeasuredHits = 6000;
  // The growth of resident memory over one window of measured hits.
  auto window = [&](int first_round) -> long {
    const long before = residentKb(proxy_->pid());
    EXPECT_GT(before, 0);
    for (int n = first_round; n < first_round + 3; ++n) round(n, kMeasuredHits / 3);
    return residentKb(proxy_->pid()) - before;
  };
  const long first = window(3);
  const long second = window(6);

  // Six thousand transactions that each kept a handler, a continuation or a
  // header buffer (100 bytes or more apiece) would keep 600 kB or more in
  // every window. A warm proxy still takes a new block for one of its pools
  // or allocator arenas now and then (several hundred kB at once, seen under
  // load), which grows one window, not both, and must not fail the test.
  constexpr long kAllowedKb = 256;
  EXPECT_LT(std::min(first, second), kAllowedKb)
      << "resident memory grew by " << first << " kB and " << second << " kB over two windows of " << kMeasuredHits
      << " hits";
}

TEST_F(TavrelProxyTest, RunningProxyHasNoWrapperLibraryLoaded) {
  const std::string maps = proxy_->memoryMap();
  ASSERT_FALSE(maps.empty());
  // The check means something only if the plug-in itself is mapped.
  EXPECT_NE(maps.find("tavrel_plugin.so"), std::string::npos);
  EXPECT_NE(maps.find("libtavrel_shared.so"), std::string::npos);
  EXPECT_EQ(maps.find("libtscppapi"), std::string::npos);
}

}  // namespace
