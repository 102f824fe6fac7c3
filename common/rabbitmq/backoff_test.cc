#include "common/rabbitmq/backoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <thread>
#include <vector>

#include "pkg/xsync/waitable.h"

namespace rabbitmq {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

ForeverBackoff::RandomFunc Fixed(double r) {
  return [r] { return r; };
}

// Counts events of another thread; tests wait for a count instead of sleeping.
class Counter {
 public:
  void Inc() {
    std::lock_guard l(mu_);
    ++n_;
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard l(mu_);
    return n_;
  }
  bool AwaitAtLeast(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(ForeverBackoffTest, NominalScheduleGrowsByHalfAndStopsAtTenSeconds) {
  xsync::FakeClock clock;
  ForeverBackoff b(clock, Fixed(0.5));  // the middle of the jitter range: the nominal value
  const std::vector<int64_t> want_ms = {100,  150,  225,  337,  506,  759,  1139,
                                        1708, 2562, 3844, 5766, 8649, 10000, 10000};
  for (size_t i = 0; i < want_ms.size(); ++i) {
    auto got = std::chrono::duration_cast<milliseconds>(b.NextInterval()).count();
    EXPECT_EQ(got, want_ms[i]) << "interval " << i;
  }
}

TEST(ForeverBackoffTest, JitterStaysWithinHalfOfTheNominalValue) {
  xsync::FakeClock clock;
  ForeverBackoff low(clock, Fixed(0.0));
  ForeverBackoff high(clock, Fixed(0.999999));
  for (int i = 0; i < 20; ++i) {
    nanoseconds nominal = low.CurrentInterval();
    nanoseconds lo = low.NextInterval();
    nanoseconds hi = high.NextInterval();
    EXPECT_EQ(lo, nominal / 2) << i;
    EXPECT_LE(hi, nominal * 3 / 2) << i;
    EXPECT_GT(hi, nominal * 149 / 100) << i;
  }
  // Once at the cap, a draw lies between 5 s and 15 s.
  EXPECT_EQ(low.NextInterval(), std::chrono::seconds(5));
}

TEST(ForeverBackoffTest, FirstTickAtOnceLaterOnesAfterTheDrawnInterval) {
  xsync::FakeClock clock;
  ForeverBackoff b(clock, Fixed(0.5));
  ASSERT_TRUE(b.Wait());  // at once, no time passes
  Counter ticks;
  std::thread t([&] {
    for (int i = 0; i < 2; ++i) {
      if (b.Wait()) ticks.Inc();
    }
  });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(milliseconds(99));
  EXPECT_EQ(ticks.Get(), 0);
  clock.Advance(milliseconds(1));
  ASSERT_TRUE(ticks.AwaitAtLeast(1));
  // The second interval (150 ms) counts from the moment the tick was taken.
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(milliseconds(149));
  EXPECT_EQ(ticks.Get(), 1);
  clock.Advance(milliseconds(1));
  t.join();
  EXPECT_EQ(ticks.Get(), 2);
}

TEST(ForeverBackoffTest, ResetStartsOverAtOnce) {
  xsync::FakeClock clock;
  ForeverBackoff b(clock, Fixed(0.5));
  ASSERT_TRUE(b.Wait());
  for (int i = 0; i < 5; ++i) b.NextInterval();
  b.Reset();
  EXPECT_EQ(b.CurrentInterval(), milliseconds(100));
  EXPECT_TRUE(b.Wait());  // no pending wait: it returned at once
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(ForeverBackoffTest, WaitEndsWhenCancelled) {
  xsync::FakeClock clock;
  ForeverBackoff b(clock, Fixed(0.5));
  ASSERT_TRUE(b.Wait());
  xsync::Event stop;
  std::atomic<bool> result{true};
  std::thread t([&] { result = b.Wait({&stop}); });
  ASSERT_TRUE(clock.AwaitPending(1));
  stop.Set();
  t.join();
  EXPECT_FALSE(result.load());
  // A cancelled first tick is not taken either.
  ForeverBackoff fresh(clock, Fixed(0.5));
  EXPECT_FALSE(fresh.Wait({&stop}));
}

}  // namespace
}  // namespace rabbitmq
