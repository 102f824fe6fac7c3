#include "internal/report/node/node.h"

#include <gtest/gtest.h>

#include "internal/atsop/fake_plugin_testing.h"
#include "tests/support/fake_centre.h"

namespace node {
namespace {

class FakeHost final : public HostMetrics {
 public:
  int32_t CpuUsage() const override { return 4321; }
  double MemoryPercent() const override { return 12.345; }
  int64_t UploadSpeed() const override { return 0; }
  int64_t DownloadSpeed() const override { return 0; }
};

TEST(NodeTest, NumbersAreReadLeniently) {
  const auto doc = nlohmann::json::parse(R"({"global":{"a.b":2.5,"neg":-2.5,"low":2.49,"s":"1","bad":"x",
      "t":true,"f":false,"n":null,"o":{}}})");
  struct Case {
    const char* name;
    double f;
    int64_t rounded;
  } cases[] = {{"a.b", 2.5, 3}, {"neg", -2.5, -3}, {"low", 2.49, 2}, {"s", 1, 1},   {"bad", 0, 0},
               {"t", 1, 1},     {"f", 0, 0},       {"n", 0, 0},     {"o", 0, 0},   {"missing", 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(JsonGetFloat64(doc, std::string("/global/") + c.name), c.f) << c.name;
    EXPECT_EQ(JsonGetInt64WithRound(doc, std::string("/global/") + c.name), c.rounded) << c.name;
  }
}

TEST(NodeTest, TheProxyFiguresComeFromItsStatistics) {
  testsupport::FakeCentre centre;
  struct Case {
    const char* body;
    int32_t cache;
    nodelog::v1::AtsStat stat;
    const char* version;
  } cases[] = {
      {R"({"global":{"proxy.process.cache.bytes_used":5000,"proxy.process.cache.bytes_total":20000,
           "proxy.node.proxy_running":"1","server":"9.2.5"}})",
       2500, nodelog::v1::Running, "9.2.5"},
      {R"({"global":{"proxy.process.cache.bytes_used":0.9,"proxy.process.cache.bytes_total":20000,
           "proxy.node.proxy_running":0}})",
       0, nodelog::v1::Stopped, ""},
      {"not json", 0, nodelog::v1::Stopped, ""},
  };
  for (const auto& c : cases) {
    centre.SetProxyStats(c.body);
    auto rec = Receive(centre.Url("/_get_proxy_stats"), FakeHost(), logkit::Logger());
    EXPECT_EQ(rec.cacheusedpercent(), c.cache) << c.body;
    EXPECT_EQ(CacheUsed(), c.cache);
    EXPECT_EQ(rec.atsstat(), c.stat);
    EXPECT_EQ(AtsVersion(), c.version);
    EXPECT_EQ(rec.cpuusedpercent(), 4321);
    EXPECT_EQ(rec.memoryusedpercent(), 1234);
  }
}

// Mend: CPU and memory do not depend on the proxy.
TEST(NodeTest, AFailedCallStillCarriesCpuAndMemory) {
  testsupport::FakeCentre centre;
  centre.SetProxyStats(R"({"global":{"proxy.process.cache.bytes_used":1,"proxy.process.cache.bytes_total":2,
      "server":"9.2.5"}})");
  (void)Receive(centre.Url("/_get_proxy_stats"), FakeHost(), logkit::Logger());
  centre.Close();
  auto rec = Receive(centre.Url("/_get_proxy_stats"), FakeHost(), logkit::Logger());
  EXPECT_EQ(rec.atsstat(), nodelog::v1::Undefined);
  EXPECT_EQ(rec.cacheusedpercent(), 0);
  EXPECT_EQ(rec.cpuusedpercent(), 4321);
  EXPECT_EQ(rec.memoryusedpercent(), 1234);
  EXPECT_EQ(CacheUsed(), 5000);  // a failed call leaves the kept values
  EXPECT_EQ(AtsVersion(), "9.2.5");
}

// The plug-in answers only a peer at 127.0.0.1; "localhost" may resolve to
// ::1. The default address therefore names the IPv4 loopback, and the call
// still names "localhost" as its host, as the proxy operator's calls do.
TEST(NodeTest, TheStatisticsCallGoesToTheIPv4LoopbackAsLocalhost) {
  const std::string base = "http://127.0.0.1";
  const std::string address = kDefaultStatsUrl;
  ASSERT_EQ(address.rfind(base + "/", 0), 0u) << address;
  // A stand-in listening on 127.0.0.1 only, at the default path.
  atsop::testing::FakePlugin plugin;
  plugin.Reply("/_get_proxy_stats", 200, R"({"global":{"server":"9.2.6"}})");
  (void)Receive(plugin.base() + address.substr(base.size()), FakeHost(), logkit::Logger());
  const auto requests = plugin.Requests("/_get_proxy_stats");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].host, kStatsHost);
  EXPECT_EQ(AtsVersion(), "9.2.6");
}

}  // namespace
}  // namespace node
