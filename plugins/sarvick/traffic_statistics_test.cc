/*
 * Runs the real count on a fake network, opener, pipe writer and clock, with the configuration
 * read from a temporary folder. A test writes traffic_statistics.json, loads it, starts the count,
 * registers sessions, sends frames, and moves the clock on to get the lines of the finished
 * second.
 */
#include "plugins/sarvick/traffic_statistics.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/src/clock.h"
#include "common/src/traffic/capture_fakes_testing.h"
#include "plugins/sarvick/host_files.h"
#include "tests/support/temp_dir.h"

namespace sarvick {
namespace {

using cdn_common::LogLevel;
using namespace cdn_traffic::fakes;

// The count gets plain pointers to these fakes, so it must be destroyed before them; the tests
// keep it in a local variable, which ends before the fixture does. net_ is declared before
// opener_, which is constructed from it.
class SarvickTrafficTest : public ::testing::Test {
 protected:
  void SetUp() override { config_.setConfigDir(dir_.path().string()); }

  // The options as the plug-in's start-up takes them, with fake seams.
  cdn_traffic::TrafficCaptureOptions options() {
    cdn_traffic::TrafficCaptureOptions o = trafficStatisticsOptions(config_, "");
    o.writer = &writer_;
    o.opener = &opener_;
    o.clock = &clock_;
    return o;
  }
  // `domains` is pasted into the array as JSON text, so the names must bring their own quotes and
  // commas.
  void writeTraffic(const std::string& domains) {
    testsupport::WriteText(dir_ / "traffic_statistics.json",
                           R"({"listen_ports": [443, 80], "eth9": {"10.0.0.5": [)" + domains + "]}}");
  }
  // Sessions differ only in the client port, which ties each registration to the frames sent with
  // the same port.
  static cdn_traffic::TcpSessionKey key(uint16_t client_port) {
    return cdn_traffic::makeSessionKey(kProxyAddress, 443, kClientAddress, client_port);
  }

  LogRecorder logs_;
  testsupport::TempDir dir_{"sarvick-traffic"};
  GlobalConfig config_;
  FakeNetwork net_;
  FakeOpener opener_{net_};
  RecordingWriter writer_;
  cdn_common::FakeClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kSecond))};
};

// The domains, interfaces and ports of traffic_statistics.json as read at
// start; a reload that changes them is counted only after a restart.
TEST_F(SarvickTrafficTest, LinesNameTheDomainsReadAtStartEvenAfterAReload) {
  writeTraffic(R"("a.example.com", "*.b.example.com")");
  ASSERT_TRUE(config_.parseNodeConfigFiles().ok());
  std::unique_ptr<cdn_traffic::TrafficCapture> count = startTrafficStatistics(options());
  ASSERT_TRUE(count && count->initialized());
  // The file lists port 443 before 80, but the filter names them in ascending order.
  EXPECT_EQ(opener_.filters, (std::vector<std::pair<std::string, std::string>>{
                                 {"eth9", "tcp and (src host 10.0.0.5) and (src port 80 or src port 443)"}}));
  // Matches the wildcard *.b.example.com regardless of case, and is counted under the pattern, not
  // under the name requested.
  count->registerClientRequest(key(1000), "img.B.example.com", true);

  writeTraffic(R"("a.example.com", "c.example.com")");
  ASSERT_TRUE(config_.parseNodeConfigFiles().ok());
  // Shows that the reload did reach the configuration, so the refusal below comes from the list
  // the count took at start.
  ASSERT_EQ(config_.getTrafficStatisticsConfig().domains.back(), "c.example.com");
  count->registerClientRequest(key(1001), "c.example.com", true);
  EXPECT_EQ(logs_.count(LogLevel::kError, kTag, "在流量统计的站点列表中找不到HTTP请求的域名：c.example.com"), 1u);
  count->registerClientRequest(key(1002), "a.example.com", false);  // a session the capture has not seen yet

  net_.send("eth9", frame(443, 1000, kAckPsh, 1500, kSecond));
  net_.send("eth9", frame(443, 1001, kAckPsh, 700, kSecond));
  net_.send("eth9", frame(443, 1002, kAckPsh, 500, kSecond));
  // The frames must be taken in before the clock moves, or they could miss the second being
  // checked.
  ASSERT_TRUE(eventually([&] { return net_.drained(); }));
  clock_.advance(2s);
  // The 700 bytes of port 1001 are split by the known hosts' 1500 and 500 bytes: 1500 + 525 = 2025
  // and 500 + 175 = 675, so the total of 2700 is kept.
  ASSERT_TRUE(writer_.waitForLines(2));
  // 700 bytes of no known host shared 500:1500.
  EXPECT_EQ(writer_.lines(), (std::vector<std::string>{"1700000000 *.b.example.com 2025\n",
                                                       "1700000000 a.example.com 675\n"}));
  EXPECT_EQ(count->hostList(), (std::vector<std::string>{"", "*.b.example.com", "a.example.com"}));
}

// A missing file is no load error: parsing succeeds, the domain list stays empty and no interface
// is opened for capture.
TEST_F(SarvickTrafficTest, WithoutATrafficStatisticsFileNothingIsCounted) {
  ASSERT_TRUE(config_.parseNodeConfigFiles().ok());
  EXPECT_EQ(startTrafficStatistics(options()), nullptr);
  EXPECT_EQ(logs_.count(LogLevel::kNote, kTag, "没有流量统计配置文件，不统计真实流量"), 1u);
  EXPECT_TRUE(opener_.filters.empty());
}

}  // namespace
}  // namespace sarvick
