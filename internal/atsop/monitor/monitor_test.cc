/*
 * Runs the monitor on a fake clock with a switchable probe, and CheckIsRunning against small bash
 * scripts. Serve runs on a task of its own and callbacks append to a list under a mutex, so the
 * tests wait for the list to reach a length before they change the probe again.
 */
#include "internal/atsop/monitor/monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>

#include "pkg/xsync/context.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace monitor {
namespace {

class MonitorTest : public ::testing::Test {
 protected:
  // Callbacks are registered before Serve starts, so the first change finds all three; r1, r2 and
  // s get the ids 1, 2 and 3. The empty tool path goes unused because a probe is given.
  void Start() {
    monitor_ = New("", std::chrono::seconds(5), obs_.logger, [this] { return running_.load(); });
    for (const char* name : {"r1", "r2"}) {
      monitor_->OnRunning([this, name] { Record(name); });
    }
    monitor_->BecomeStopped([this] { Record("s"); });
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock_));
    cancel_ = cancel;
    served_ = std::async(std::launch::async, [this, ctx = ctx] { return monitor_->Serve(ctx); });
  }
  void TearDown() override {
    if (!cancel_) return;
    cancel_();
    // Real time does not move the fake clock, so it is advanced in small steps until Serve has
    // returned, in case a stop waits on that clock.
    while (served_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      clock_.Advance(std::chrono::milliseconds(100));
    }
  }
  void Record(const std::string& what) {
    std::lock_guard l(mu_);
    calls_.push_back(what);
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  // One period, once the check service waits again.
  void Period() {
    ASSERT_TRUE(clock_.AwaitPending(1));
    // Advancing before the loop has set its deadline would move the clock without making a tick
    // due.
    clock_.Advance(std::chrono::seconds(5));
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  xsync::FakeClock clock_;
  logkit::Observer obs_ = logkit::NewObserver();
  // Atomic because the test writes it while the check task reads it.
  std::atomic<bool> running_{true};
  std::shared_ptr<AtsMonitor> monitor_;
  xsync::CancelFunc cancel_;
  std::future<xerrors::Error> served_;
};

TEST_F(MonitorTest, CallbacksRunOnceForEachChangeInRegistrationOrder) {
  Start();
  Period();
  ASSERT_TRUE(testsupport::WaitFor([&] { return Calls().size() == 2; }));
  Period();  // still running: nothing
  running_ = false;
  Period();
  ASSERT_TRUE(testsupport::WaitFor([&] { return Calls().size() == 3; }));
  running_ = true;
  monitor_->ManualSignal();  // an immediate check, no tick needed
  ASSERT_TRUE(testsupport::WaitFor([&] { return Calls().size() == 5; }));
  EXPECT_EQ(Calls(), (std::vector<std::string>{"r1", "r2", "s", "r1", "r2"}));
  EXPECT_EQ(obs_.logs->FilterMessage("ats状态发生变化为运行").size(), 2u);
  EXPECT_EQ(obs_.logs->FilterMessage("ats状态发生变化为停止").size(), 1u);
  auto costs = obs_.logs->FilterMessage("启动回调事件耗时");
  // The cost is logged after a callback returns, so the entry of the last r2 may still be missing
  // here; the first two are certain.
  ASSERT_GE(costs.size(), 2u);
  EXPECT_EQ(costs[0].entry.Find("id")->Text(), "1");
  EXPECT_EQ(costs[1].entry.Find("id")->Text(), "2");
}

TEST(CheckIsRunningTest, TheToolsOutputMustBeExactlyTheRunningMetric) {
  testsupport::TempDir dir("monitor");
  const std::string tool = (dir / "ctl.sh").string();
  struct Case {
    std::string script;
    bool running;
  };
  // The last case prints the right text but exits with 2, which shows that the exit status counts
  // too.
  for (const Case& c : {Case{"printf 'proxy.node.proxy_running 1\\n'", true},
                        Case{"echo '  proxy.node.proxy_running 1 '", true},
                        Case{"echo 'proxy.node.proxy_running 0'", false},
                        Case{"echo 'proxy.node.proxy_running 1'; exit 2", false}}) {
    SCOPED_TRACE(c.script);
    // The stream is a temporary, so the script is flushed and closed before it is run. Exit 9 on
    // any other arguments makes the true cases prove the command line as well.
    std::ofstream(tool) << "#!/bin/bash\n[ \"$*\" = 'metric get proxy.node.proxy_running' ] || exit 9\n" << c.script << "\n";
    ::chmod(tool.c_str(), 0755);
    EXPECT_EQ(CheckIsRunning(tool), c.running);
  }
  EXPECT_FALSE(CheckIsRunning((dir / "missing").string()));
}

}  // namespace
}  // namespace monitor
