/*
 * Drives the sampler by hand over a made-up counter file, with no cron hub and no waiting: each
 * Tick stands for one second. The tests write new totals, call Tick and compare the speeds.
 */
#include "sysInfo/net/net.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace sysinfo::net {
namespace {

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "proc" / "net");
    // This folder must exist before a Sampler is made, since the constructor lists the virtual
    // interfaces.
    std::filesystem::create_directories(root_ / "sys" / "devices" / "virtual" / "net" / "lo");
  }
  // eth0 and lo with the given byte counters (lo is virtual).
  void Counters(int64_t rx, int64_t tx) {
    testsupport::WriteText(root_ / "proc" / "net" / "dev",
                           "Inter-|   Receive                                                |  Transmit\n"
                           " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
                           "    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0\n"
                           "  eth0: " + std::to_string(rx) + " 1 0 0 0 0 0 0 " + std::to_string(tx) +
                               " 1 0 0 0 0 0 0\n");
  }
  testsupport::TempDir root_{"net"};
  logkit::Observer obs_ = logkit::NewObserver();
};

// The third Tick reads 6000 and 900 but reports the step before it: 400 - 100 = 300 sent and 3000
// - 1000 = 2000 received.
TEST_F(NetTest, SpeedsLagOneFiring) {
  Sampler s(obs_.logger, root_.path().string());
  Counters(1000, 100);
  EXPECT_EQ(s.Count(), std::make_pair(int64_t{100}, int64_t{1000}));  // lo left out
  s.Tick();
  EXPECT_EQ(s.UploadSpeed(), 0);
  Counters(3000, 400);
  s.Tick();
  EXPECT_EQ(s.UploadSpeed(), 0);
  EXPECT_EQ(s.DownloadSpeed(), 0);
  Counters(6000, 900);
  s.Tick();
  EXPECT_EQ(s.UploadSpeed(), 300);    // growth between the first and the second sample
  EXPECT_EQ(s.DownloadSpeed(), 2000);
}

// The totals drop to 0 in between, and the sampler must not report the jump back up as traffic.
TEST_F(NetTest, AFailedCountKeepsTheSpeedsThenRestarts) {
  Sampler s(obs_.logger, root_.path().string());
  for (int64_t i = 1; i <= 3; ++i) {
    Counters(1000 * i, 100 * i);
    s.Tick();
  }
  EXPECT_EQ(s.UploadSpeed(), 100);
  std::filesystem::remove(root_ / "proc" / "net" / "dev");
  // The speed is still 100 because this firing works on the totals stored earlier: 300 - 200.
  s.Tick();  // count fails: (0, 0)
  EXPECT_EQ(s.UploadSpeed(), 100);  // kept
  EXPECT_EQ(obs_.logs->FilterMessage("获取网卡数据错误").size(), 1u);
  Counters(5000, 500);
  s.Tick();  // after the failed count: the speeds stay, the totals restart
  Counters(6000, 600);
  s.Tick();
  // The restart at 500 set both the current and the previous total, so this firing gives 500 - 500
  // = 0.
  EXPECT_EQ(s.UploadSpeed(), 0);
  Counters(8000, 800);
  s.Tick();
  // Now 600 - 500 sent and 6000 - 5000 received; the growth to 800 and 8000 would show one firing
  // later.
  EXPECT_EQ(s.UploadSpeed(), 100);
  EXPECT_EQ(s.DownloadSpeed(), 1000);
}

}  // namespace
}  // namespace sysinfo::net
