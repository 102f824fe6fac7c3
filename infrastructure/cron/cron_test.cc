/*
 * Drives the scheduler and the hub on a fake clock, so a test decides when each second passes and
 * no test waits for real seconds. Jobs still run on their own threads, which gives the tests a
 * common rhythm: step the clock, then wait until a job, consumer or timer has reached a known
 * point, and only then step again or check. Without that middle wait the clock could move on
 * before a job has read it or a consumer is ready for its tick. Expected times are local clock
 * strings, so they depend on the zone the test run uses.
 */
#include "infrastructure/cron/cron.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "common/logkit/logkit.h"
#include "pkg/xsync/chan.h"
#include "tests/support/local_zone.h"
#include "tests/support/wait.h"

namespace cron {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Wednesday 2023-11-15 06:13:20.250 local.
const xsync::WallTime kBase = xsync::WallTime(std::chrono::seconds(1700000000)) + 250ms;
// Real-time limit for waiting on other threads. It bounds a stuck test and plays no part in the
// schedule times, which come from the fake clock.
constexpr auto kWait = 10s;

// Formats a local time of day and adds milliseconds only when there are some. A job that ran
// exactly on its second therefore compares equal to a plain "06:13:22", and one that ran off the
// second does not.
std::string Local(xsync::WallTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  std::string out = buf;
  if (ms) out += "." + std::to_string(ms);
  return out;
}

// Records the wall times at which something happened, for the test to await.
class Times {
 public:
  explicit Times(xsync::Clock& clock) : clock_(clock) {}
  void Mark() { ch_.TrySend(Local(clock_.WallNow())); }
  // Waits against the real steady clock, because the fake one stands still while the test waits.
  // On expiry it returns "timeout", so the comparison fails with a readable value instead of
  // hanging.
  std::string Next() {
    auto v = ch_.Recv(xsync::Context::Background(), std::chrono::steady_clock::now() + kWait);
    return v ? *v : "timeout";
  }
  size_t Size() const { return ch_.Size(); }

 private:
  xsync::Clock& clock_;
  xsync::Chan<std::string> ch_{1000};
};

// From 06:13:20.250 the first even second still ahead is :22, so :20 must not fire again. Each
// AdvanceToNext jumps straight to the next timer.
TEST(CronTest, RunsJobsAtTheirTimes) {
  xsync::FakeClock clock(kBase);
  Times times(clock);
  Cron c(clock);
  ASSERT_TRUE(c.AddFunc("*/2 * * * * ?", [&] { times.Mark(); }).ok());
  c.Start();
  for (std::string want : {"06:13:22", "06:13:24", "06:13:26"}) {
    ASSERT_TRUE(clock.AdvanceToNext());
    EXPECT_EQ(times.Next(), want);  // the job reads the clock before it moves on
  }
}

TEST(CronTest, NothingRunsBeforeStartOrAfterRemove) {
  xsync::FakeClock clock(kBase);
  Cron c(clock);
  std::atomic<int> runs{0};
  auto id = c.AddFunc("* * * * * ?", [&] { ++runs; });
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(clock.Pending(), 0u);  // not started: no timer
  c.Start();
  EXPECT_EQ(Local(c.NextOf(*id)), "06:13:21");
  // 20.250 plus 750 ms lands exactly on 06:13:21, the first activation. AwaitIdle then makes the
  // count final before it is read.
  clock.Advance(750ms);
  ASSERT_TRUE(c.AwaitIdle(kWait));
  EXPECT_EQ(runs.load(), 1);
  c.Remove(*id);
  EXPECT_FALSE(c.Has(*id));
  EXPECT_EQ(clock.Pending(), 0u);
  // Five more seconds would have given five more runs if the entry were still scheduled.
  clock.Advance(5s);
  ASSERT_TRUE(c.AwaitIdle(kWait));
  EXPECT_EQ(runs.load(), 1);
}

TEST(CronTest, AThrowingJobIsLoggedAndTheHubGoesOn) {
  auto obs = logkit::NewObserver();
  auto restore = logkit::ReplaceGlobals(obs.logger);
  xsync::FakeClock clock(kBase);
  Times times(clock);
  Cron c(clock);
  std::atomic<int> runs{0};
  ASSERT_TRUE(c.AddFunc("* * * * * ?", [&] {
                 // Only the run at :21 throws. The one at :22 reaches Mark, which shows that the
                 // entry survived the failure of its earlier run.
                 if (++runs == 1) throw std::runtime_error("boom");
                 times.Mark();
               }).ok());
  c.Start();
  clock.Advance(750ms);
  ASSERT_TRUE(c.AwaitIdle(kWait));
  clock.Advance(1s);
  EXPECT_EQ(times.Next(), "06:13:22");
  ASSERT_TRUE(c.AwaitIdle(kWait));
  auto logged = obs.logs->FilterMessage("cron job panic");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].entry.level, logkit::Level::kError);
  EXPECT_EQ(logged[0].entry.Find("error")->Text(), "boom");
  EXPECT_EQ(logged[0].entry.Find("expression")->Text(), "* * * * * ?");
  restore();
}

