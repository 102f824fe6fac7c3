#include "sysInfo/cpu/cpu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "infrastructure/cron/cron.h"
#include "tests/support/temp_dir.h"

namespace sysinfo::cpu {
namespace {

TEST(CpuTest, ShareOfBusyTimeOverOneSecond) {
  testsupport::TempDir root("cpu");
  std::filesystem::create_directories(root / "proc");
  // user nice system idle iowait irq softirq steal
  testsupport::WriteText(root / "proc" / "stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 1 1 1\n");
  xsync::FakeClock clock;
  auto obs = logkit::NewObserver();
  Sampler s(clock, obs.logger, root.path().string());
  std::thread tick([&] { s.Tick(); });
  ASSERT_TRUE(clock.AwaitPending(1));
  // Over the second: 300 busy of 400.
  testsupport::WriteText(root / "proc" / "stat", "cpu  250 0 250 800 100 0 0 0 0 0\n");
  s.Tick();  // a firing while the sample runs does nothing
  clock.Advance(std::chrono::seconds(1));
  tick.join();
  EXPECT_EQ(s.Usage(), 7500);
}

// The process's stop waits for the cron hub's runs: a sample in progress
// ends as soon as the hub stops, keeping the last figure.
TEST(CpuTest, AStopOfTheHubEndsTheSampleInProgress) {
  testsupport::TempDir root("cpu");
  std::filesystem::create_directories(root / "proc");
  testsupport::WriteText(root / "proc" / "stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
  xsync::FakeClock clock;
  auto obs = logkit::NewObserver();
  Sampler s(clock, obs.logger, root.path().string());
  cron::Cron hub(clock);
  hub.Start();
  std::thread tick([&] {
    const auto stopping = hub.Stopping();
    s.Tick(stopping.get());
  });
  ASSERT_TRUE(clock.AwaitPending(1));
  (void)hub.Stop();
  tick.join();  // without the clock moving
  EXPECT_EQ(s.Usage(), 0);
  EXPECT_TRUE(obs.logs->FilterMessage("获取cpu 使用率失败").empty());
  // A hub started again gives a fresh signal: the next sample runs whole.
  hub.Start();
  std::thread again([&] {
    const auto stopping = hub.Stopping();
    s.Tick(stopping.get());
  });
  ASSERT_TRUE(clock.AwaitPending(1));
  testsupport::WriteText(root / "proc" / "stat", "cpu  250 0 250 800 100 0 0 0 0 0\n");
  clock.Advance(std::chrono::seconds(1));
  again.join();
  EXPECT_EQ(s.Usage(), 7500);
}

TEST(CpuTest, AFailedSampleStoresZeroAndLogs) {
  testsupport::TempDir root("cpu");
  xsync::FakeClock clock;
  auto obs = logkit::NewObserver();
  Sampler s(clock, obs.logger, root.path().string());
  s.Tick();
  EXPECT_EQ(s.Usage(), 0);
  EXPECT_EQ(obs.logs->FilterMessage("获取cpu 使用率失败").size(), 1u);
  EXPECT_TRUE(ReadTimes().ok());  // this host's own
}

}  // namespace
}  // namespace sysinfo::cpu
