#include "sysInfo/cpu/cpu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "infrastructure/cron/cron.h"
#include "tests/support/temp_dir.h"

namespace sysinfo::cpu {
namespace {

// A sampler over a /proc/stat of the test's own, on a fake clock.
class CpuTest : public ::testing::Test {
 protected:
  CpuTest() {
    std::filesystem::create_directories(root_ / "proc");
    // user nice system idle iowait irq softirq steal
    Stat("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 1 1 1\n");
  }
  void Stat(const std::string& text) { testsupport::WriteText(root_ / "proc" / "stat", text); }

  testsupport::TempDir root_{"cpu"};
  xsync::FakeClock clock_;
  logkit::Observer obs_ = logkit::NewObserver();
  Sampler s_{clock_, obs_.logger, root_.path().string()};
};

TEST_F(CpuTest, ShareOfBusyTimeOverOneSecond) {
  std::thread tick([&] { s_.Tick(); });
  ASSERT_TRUE(clock_.AwaitPending(1));
  // Over the second: 300 busy of 400.
  Stat("cpu  250 0 250 800 100 0 0 0 0 0\n");
  s_.Tick();  // a firing while the sample runs does nothing
  clock_.Advance(std::chrono::seconds(1));
  tick.join();
  EXPECT_EQ(s_.Usage(), 7500);
}

// The process's stop waits for the cron hub's runs: a sample in progress
// ends as soon as the hub stops, keeping the last figure.
TEST_F(CpuTest, AStopOfTheHubEndsTheSampleInProgress) {
  cron::Cron hub(clock_);
  hub.Start();
  std::thread tick([&] {
    const auto stopping = hub.Stopping();
    s_.Tick(stopping.get());
  });
  ASSERT_TRUE(clock_.AwaitPending(1));
  (void)hub.Stop();
  tick.join();  // without the clock moving
  EXPECT_EQ(s_.Usage(), 0);
  EXPECT_TRUE(obs_.logs->FilterMessage("获取cpu 使用率失败").empty());
  // A hub started again gives a fresh signal: the next sample runs whole.
  hub.Start();
  std::thread again([&] {
    const auto stopping = hub.Stopping();
    s_.Tick(stopping.get());
  });
  ASSERT_TRUE(clock_.AwaitPending(1));
  Stat("cpu  250 0 250 800 100 0 0 0 0 0\n");
  clock_.Advance(std::chrono::seconds(1));
  again.join();
  EXPECT_EQ(s_.Usage(), 7500);
}

TEST_F(CpuTest, AFailedSampleStoresZeroAndLogs) {
  std::filesystem::remove(root_ / "proc" / "stat");
  s_.Tick();
  EXPECT_EQ(s_.Usage(), 0);
  EXPECT_EQ(obs_.logs->FilterMessage("获取cpu 使用率失败").size(), 1u);
  EXPECT_TRUE(ReadTimes().ok());  // this host's own
}

}  // namespace
}  // namespace sysinfo::cpu