// One run is held open on `release` while the scheduler stops, so the stop event can be checked
// both before and after that run returns.
TEST(CronTest, StopWaitsForRunsInProgress) {
  xsync::FakeClock clock(kBase);
  Cron c(clock);
  xsync::Event release;
  std::atomic<int> started{0};
  ASSERT_TRUE(c.AddFunc("@every 1s", [&] {
                 ++started;
                 release.Wait();
               }).ok());
  c.Start();
  clock.Advance(750ms);
  // The run must have begun before Stop, otherwise there would be nothing in progress for the
  // event to wait on.
  ASSERT_TRUE(testsupport::WaitFor([&] { return started.load() == 1; }));
  auto stopped = c.Stop();
  EXPECT_FALSE(stopped->IsSet());
  EXPECT_EQ(clock.Pending(), 0u);  // no more scheduling
  auto [ctx, cancel] = xsync::WithTimeout(xsync::Context::Background(clock), 1s);
  // The run still goes on: waiting with a context that ends gives its error.
  std::thread t([&, ctx = ctx] {
    EXPECT_TRUE(xsync::IsDeadlineExceeded(c.StopAndWait(ctx)));
  });
  // Stop left no timers, so the one pending here belongs to the context's deadline. Advancing one
  // second reaches it while the job is still blocked, which forces the deadline error.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(1s);
  t.join();
  cancel();
  // The job blocks until this is set, so waiting on `stopped` first would never return.
  release.Set();
  stopped->Wait();
  EXPECT_EQ(started.load(), 1);
  EXPECT_FALSE(c.StopAndWait(xsync::Context::Background(clock)));
}

TEST(CronTest, RunsOfOneJobOverlap) {
  xsync::FakeClock clock(kBase);
  Cron c(clock);
  xsync::Event release;
  std::atomic<int> active{0};
  ASSERT_TRUE(c.AddFunc("* * * * * ?", [&] {
                 ++active;
                 release.Wait();
                 --active;
               }).ok());
  c.Start();
  // Two separate steps give two activations, :21 and :22. The first run is still blocked on
  // `release` when the second starts, so `active` reaches 2.
  clock.Advance(750ms);
  clock.Advance(1s);
  EXPECT_TRUE(testsupport::WaitFor([&] { return active.load() == 2; }));
  release.Set();
  // The job refers to `release` and `active`, which are destroyed before `c`, so its runs must be
  // over before the test returns.
  ASSERT_TRUE(c.AwaitIdle(kWait));
}

