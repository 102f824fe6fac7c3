/*
 * Exercises contexts, the fake clock and channels. Time-outs run on a FakeClock that the tests
 * move with Advance, so they need not sleep for the durations they name. Where a second thread
 * waits for a deadline, AwaitPending comes first: the thread works out its deadline from Now(), so
 * advancing too early would push the deadline back and leave join waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/xsync/chan.h"
#include "pkg/xsync/clock.h"
#include "pkg/xsync/context.h"

namespace xsync {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParent) {
  auto root = Context::Background();
  auto [parent, cancel_parent] = WithCancel(root);
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_FALSE(parent.IsDone());
  auto [child2, cancel_child2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child2.IsDone());
  EXPECT_TRUE(IsCanceled(child2.Err()));
  // A child of an ended context starts ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.IsDone());
}

TEST(ContextTest, CancelCauseIsTheError) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  cancel(xerrors::Error::Plain("boom"));
  EXPECT_EQ(ctx.Err().message(), "boom");
}

TEST(ContextTest, TimeoutFiresOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 5s);
  // 4 s is short of the 5 s limit; the next second makes exactly 5, and the context must end at
  // the limit, not after it.
  clock.Advance(4s);
  EXPECT_FALSE(ctx.IsDone());
  clock.Advance(1s);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(IsDeadlineExceeded(ctx.Err()));
}

TEST(ContextTest, ValuesAreFoundThroughDescendants) {
  auto base = WithValue(Context::Background(), std::make_shared<int>(7));
  auto [child, cancel] = WithCancel(base);
  ASSERT_NE(child.Value<int>(), nullptr);
  EXPECT_EQ(*child.Value<int>(), 7);
  EXPECT_EQ(child.Value<std::string>(), nullptr);
  // Cancellation of a value node is its parent's.
  auto [c2, cancel2] = WithCancel(Context::Background());
  auto v = WithValue(c2, std::make_shared<int>(1));
  cancel2();
  EXPECT_TRUE(v.IsDone());
}

TEST(ContextTest, SleepEndsEarlyOnCancel) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::atomic<int> result{-1};
  // The copied handle refers to the same state, so cancel() on the main thread ends this sleep. A
  // result of -1 means the thread has not stored an answer yet.
  std::thread t([&, ctx = ctx] { result = ctx.Sleep(10s) ? 1 : 0; });
  ASSERT_TRUE(clock.AwaitPending(1));
  cancel();
  t.join();
  EXPECT_EQ(result, 0);
}

TEST(FakeClockTest, TimersFireInOrderAndCanBeStopped) {
  FakeClock clock;
  std::vector<int> fired;
  clock.AfterFunc(3s, [&] { fired.push_back(3); });
  clock.AfterFunc(1s, [&] { fired.push_back(1); });
  auto t = clock.AfterFunc(2s, [&] { fired.push_back(2); });
  // The first Stop cancels the pending timer and says so; the second has nothing left to stop. The
  // 2 s callback therefore adds nothing to fired, and the other two run by due time, not by order
  // of creation.
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  clock.Advance(10s);
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST(FakeClockTest, TimedWaitWakesOnlyAtDeadline) {
  FakeClock clock;
  Event never;
  // Select cannot return -2, so it stands for still waiting, while -1 is the time-out answer.
  std::atomic<int> r{-2};
  std::thread t([&] { r = Select(clock, {&never}, clock.Now() + 2s); });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(1s);
  EXPECT_EQ(r, -2);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(r, -1);
}

// A wait whose deadline has passed is no longer pending, even before its
// task has run again: a test that advances the clock while the task is slow
// to wake must not take that wait for the task's next one.
TEST(FakeClockTest, AWaitPastItsDeadlineIsNoLongerPending) {
  FakeClock clock;
  Event never;
  std::thread t([&] { Select(clock, {&never}, clock.Now() + 2s); });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(1s);
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(1s);
  EXPECT_EQ(clock.Pending(), 0u);
  EXPECT_FALSE(clock.AwaitPending(1, std::chrono::milliseconds(50)));
  t.join();
}

TEST(ChanTest, FifoCloseAndDrain) {
  Chan<int> ch(2);
  auto ctx = Context::Background();
  EXPECT_TRUE(ch.Send(1, ctx));
  EXPECT_TRUE(ch.Send(2, ctx));
  EXPECT_FALSE(ch.TrySend(3)) << "full";
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Recv(ctx), 1);
  EXPECT_EQ(ch.Recv(ctx), 2);
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
}

TEST(ChanTest, BlockedSenderAndReceiverEndWithContext) {
  FakeClock clock;
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  // Fills the only slot, so the second Send cannot succeed. cancel() may run before or after the
  // thread gets there; sent must be 0 both ways.
  ASSERT_TRUE(ch.Send(1, ctx));
  std::atomic<int> sent{-1};
  std::thread t([&] { sent = ch.Send(2, ctx) ? 1 : 0; });
  cancel();
  t.join();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(ch.Recv(ctx), 1) << "a queued value still counts after cancel";
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
}

TEST(ChanTest, RecvDeadlineOnFakeClock) {
  FakeClock clock;
  Chan<int> ch(1);
  auto ctx = Context::Background(clock);
  // Starts as 0, so an empty optional at the end can only have come from Recv.
  std::optional<int> got = 0;
  std::thread t([&] { got = ch.Recv(ctx, clock.Now() + 1s); });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(ChanTest, ManyProducersOneConsumer) {
  Chan<int> ch(4);
  auto ctx = Context::Background();
  std::vector<std::thread> ps;
  for (int p = 0; p < 4; ++p)
    ps.emplace_back([&] {
      for (int i = 0; i < 500; ++i) ch.Send(1, ctx);
    });
  int sum = 0;
  // 4 producers of 500 ones make 2000 values through 4 slots, so producers block until this loop
  // drains them. Joining them before the loop would hang.
  for (int i = 0; i < 2000; ++i) sum += *ch.Recv(ctx);
  for (auto& p : ps) p.join();
  EXPECT_EQ(sum, 2000);
}

}  // namespace
}  // namespace xsync
