// tavrel_plugin's real-flow count inside a real Traffic Server: packets
// captured on the namespace's loopback reach the real-flow pipe as one line
// per host and second; a node without any interface still starts; a proxy
// stopped under load shuts the capture down cleanly.
//
// Each test process runs in a network namespace of its own (root only). The
// test plays the agent: it opens the real-flow pipe for reading before the
// proxy starts, since the plug-in's start-up waits for a reader.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/proxy_harness.h"
#include "tests/support/real_flow_reader.h"

namespace {

using proxytest::DnsStub;
using proxytest::fetch;
using proxytest::HttpRequest;
using proxytest::HttpResponse;
using proxytest::Origin;
using proxytest::ProxyHarness;
using proxytest::ProxyOptions;
using proxytest::RealFlowReader;
namespace edgejson = proxytest::edgejson;
using namespace std::chrono_literals;

constexpr uint16_t kProxyPort = 80;
constexpr size_t kBigBody = 1 << 20;
constexpr size_t kSmallBody = 10 * 1024;

std::string g_network_error;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { g_network_error = proxytest::enterPrivateNetwork(); }
};
[[maybe_unused]] const auto* const g_network = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class TrafficStatisticsProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_network_error.empty()) GTEST_SKIP() << "no private network namespace: " << g_network_error;
    ASSERT_EQ(dns_.start(53), "");
    origin_ = std::make_unique<Origin>([](const std::string&, const std::string& path) {
      Origin::Reply reply;
      reply.headers = {{"Cache-Control", "no-store"}, {"Content-Type", "application/octet-stream"}};
      reply.body = std::string(path == "/big" ? kBigBody : kSmallBody, 'x');
      return reply;
    });
    ASSERT_EQ(origin_->start(), "");
  }

  // The proxy with big.test and small.test; `capture_lo`: the traffic
  // statistics list lo with 127.0.0.1 serving both, else no interface.
  void startProxy(bool capture_lo) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/";
    ProxyOptions options;
    options.port = kProxyPort;
    options.plugins = {TAVREL_PLUGIN_PATH};
    options.dns_nameserver = "127.0.0.1";
    options.hold_real_flow_pipe = false;
    for (const char* host : {"big.test", "small.test"}) {
      options.remap_lines.push_back(std::string("map http://") + host + "/ " + origin);
    }
    proxy_ = std::make_unique<ProxyHarness>(options);
    ASSERT_EQ(proxy_->prepare(), "");
    ASSERT_EQ(edgejson::writeNodeFolder(proxy_->jsonDir(), {{"big.test", edgejson::defaultSite()},
                                                            {"small.test", edgejson::defaultSite()}}),
              "");
    if (capture_lo) {
      edgejson::Json traffic = edgejson::trafficStatistics({kProxyPort});
      traffic["lo"]["127.0.0.1"] = {"big.test", "small.test"};
      ASSERT_EQ(edgejson::writeFile(proxy_->jsonDir() + "/traffic_statistics.json", edgejson::encode(traffic, true)),
                "");
    }
    ASSERT_EQ(reader_.open(proxy_->realFlowPipe()), "");
    ASSERT_EQ(proxy_->start(), "") << proxy_->diagnostics();
  }

  HttpResponse get(const std::string& host, const std::string& target) {
    HttpRequest request;
    request.host = host;
    request.target = target;
    std::string error;
    HttpResponse r = fetch(kProxyPort, request, &error);
    EXPECT_EQ(r.status, 200) << error << "\n" << proxy_->diagnostics();
    return r;
  }

  std::string diags() const { return readFile(proxy_->logDir() + "/diags.log"); }

  DnsStub dns_;
  std::unique_ptr<Origin> origin_;
  RealFlowReader reader_;
  std::unique_ptr<ProxyHarness> proxy_;
};