TEST(HubTest, PerSecondFunctionsRunInParallelAndOverlap) {
  xsync::FakeClock clock(kBase);
  Hub hub(clock);
  std::atomic<int> fast{0};
  std::atomic<int> slow_active{0};
  std::atomic<int> slow_max{0};
  hub.RegisterForSecond([&] { ++fast; });
  hub.RegisterForSecond([&] {
    int now = ++slow_active;
    int prev = slow_max.load();
    // Raises the recorded maximum without a lock. A failed exchange reloads `prev`, and the loop
    // ends once the stored value is at least `now`.
    while (now > prev && !slow_max.compare_exchange_weak(prev, now)) {
    }
    clock.SleepFor(2s);  // takes two seconds
    --slow_active;
  });
  clock.Advance(750ms);  // 06:13:21
  ASSERT_TRUE(testsupport::WaitFor([&] { return fast.load() == 1; }));
  // The slow run must be asleep before the clock moves, or its two seconds would be counted from a
  // later time.
  ASSERT_TRUE(clock.AwaitPending(2));  // the hub's timer and one sleeping run
  clock.Advance(1s);  // 06:13:22: the fast one runs although the slow one is busy
  ASSERT_TRUE(testsupport::WaitFor([&] { return fast.load() == 2; }));
  ASSERT_TRUE(clock.AwaitPending(3));
  EXPECT_EQ(slow_active.load(), 2);
  // Let the sleeping runs finish without starting new ones.
  auto stopped = hub.cron().Stop();
  // The slow runs began at :21 and :22 and sleep until :23 and :24, so moving from :22 to :25
  // wakes both. Stopping first keeps those three seconds from starting further runs.
  clock.Advance(3s);
  stopped->Wait();
  EXPECT_EQ(slow_max.load(), 2);
  EXPECT_EQ(fast.load(), 2);
}

TEST(HubTest, RegisteredFunctionsStartAtTheNextSecond) {
  xsync::FakeClock clock(kBase);
  Hub hub(clock);
  std::atomic<int> runs{0};
  // Lets 06:13:21 pass with an empty function list, so the later run can only come from :22.
  clock.Advance(750ms);
  ASSERT_TRUE(hub.cron().AwaitIdle(kWait));
  hub.RegisterForSecond([&] { ++runs; });
  EXPECT_EQ(runs.load(), 0);
  clock.Advance(1s);
  ASSERT_TRUE(testsupport::WaitFor([&] { return runs.load() == 1; }));
  ASSERT_TRUE(hub.cron().AwaitIdle(kWait));
}

TEST(HubTest, BusyNotifyConsumerMissesTicksWithoutABurst) {
  xsync::FakeClock clock(kBase);
  Hub hub(clock);
  auto ticks = hub.Notify("@every 1s");
  Times got(clock);
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
  // The consumer takes the tick at :21, then sleeps on the fake clock until 06:13:23.500. Later
  // ticks go straight back to Wait.
  std::thread consumer([&, ctx = ctx] {
    bool first = true;
    while (ticks->Wait(ctx)) {
      got.Mark();
      if (first) clock.SleepFor(2500ms);  // busy for 2.5 s
      first = false;
    }
  });
  // A tick that finds nobody waiting is dropped, so the clock must not reach :21 before the
  // consumer is in Wait.
  ASSERT_TRUE(ticks->AwaitWaiting(1, kWait));
  clock.Advance(750ms);  // 06:13:21: taken
  EXPECT_EQ(got.Next(), "06:13:21");
  ASSERT_TRUE(clock.AwaitPending(2));  // the hub's timer and the busy consumer
  for (int i = 0; i < 2; ++i) {      // 06:13:22 and :23 find nobody waiting
    clock.Advance(1s);
    // Each firing has to finish offering its tick while the consumer is still asleep, otherwise a
    // late offer could find it waiting again.
    ASSERT_TRUE(hub.cron().AwaitIdle(kWait));
  }
  clock.Advance(500ms);  // the consumer waits again
  ASSERT_TRUE(ticks->AwaitWaiting(1, kWait));
  // Back in Wait with nothing recorded: the ticks of :22 and :23 were not saved up for it.
  EXPECT_EQ(got.Size(), 0u);
  clock.Advance(500ms);  // 06:13:24
  EXPECT_EQ(got.Next(), "06:13:24");
  ASSERT_TRUE(ticks->AwaitWaiting(1, kWait));
  EXPECT_EQ(got.Size(), 0u);
  cancel();
  consumer.join();
}

