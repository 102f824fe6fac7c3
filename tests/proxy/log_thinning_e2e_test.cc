// Log lines any client can repeat, in a real Traffic Server with the node's
// plug-ins (pulvane, tavrel, grellin): WebSocket refusals, a referer
// refusal, a corrupt gzip origin body, WAF custom-rule blocks (with the HTTP
// version read by a rule) and DDoS blocks. Thousands of such requests write
// a handful of lines per text per ten seconds to diags.log, each with its
// level, and the line after a quiet stretch tells exactly how many were held
// back.
//
// The event pipe's path is fixed under /opt/ats: the test process runs in
// mount and network namespaces of its own (see security_proxy_test.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/proxy/security_proxy_test.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using proxytest::Origin;
using proxytest::ProxyHarness;
using proxytest::ProxyOptions;
namespace edgejson = proxytest::edgejson;

constexpr uint16_t kProxyPort = 80;
constexpr char kRequestRate[] = "54e051efa9352f039a6f9c37fcfd84bd";  // DDoS: overall request rate
constexpr int kDdosThreshold = 300;                                    // sensitivity 2
constexpr int kBurst = 500;  // occurrences of each kind in the first burst

[[maybe_unused]] const auto* const g_env = securitytest::usePrivateOptAts();

// One text as diags.log shows it: "<LEVEL>: [<tag>] <text>".
struct Text {
  std::string level;   // "NOTE", "WARNING", "ERROR"
  std::string tag;
  std::string prefix;  // the written text starts with it (the rest varies by request)
  std::string format;  // as the count line quotes it
};

// What diags.log holds of one text: its lines and the counts held back.
struct Seen {
  int written = 0;
  int wrong_level = 0;
  std::vector<uint64_t> held_back;
  uint64_t told() const {
    uint64_t sum = 0;
    for (uint64_t n : held_back) sum += n;
    return sum;
  }
};

Seen seenIn(const std::string& diags, const Text& text) {
  Seen seen;
  const std::string head = "[" + text.tag + "] ";
  const std::string count_head = head + "此前另有";
  const std::string count_tail = "条“" + text.format + "”日志未写出（日志已限频）";
  std::istringstream in(diags);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(head);
    if (at == std::string::npos) continue;
    if (line.compare(at, count_head.size(), count_head) == 0 && line.size() > count_tail.size() &&
        line.compare(line.size() - count_tail.size(), count_tail.size(), count_tail) == 0) {
      const size_t digits = at + count_head.size();
      seen.held_back.push_back(std::stoull(line.substr(digits, line.size() - count_tail.size() - digits)));
      continue;
    }
    if (line.compare(at + head.size(), text.prefix.size(), text.prefix) != 0) continue;
    ++seen.written;
    if (line.find(" " + text.level + ": [") == std::string::npos) ++seen.wrong_level;
  }
  return seen;
}

class LogThinningProxyTest : public securitytest::SecurityProxyTest {
 protected:
  // A kind of request: `send` makes one and says whether it hit the kind's
  // lines (a block is refused; the ones before a DDoS threshold pass).
  struct Kind {
    std::string name;
    std::function<bool()> send;
    std::vector<Text> texts;
    int occurrences = 0;
    bool done = false;
  };