TEST_F(TrafficStatisticsProxyTest, BytesSentToClientsReachThePipePerHost) {
  startProxy(true);
  EXPECT_EQ(get("big.test", "/big").body.size(), kBigBody);
  EXPECT_EQ(get("small.test", "/small").body.size(), kSmallBody);

  const auto& lines = reader_.readUntil(
      [](const std::vector<std::string>& so_far) {
        auto sum = proxytest::realFlowTotals(so_far);
        return sum["big.test"] >= static_cast<int64_t>(kBigBody) && sum["small.test"] >= static_cast<int64_t>(kSmallBody);
      },
      30s);
  ASSERT_FALSE(lines.empty()) << proxy_->diagnostics();
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const std::string& line : lines) {
    auto record = proxytest::parsedRealFlow(line);
    ASSERT_TRUE(record.ok()) << line << ": " << record.error().Text();
    EXPECT_TRUE(record->rawsite() == "big.test" || record->rawsite() == "small.test") << line;
    EXPECT_GT(record->uploadbytes(), 0) << line;
    // Each line is stamped with the second its packets went out.
    EXPECT_LE(record->timestamp(), now) << line;
    EXPECT_GT(record->timestamp(), now - 120) << line;
  }
  auto sum = proxytest::realFlowTotals(lines);
  EXPECT_GE(sum["big.test"], static_cast<int64_t>(kBigBody));
  EXPECT_GE(sum["small.test"], static_cast<int64_t>(kSmallBody));
  EXPECT_GT(sum["big.test"], sum["small.test"]);
  const std::string log = diags();
  EXPECT_NE(log.find("[tavrel_plugin] 网卡名称：lo，BPF：tcp and (src host 127.0.0.1) and (src port 80)"),
            std::string::npos)
      << proxy_->diagnostics();
  EXPECT_NE(log.find("[tavrel_plugin] 命名管道建立成功"), std::string::npos);
}

TEST_F(TrafficStatisticsProxyTest, ANodeWithoutAnyInterfaceServesAndWritesNoLine) {
  startProxy(false);
  EXPECT_EQ(get("big.test", "/big").body.size(), kBigBody);
  ASSERT_EQ(proxy_->stop(), "");
  // The proxy is gone, so every line it wrote is in the pipe.
  const auto& lines = reader_.readUntil([](const std::vector<std::string>&) { return false; }, 10s);
  EXPECT_TRUE(lines.empty()) << lines.front();
  const std::string log = diags();
  EXPECT_NE(log.find("[tavrel_plugin] 流量统计配置中没有网卡，不抓包统计流量"), std::string::npos) << log;
  EXPECT_NE(log.find("[tavrel_plugin] 命名管道建立成功"), std::string::npos);
}

TEST_F(TrafficStatisticsProxyTest, StoppingUnderLoadShutsTheCaptureDownCleanly) {
  startProxy(true);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      while (!stop.load()) {
        HttpRequest request;
        request.host = i % 2 ? "big.test" : "small.test";
        request.target = i % 2 ? "/big" : "/small";
        request.timeout = 5s;
        if (fetch(kProxyPort, request).status == 200) ++served;
      }
    });
  }
  // Load is on once some answers came back; the pipe is read meanwhile so
  // the plug-in never waits on it.
  reader_.readUntil([&](const std::vector<std::string>&) { return served.load() >= 20; }, 30s);
  ASSERT_GE(served.load(), 20);
  const std::string stopped = proxy_->stop();
  stop.store(true);
  for (auto& c : clients) c.join();
  EXPECT_EQ(stopped, "") << proxy_->diagnostics();
  EXPECT_TRUE(WIFEXITED(proxy_->exitStatus()) && WEXITSTATUS(proxy_->exitStatus()) == 0)
      << proxy_->exitStatus() << "\n" << proxy_->diagnostics();
  const std::string log = diags();
  for (const char* line : {"[tavrel_plugin] 接收到关闭信号，开始清理BPF过滤环境", "[tavrel_plugin] 关闭网卡设备lo",
                           "[tavrel_plugin] 退出分项统计线程。", "[tavrel_plugin] 删除流量计费依赖的底层对象",
                           "[tavrel_plugin] 关闭命名管道", "[tavrel_plugin] 清理流量精确监控环境成功"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << proxy_->diagnostics();
  }
}

}  // namespace