TEST(HubTest, ClosedNotifyIsRemovedAtItsNextFiring) {
  xsync::FakeClock clock(kBase);
  Hub hub(clock);
  auto ticks = hub.Notify("@every 1s");
  EXPECT_EQ(hub.cron().Len(), 2u);  // the per-second list and this one
  ticks->Close();
  // Returns at once although the context never ends, because the source is closed.
  EXPECT_FALSE(ticks->Wait(xsync::Context::Background(clock)));
  EXPECT_EQ(hub.cron().Len(), 2u);
  // Closing leaves the entry in place. The firing at :21 finds the source closed and removes it,
  // leaving the per-second entry.
  clock.Advance(750ms);
  ASSERT_TRUE(hub.cron().AwaitIdle(kWait));
  EXPECT_EQ(hub.cron().Len(), 1u);
}

TEST(HubTest, MidnightTickReachesAWaitingConsumer) {
  // Wednesday 2023-11-15 23:59:58 local.
  xsync::FakeClock clock(xsync::WallTime(std::chrono::seconds(1700063998)));
  Hub hub(clock);
  auto ticks = hub.Notify("0 0 0 * * ?");
  Times got(clock);
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
  std::thread consumer([&, ctx = ctx] {
    while (ticks->Wait(ctx)) got.Mark();
  });
  ASSERT_TRUE(ticks->AwaitWaiting(1, kWait));
  // 23:59:59 must stay silent; the next step crosses into the new day, where the hour, minute and
  // second fields are all zero.
  clock.Advance(1s);
  ASSERT_TRUE(hub.cron().AwaitIdle(kWait));
  EXPECT_EQ(got.Size(), 0u);
  clock.Advance(1s);
  EXPECT_EQ(got.Next(), "00:00:00");
  cancel();
  consumer.join();
  ticks->Close();
}

TEST(HubTest, SelectOverTwoSources) {
  xsync::FakeClock clock(kBase);
  Hub hub(clock);
  auto odd = hub.Notify("1/2 * * * * ?");
  auto even = hub.Notify("*/2 * * * * ?");
  xsync::Chan<std::string> got(100);
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
  std::thread consumer([&, ctx = ctx] {
    for (;;) {
      // The result is an index into the list, so 2 means the context ended. For the other two it
      // is not relied on: both sources are asked with Take, which yields only a tick that was
      // handed over.
      int r = xsync::Select(clock, {odd.get(), even.get(), &ctx.Done()});
      if (r == 2) return;
      if (odd->Take()) got.TrySend("odd");
      if (even->Take()) got.TrySend("even");
    }
  });
  auto next = [&] {
    auto v = got.Recv(xsync::Context::Background(), std::chrono::steady_clock::now() + kWait);
    return v ? *v : "timeout";
  };
  ASSERT_TRUE(odd->AwaitWaiting(1, kWait));
  ASSERT_TRUE(even->AwaitWaiting(1, kWait));
  // A tick reaches only a consumer that is waiting on it, and the consumer
  // registers with the two sources one after the other: the clock moves on
  // only once it waits on both again.
  auto waiting_on_both = [&] {
    return hub.cron().AwaitIdle(kWait) && odd->AwaitWaiting(1, kWait) && even->AwaitWaiting(1, kWait);
  };
  clock.Advance(750ms);  // 06:13:21
  EXPECT_EQ(next(), "odd");
  ASSERT_TRUE(waiting_on_both());
  clock.Advance(1s);  // 06:13:22
  EXPECT_EQ(next(), "even");
  ASSERT_TRUE(waiting_on_both());
  clock.Advance(1s);  // 06:13:23
  EXPECT_EQ(next(), "odd");
  cancel();
  consumer.join();
}

TEST(HubDeathTest, BadNotifyExpressionStopsTheProcess) {
  // The hub may already have threads running, and the "threadsafe" style runs the death test in a
  // freshly executed process instead of carrying on in a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        xsync::FakeClock clock(kBase);
        Hub hub(clock);
        hub.Notify("* * * * *");
      },
      "expected exactly 6 fields, found 5");
}

TEST(GlobalTest, OneHubForTheProcess) {
  EXPECT_EQ(&GlobalCron(), &GlobalHub().cron());
  // At least one, not exactly one: the hub is shared by the whole process, so other code may have
  // added entries beside the per-second one.
  EXPECT_GE(GlobalCron().Len(), 1u);
  // "nonsense" counts as a single field and fails to parse. TryNotify hands that error back, where
  // Notify would end the process.
  auto bad = GlobalHub().TryNotify("nonsense");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace cron