  void SetUp() override {
    PROXYTEST_SKIP_WITHOUT_NAMESPACES();
    ASSERT_EQ(dns_.start(53), "");
    origin_ = std::make_unique<Origin>([](const std::string&, const std::string& path) {
      Origin::Reply reply;
      reply.headers = {{"Content-Type", "text/html"}};
      if (path == "/corrupt.html") {
        reply.headers.emplace_back("Content-Encoding", "gzip");
        reply.body = std::string("\x1f\x8b\x08\x00", 4) + std::string(64, 'x');  // a gzip head, then junk
      } else {
        reply.body = "origin says " + path;
      }
      return reply;
    });
    ASSERT_EQ(origin_->start(), "");

    const std::string origin = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/";
    ProxyOptions options;
    options.port = kProxyPort;
    options.plugins = nodePlugins();
    options.dns_nameserver = "127.0.0.1";
    for (const char* host : {"plain.test", "ws.test", "hotlink.test", "waf.test", "ddos.test"}) {
      options.remap_lines.push_back(std::string("map http://") + host + "/ " + origin);
    }
    proxy_ = std::make_unique<ProxyHarness>(options);
    ASSERT_EQ(proxy_->prepare(), "");

    edgejson::Json node = edgejson::node();
    node["enable_guard_node"] = true;
    edgejson::Json ws = edgejson::defaultSite();
    ws["Websocket"]["enable"] = true;
    ws["Websocket"]["ttl"] = 30;
    const std::string json = proxy_->jsonDir();
    ASSERT_EQ(edgejson::writeNodeFolder(json,
                                        {{"plain.test", edgejson::defaultSite()},
                                         {"ws.test", ws},
                                         {"hotlink.test", edgejson::defaultSite()},
                                         {"waf.test", edgejson::defaultSite()},
                                         {"ddos.test", edgejson::defaultSite()}},
                                        node),
              "");
    edgejson::Json hotlink = edgejson::defaultSecurity();
    hotlink["RefererACL"]["enable"] = true;
    hotlink["RefererACL"]["BlockList"] = {"*.evil.example"};
    ASSERT_EQ(edgejson::writeSecurity(json, "hotlink.test", hotlink), "");
    // The rule reads the HTTP version of each request it blocks.
    edgejson::Json waf = edgejson::defaultSecurity();
    waf["CustomRules"].push_back(
        edgejson::customRule("block-bad", R"(http.user_agent eq "bad" and http.request.version ne "none")", 1));
    ASSERT_EQ(edgejson::writeSecurity(json, "waf.test", waf), "");
    edgejson::Json ddos = edgejson::defaultSecurity();
    ddos["DDos"]["L7"].push_back(edgejson::ddosRule(kRequestRate, 2));
    ASSERT_EQ(edgejson::writeSecurity(json, "ddos.test", ddos), "");

    startRealFlowReader();  // no event reader: events wait in their queue
    ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
  }

  std::vector<Kind> kinds() {
    const std::vector<std::pair<std::string, std::string>> upgrade = {{"Upgrade", "websocket"},
                                                                      {"Connection", "Upgrade"},
                                                                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                                                                      {"Sec-WebSocket-Version", "13"}};
    int query = 0;
    return {
        {"upgrade to a site without WebSocket",
         [=, this] { return get("plain.test", "/chat", upgrade).status == 403; },
         {{"NOTE", "tavrel_plugin", "Http enabled::Websocket access denied", "Http enabled::Websocket access denied"}}},
        {"plain HTTP to a WebSocket site",
         [this] { return get("ws.test", "/").status == 403; },
         {{"NOTE", "tavrel_plugin", "Websocket enabled::http access denied", "Websocket enabled::http access denied"}}},
        {"hot link",
         [this] { return get("hotlink.test", "/r.txt", {{"Referer", "http://hot.evil.example/"}}).status == 403; },
         {{"WARNING", "tavrel_plugin", "本次请求被防盗链机制拦截，URL：", "本次请求被防盗链机制拦截，URL：%s"}}},
        {"corrupt gzip origin body, new query each time",
         [this, query]() mutable {
           get("plain.test", "/corrupt.html?v=" + std::to_string(++query));
           return true;
         },
         {{"ERROR", "cdn_common", "gzip inflate failed: ", "gzip inflate failed: %s"}}},
        {"WAF custom rule block",
         [this] { return get("waf.test", "/page", {{"User-Agent", "bad"}}).status == 403; },
         {{"NOTE", "grellin_plugin", "HTTP版本: ", "HTTP版本: %d"},
          {"NOTE", "grellin_plugin", "[waf.test] block-bad 自定义规则匹配成功", "[%s] %s 自定义规则匹配成功"},
          {"NOTE", "grellin_plugin", "[waf.test]WAF自定义安全事件日志已上报", "[%s]WAF自定义安全事件日志已上报"},
          {"NOTE", "grellin_plugin", "[waf.test]HTTP请求被站点WAF自定义规则阻止", "[%s]HTTP请求被站点WAF自定义规则阻止"}}},
        {"DDoS block",
         [this] { return get("ddos.test", "/page").status == 403; },
         {{"NOTE", "pulvane_plugin", "[ddos.test]DDOS规则 该请求导致高总请求率 匹配成功,客户端IP 127.0.0.1",
           "[%s]DDOS规则 %s 匹配成功,客户端IP %s"},
          {"NOTE", "pulvane_plugin", "[ddos.test]设置HTTP状态码403", "[%s]设置HTTP状态码403"},
          {"NOTE", "pulvane_plugin", "[ddos.test]该请求被DDOS规则拦截", "[%s]该请求被DDOS规则拦截"}}},
    };
  }

