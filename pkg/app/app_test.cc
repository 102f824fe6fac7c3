#include "pkg/app/app.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "pkg/xsync/clock.h"

namespace app {
namespace {

// The handled signals are blocked before any thread of the test program
// exists, as main() of the agent does, so a signal sent to the process is
// only ever taken by the runner's watcher.
const bool kBlocked = (BlockSignals(), true);

constexpr auto kWait = std::chrono::seconds(10);

// Latch that a test can wait on with a time-out.
class Flag {
 public:
  void Set() {
    std::lock_guard l(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool Await(int n = 1) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard l(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Runs until its context ends; records start and stop.
class Worker final : public velmarch::Service {
 public:
  xerrors::Error Serve(const xsync::Context& ctx) override {
    started.Set();
    xsync::Select(ctx.clock(), {&ctx.Done()});
    stopped.Set();
    return ctx.Err();
  }
  Flag started;
  Flag stopped;
};

std::future<xerrors::Error> RunAsync(App& a) {
  return std::async(std::launch::async, [&a] { return a.Run(); });
}

bool Finished(std::future<xerrors::Error>& f) { return f.wait_for(kWait) == std::future_status::ready; }

// After the runner has ended, a stop signal ends the process by its default
// action; the other handled signals stay blocked. (SIGQUIT is left out: its
// default action writes a core file.)
TEST(AppTest, UnblockedStopSignalsEndTheProcess) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          ::kill(::getpid(), SIGHUP);
          UnblockStopSignals();
          sigset_t pending;
          sigpending(&pending);
          if (sigismember(&pending, SIGHUP) != 1) std::_Exit(2);
          ::kill(::getpid(), sig);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(sig), "");
  }
}

TEST(AppTest, StopSignalsShutDownAndRunReturnsNoError) {
  ASSERT_TRUE(kBlocked);
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    App a;
    auto w = std::make_shared<Worker>();
    Flag hook;
    a.Add(w);
    a.RegisterShutdownHook([&] { hook.Set(); });
    auto run = RunAsync(a);
    ASSERT_TRUE(w->started.Await());
    EXPECT_EQ(hook.count(), 0);  // a shutdown hook never runs at start
    ASSERT_EQ(kill(getpid(), sig), 0);
    ASSERT_TRUE(Finished(run));
    EXPECT_FALSE(run.get());
    EXPECT_EQ(w->stopped.count(), 1);
    EXPECT_EQ(hook.count(), 1);
  }
}

TEST(AppTest, SecondStopSignalDuringTheStopIsHarmless) {
  App a;
  Flag hook_entered;
  Flag release;
  // A hook that holds the stop open until the second signal was sent.
  a.RegisterShutdownHook([&] {
    hook_entered.Set();
    release.Await();
  });
  auto run = RunAsync(a);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(hook_entered.Await());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  release.Set();
  ASSERT_TRUE(Finished(run));
  EXPECT_FALSE(run.get());
  EXPECT_EQ(hook_entered.count(), 1);
  EXPECT_EQ(a.StopSignal(), SIGTERM);
  // The second one was not swallowed by the stopped runner: it waits for the
  // next taker.
  StopSignals after;
  ASSERT_EQ(xsync::Select(xsync::SystemClock(), {&after.Received()}, std::chrono::steady_clock::now() + kWait), 0);
  EXPECT_EQ(after.Take(), SIGTERM);
}

// A runner shut down otherwise than by a stop signal (a graceful upgrade asks
// for it) gives the signals up at once, while its hooks still run: a stop
// signal sent during that long stop reaches the process's next taker.
TEST(AppTest, AStopSignalDuringALongShutdownReachesTheNextTaker) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    App a;
    Flag hook_entered;
    Flag release;
    a.RegisterSingle(SIGHUP, [](int, const ShutdownFunc& shutdown) {
      shutdown();
      return xerrors::Error();
    });
    a.RegisterShutdownHook([&] {
      hook_entered.Set();
      release.Await();
    });
    auto run = RunAsync(a);
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    ASSERT_TRUE(hook_entered.Await());
    ASSERT_EQ(xsync::Select(xsync::SystemClock(), {&a.SignalsReleased()}, std::chrono::steady_clock::now() + kWait), 0);
    EXPECT_EQ(a.StopSignal(), 0);
    ASSERT_EQ(kill(getpid(), sig), 0);
    {
      StopSignals taker;
      ASSERT_EQ(xsync::Select(xsync::SystemClock(), {&taker.Received()}, std::chrono::steady_clock::now() + kWait), 0);
      EXPECT_EQ(taker.Take(), sig);
    }
    release.Set();
    ASSERT_TRUE(Finished(run));
    EXPECT_FALSE(run.get());
  }
}

