/*
 * Exercises the traffic and pack counters in two ways: by calling the step methods directly for
 * exact arithmetic, and by serving the object on a cron hub driven by a fake clock. In the served
 * tests a helper thread runs the service while the test thread advances time and polls the shared
 * atomics. Service, hub and clock are declared before the helper, so they outlive its thread.
 */
#include "internal/stats/stats.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/local_zone.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace stats {
namespace {

using namespace std::chrono_literals;

// Serves `service` on its own task until the end of the scope.
class Serving {
 public:
  Serving(velmarch::Service& service, xsync::Clock& clock) {
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
    cancel_ = cancel;
    // Only a reference to the service is held, so it must outlive this object. The result is
    // written on the task and read only after the join, which orders the two accesses.
    task_ = std::thread([this, &service, ctx = ctx] { served_ = service.Serve(ctx); });
  }
  ~Serving() { Stop(); }
  xerrors::Error Stop() {
    // Makes a second call harmless: after the first join, later calls, including the destructor's,
    // skip to the stored result.
    if (task_.joinable()) {
      cancel_();
      task_.join();
    }
    return served_;
  }

 private:
  xsync::CancelFunc cancel_;
  std::thread task_;
  xerrors::Error served_;
};

TEST(FlowStatsTest, PerSecondStepKeepsTheGrowthOfEachTotal) {
  cron::Hub hub;
  FlowStats flow("", hub);
  flow.CountAccessRecord(10, 100, 20, 200);
  flow.CountAccessRecord(1, 1000, 2, 2000);
  flow.StepSecond();  // the first step sees everything since the start
  // Upload is what clients were sent, the second argument: 100 + 1000. Download is what they
  // requested: 10 + 1.
  EXPECT_EQ(flow.LastSecondServUploadBytes, 1100);
  EXPECT_EQ(flow.LastSecondServDownloadBytes, 11);
  EXPECT_EQ(flow.LastSecondOriginUploadBytes, 22);
  EXPECT_EQ(flow.LastSecondOriginDownloadBytes, 2200);
  flow.CountAccessRecord(5, 50, 6, 60);
  flow.StepSecond();
  // Growth, not the total: 1150 - 1100 = 50.
  EXPECT_EQ(flow.LastSecondServUploadBytes, 50);
  EXPECT_EQ(flow.LastSecondServDownloadBytes, 5);
  EXPECT_EQ(flow.LastSecondOriginUploadBytes, 6);
  EXPECT_EQ(flow.LastSecondOriginDownloadBytes, 60);
  EXPECT_EQ(flow.ServUploadBytes, 1150);
  EXPECT_EQ(flow.OldServUploadBytes, 1150);
  flow.StepSecond();
  EXPECT_EQ(flow.LastSecondServUploadBytes, 0);
  EXPECT_EQ(flow.Every10mClientResponseLength, 1150);
}

TEST(FlowStatsTest, MinuteStepTakesAndZeroesThePerMinuteCounters) {
  cron::Hub hub;
  FlowStats flow("", hub);
  EXPECT_EQ(flow.StepMinute(), "ats 日志统计 0 真实流量统计 0 ats 日志条数 0\n");
  flow.CountAccessRecord(1, 300, 0, 0);
  flow.CountAccessRecord(1, 400, 0, 0);
  // The real-flow bytes are counted too, not left at 0.
  flow.CountRealFlow(4096);
  // 300 + 400 = 700 from two access records; the real-flow record adds bytes but does not raise
  // the record count.
  EXPECT_EQ(flow.StepMinute(), "ats 日志统计 700 真实流量统计 4096 ats 日志条数 2\n");
  EXPECT_EQ(flow.PerMinuteResponseLengthForLogFlow, 0);
  EXPECT_EQ(flow.PerMinuteResponseLengthForRealFlow, 0);
  EXPECT_EQ(flow.PerMinuteRecvAtsLogCount, 0);
  EXPECT_EQ(flow.ServUploadBytes, 700);  // totals are never cleared
}

TEST(FlowStatsTest, ServesBothStepsOnTheCronHub) {
  testsupport::TempDir dir("stats");
  xsync::FakeClock clock;
  cron::Hub hub(clock);
  entity::ReportConfiguration report;
  report.pre1minute = (dir / "per1m.log").string();
  auto flow = NewFlowStats(report, hub);
  Serving serving(*flow, clock);
  flow->CountAccessRecord(1, 1234, 0, 0);
  flow->CountRealFlow(77);
  auto advance = [&] {
    clock.Advance(1s);
    hub.cron().AwaitIdle(10s);
  };
  // The step ran once the total is its old value (its last-second value
  // moves on at the next step, see the step's own test).
  ASSERT_TRUE(testsupport::WaitFor([&] {
    advance();
    return flow->OldServUploadBytes == 1234;
  }));
  ASSERT_TRUE(testsupport::WaitFor([&] {
    advance();
    return !testsupport::ReadText(dir / "per1m.log").empty();
  }));
  std::string text = testsupport::ReadText(dir / "per1m.log");
  const std::string line = "ats 日志统计 1234 真实流量统计 77 ats 日志条数 1\n";
  // The layout string is as long as a rendered time, so equal sizes mean exactly one line was
  // written. It also keeps the substr offset below from wrapping.
  ASSERT_EQ(text.size(), std::string("per1m2006/01/02 15:04:05 ").size() + line.size()) << text;
  EXPECT_EQ(text.substr(0, 5), "per1m");
  EXPECT_EQ(text.substr(text.size() - line.size()), line);
  EXPECT_TRUE(xsync::IsCanceled(serving.Stop()));
}

TEST(ReportCountStatsTest, MidnightClearsBothCounts) {
  xsync::FakeClock clock(xsync::WallTime(std::chrono::seconds(1700063990)));  // 23:59:50 local

  cron::Hub hub(clock);
  ReportCountStats counts(&hub);
  Serving serving(counts, clock);
  // Set while the fake clock stands ten seconds before midnight, so the clearing cannot run first.
  counts.ExpectSendCount = 5;
  counts.SendFailedCount = 2;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    clock.Advance(1s);
    hub.cron().AwaitIdle(10s);
    return counts.ExpectSendCount == 0;
  }));
  EXPECT_EQ(counts.SendFailedCount, 0);
}

}  // namespace
}  // namespace stats