  std::string diags() const { return testsupport::ReadText(proxy_->logDir() + "/diags.log"); }
};

TEST_F(LogThinningProxyTest, RepeatedLinesAreWrittenOncePerTenSecondsWithTheCountHeldBack) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<Kind> all = kinds();
  // The burst: kBurst occurrences of each kind (the DDoS rule's threshold
  // first).
  for (Kind& kind : all) {
    for (int sent = 0; kind.occurrences < kBurst && sent < kBurst + 3 * kDdosThreshold; ++sent) {
      if (kind.send()) ++kind.occurrences;
    }
    ASSERT_EQ(kind.occurrences, kBurst) << kind.name << "\n" << proxy_->diagnostics();
  }
  // Then the kinds again, one request at a time, until a new count line of
  // each text is there: the request that wrote it is (nearly) the last of
  // its kind, so each earlier occurrence is a written line or in a count.
  std::map<std::string, size_t> counts_after_burst;
  {
    const std::string log = diags();
    for (const Kind& kind : all) {
      for (const Text& text : kind.texts) counts_after_burst[text.format] = seenIn(log, text).held_back.size();
    }
  }
  auto allTold = [&] {
    const std::string log = diags();
    bool all_done = true;
    for (Kind& kind : all) {
      if (kind.done) continue;
      bool told = true;
      for (const Text& text : kind.texts) {
        told = told && seenIn(log, text).held_back.size() > counts_after_burst[text.format];
      }
      kind.done = told;
      if (told) continue;
      all_done = false;
      // One occurrence a round (a DDoS block needs the threshold passed
      // again after each count reset).
      for (int sent = 0; sent <= kDdosThreshold; ++sent) {
        if (kind.send()) {
          ++kind.occurrences;
          break;
        }
      }
    }
    return all_done;
  };
  ASSERT_TRUE(testsupport::WaitFor(allTold, 45000, 20)) << proxy_->diagnostics();
  const auto periods = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start) / 10s;
  const std::string log = diags();
  for (const Kind& kind : all) {
    for (const Text& text : kind.texts) {
      const Seen seen = seenIn(log, text);
      SCOPED_TRACE(kind.name + ": " + text.prefix);
      EXPECT_GE(seen.written, 2);
      EXPECT_LE(seen.written, periods + 2);  // one per period, the periods started by the first line
      EXPECT_EQ(seen.wrong_level, 0);
      // The texts of one request are thinned apart: one may have started its
      // next period a request before the last one of its kind.
      EXPECT_LE(seen.written + seen.told(), static_cast<uint64_t>(kind.occurrences));
      EXPECT_GE(seen.written + seen.told() + (kind.texts.size() > 1 ? 1 : 0), static_cast<uint64_t>(kind.occurrences));
      EXPECT_GE(seen.told(), static_cast<uint64_t>(kBurst - 1));
    }
  }
}

}  // namespace