// A taker that ends with a signal nobody asked for sends it again: the next
// taker gets it.
TEST(AppTest, AStopSignalNotTakenIsPassedOn) {
  {
    StopSignals first;
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    ASSERT_EQ(xsync::Select(xsync::SystemClock(), {&first.Received()}, std::chrono::steady_clock::now() + kWait), 0);
  }
  StopSignals second;
  ASSERT_EQ(xsync::Select(xsync::SystemClock(), {&second.Received()}, std::chrono::steady_clock::now() + kWait), 0);
  EXPECT_EQ(second.Take(), SIGTERM);
  // Ending a taker that got nothing sends nothing.
  { StopSignals idle; }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGTERM), 0);
}

TEST(AppTest, HandlerForAStopSignalReplacesTheDefaultStop) {
  App a;
  Flag called;
  ShutdownFunc saved;
  std::mutex mu;
  a.RegisterSingle(SIGTERM, [&](int sig, const ShutdownFunc& shutdown) {
    EXPECT_EQ(sig, SIGTERM);
    {
      std::lock_guard l(mu);
      saved = shutdown;
    }
    called.Set();
    return xerrors::Error();
  });
  auto w = std::make_shared<Worker>();
  a.Add(w);
  auto run = RunAsync(a);
  ASSERT_TRUE(w->started.Await());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(called.Await());
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(w->stopped.count(), 0);
  // The handler was given the shutdown; calling it stops the runner.
  {
    std::lock_guard l(mu);
    saved();
  }
  ASSERT_TRUE(Finished(run));
  EXPECT_FALSE(run.get());
}

TEST(AppTest, HandlersRunInOrderAndAFailingHandlerRestartsTheWatcher) {
  App a;
  std::vector<int> order;
  std::mutex mu;
  Flag done;
  Flag first;
  std::atomic<int> calls{0};
  a.RegisterSingle(SIGUSR1, [&](int, const ShutdownFunc&) {
    {
      std::lock_guard l(mu);
      order.push_back(1);
    }
    first.Set();
    // The first delivery fails the watcher; the supervisor restarts it.
    if (calls++ == 0) return xerrors::Error::Plain("handler failed");
    return xerrors::Error();
  });
  a.RegisterSingle(SIGUSR1, [&](int, const ShutdownFunc&) {
    {
      std::lock_guard l(mu);
      order.push_back(2);
    }
    done.Set();
    return xerrors::Error();
  });
  auto run = RunAsync(a);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  // A signal that arrives while the watcher restarts waits for it.
  ASSERT_TRUE(first.Await());
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(done.Await());
  {
    std::lock_guard l(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 1, 2}));
  }
  a.Shutdown();
  ASSERT_TRUE(Finished(run));
  EXPECT_FALSE(run.get());
}

TEST(AppTest, RegisteringAHandlerWhileRunningIsAProgrammingError) {
  App a;
  auto w = std::make_shared<Worker>();
  a.Add(w);
  auto run = RunAsync(a);
  ASSERT_TRUE(w->started.Await());
  try {
    a.RegisterSingle(SIGUSR2, [](int, const ShutdownFunc&) { return xerrors::Error(); });
    ADD_FAILURE() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "app is running");
  }
  // A second Run returns at once without error.
  EXPECT_FALSE(a.Run());
  a.Shutdown();
  a.Shutdown();  // again: nothing
  ASSERT_TRUE(Finished(run));
  EXPECT_FALSE(run.get());
}

TEST(AppTest, BeforeStartHooksRunOnceInOrderBeforeServices) {
  App a;
  std::vector<std::string> seen;
  std::mutex mu;
  auto w = std::make_shared<Worker>();
  a.AddBeforeStartHook({[&] {
                          std::lock_guard l(mu);
                          EXPECT_EQ(w->started.count(), 0);
                          seen.push_back("a");
                        },
                        [&] {
                          std::lock_guard l(mu);
                          seen.push_back("b");
                        }});
  a.Add(w);
  a.Shutdown();  // before Run: nothing
  auto run = RunAsync(a);
  ASSERT_TRUE(w->started.Await());
  a.AddBeforeStartHook({[&] {
    std::lock_guard l(mu);
    seen.push_back("late");
  }});
  a.Shutdown();
  ASSERT_TRUE(Finished(run));
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace app
