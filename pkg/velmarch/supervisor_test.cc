/*
 * Tests the supervisor's restart, back-off, removal, stop and nesting rules, and the helpers
 * around it, by running service tasks under a fake clock. The fixture builds a supervisor whose
 * hook feeds a recorder, serves it in the background and keeps the function that cancels it. A
 * test scripts how a service ends, waits until the expected start or event has shown up, and only
 * then moves the clock or compares. Waits on the recorder and on scripted services are bounded by
 * real time, while back-offs and stop limits pass only when a test advances the fake clock.
 */
#include "pkg/velmarch/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmarch {
namespace {

using namespace std::chrono_literals;

// Real time, and only a bound for failing tests: a wait returns as soon as its condition holds, so
// a generous limit does not slow a passing run.
constexpr auto kWait = std::chrono::seconds(10);

// Polls `pred` until it holds or kWait passes.
template <typename Pred>
bool WaitFor(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  // The predicate is tested before the deadline, so a condition that already holds succeeds
  // without a sleep.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A copy of what an event carried, because the hook sees the event only by reference. Fields that
// an event's type lacks keep their defaults, so an empty `err` is meaningful only together with
// `type`.
struct Recorded {
  EventType type;
  std::string text;
  std::string service;
  double failures = 0;
  bool restarting = false;
  std::string panic_msg;
  std::string stacktrace;
  xerrors::Error err;
};

// Collects events and lets a test wait for them.
class Recorder {
 public:
  EventHook Hook() {
    // The hook keeps a plain pointer to the recorder, which therefore has to outlive every
    // supervisor that may still call it.
    return [this](const Event& ev) {
      Recorded r{ev.Type(), ev.String()};
      if (auto* p = dynamic_cast<const EventServicePanic*>(&ev)) {
        r.service = p->serviceName;
        r.failures = p->currentFailures;
        r.restarting = p->restarting;
        r.panic_msg = p->panicMsg;
        r.stacktrace = p->stacktrace;
      } else if (auto* t = dynamic_cast<const EventServiceTerminate*>(&ev)) {
        r.service = t->serviceName;
        r.failures = t->currentFailures;
        r.restarting = t->restarting;
        r.err = t->err;
      } else if (auto* s = dynamic_cast<const EventStopTimeout*>(&ev)) {
        r.service = s->serviceName;
      }
      // The entry is built before the lock is taken; only the append is guarded. Hooks run on
      // supervisor tasks while the test thread reads the list, so all access to it goes through
      // mu_.
      std::lock_guard l(mu_);
      events_.push_back(std::move(r));
      cv_.notify_all();
    };
  }
  // Waits until `n` events have been recorded.
  bool AwaitCount(size_t n) {
    // `n` is a total since the recorder was made, not a number of new events. A test that has seen
    // 7 and expects one more waits for 8, and events that came earlier count at once.
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return events_.size() >= n; });
  }
  std::vector<Recorded> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  size_t CountOf(EventType t) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (auto& e : events_) n += e.type == t;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> events_;
};

// Counts its starts. The first `instant_failures` starts return an error at
// once; later ones wait for a scripted result, or for their context.
class Scripted final : public Service, public Stringer {
 public:
  explicit Scripted(std::string name, int instant_failures = 0)
      : name_(std::move(name)), instant_failures_(instant_failures) {}

  xerrors::Error Serve(const xsync::Context& ctx) override {
    int n;
    {
      // The start is counted and announced before anything can fail, so starts() includes the
      // starts that end at once. `n` is taken under the lock and counts from 1.
      std::lock_guard l(mu_);
      n = ++starts_;
      ++running_;
      cv_.notify_all();
    }
    // A destructor does the countdown so that running_ drops on each way out of Serve, including
    // the scripted exception.
    struct Leave {
      Scripted* s;
      ~Leave() {
        std::lock_guard l(s->mu_);
        --s->running_;
        s->cv_.notify_all();
      }
    } leave{this};
    if (n <= instant_failures_) return xerrors::Error::Plain("instant failure");
    // An empty result is taken to mean that the context ended. Returning the context's error makes
    // the supervisor forget the service instead of counting a failure.
    auto cmd = results_.Recv(ctx);
    if (!cmd) return ctx.Err();
    if (cmd->throws) throw std::runtime_error(cmd->text);
    return cmd->err;
  }
  std::string String() const override { return name_; }

  // The result goes into a queue, so a test may script it before Serve has reached its receive.
  // Each queued result ends one run of the service.
  void Return(xerrors::Error err) { results_.TrySend(Cmd{std::move(err), false, {}}); }
  void Throw(std::string text) { results_.TrySend(Cmd{{}, true, std::move(text)}); }

  bool AwaitStarts(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return starts_ >= n; });
  }
  // This also holds before the first start, when running_ is still 0, so a test has to wait for
  // the start first for the answer to mean anything.
  bool AwaitStopped() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return running_ == 0; });
  }
  int starts() {
    std::lock_guard l(mu_);
    return starts_;
  }

 private:
  struct Cmd {
    xerrors::Error err;
    bool throws = false;
    std::string text;
  };
  const std::string name_;
  const int instant_failures_;
  xsync::Chan<Cmd> results_{16};
  std::mutex mu_;
  std::condition_variable cv_;
  int starts_ = 0;
  int running_ = 0;
};

// A jitter that stretches nothing, so back-offs are exact.
class NoJitter final : public Jitter {
 public:
  xsync::Duration Apply(xsync::Duration d) override { return d; }
};

class SupervisorTest : public ::testing::Test {
 protected:
  std::shared_ptr<Supervisor> Make(const std::string& name, Spec spec = {}) {
    // Replaces any hook already in `spec`, whereas a jitter given by the caller is kept. A test
    // that needs its own hook calls Supervisor::New directly.
    spec.eventHook = rec_.Hook();
    if (!spec.backoffJitter) spec.backoffJitter = std::make_shared<NoJitter>();
    return Supervisor::New(name, std::move(spec));
  }
  // Serves `sup` on a task of its own under a cancellable root on the fake
  // clock; returns the cancel function and the result channel.
  std::shared_ptr<xsync::Chan<xerrors::Error>> Start(const std::shared_ptr<Supervisor>& sup) {
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock_));
    // Only the latest cancel function is kept. Starting a second supervisor in the same test would
    // leave the first one without a way to be stopped through StopAndWait.
    cancel_ = cancel;
    return sup->ServeBackground(ctx);
  }
  xerrors::Error StopAndWait(const std::shared_ptr<xsync::Chan<xerrors::Error>>& result) {
    cancel_();
    // The wait runs on a context apart from the fake clock and the cancelled root, with a real
    // deadline, so a supervisor that hangs fails the test instead of blocking it.
    auto r = result->Recv(xsync::Context::Background(), std::chrono::steady_clock::now() + kWait);
    EXPECT_TRUE(r.has_value());
    return r ? *r : xerrors::Error();
  }

  xsync::FakeClock clock_;
  Recorder rec_;
  xsync::CancelFunc cancel_;
};

TEST_F(SupervisorTest, FiveQuickFailuresRestartAtOnceTheSixthBacksOff) {
  auto sup = Make("main");
  auto svc = std::make_shared<Scripted>("flaky", 6);
  sup->Add(svc);
  auto result = Start(sup);

  // Six failures without time passing: five restarts at once, then back-off.
  ASSERT_TRUE(rec_.AwaitCount(7));  // 6 terminates + 1 backoff
  auto evs = rec_.Events();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(evs[i].type, EventType::kServiceTerminate);
    EXPECT_TRUE(evs[i].restarting);
    // The fake clock stands still, so nothing decays between failures and the count is the exact
    // sequence 1, 2, 3, 4, 5. With a threshold of 5, the fifth still restarts at once and the
    // sixth does not.
    EXPECT_DOUBLE_EQ(evs[i].failures, i + 1);
  }
  // The back-off comes before the failure that crossed the threshold.
  EXPECT_EQ(evs[5].type, EventType::kBackoff);
  EXPECT_EQ(evs[6].type, EventType::kServiceTerminate);
  EXPECT_FALSE(evs[6].restarting);
  EXPECT_DOUBLE_EQ(evs[6].failures, 6);
  EXPECT_EQ(svc->starts(), 6);

  // 15 s later (no jitter) the supervisor resumes and starts it again.
  ASSERT_TRUE(clock_.AwaitPending(1));
  // Stopping one nanosecond short and then adding it checks that the resume comes at 15 s and not
  // earlier.
  clock_.Advance(15s - 1ns);
  EXPECT_EQ(rec_.CountOf(EventType::kResume), 0u);
  clock_.Advance(1ns);
  ASSERT_TRUE(svc->AwaitStarts(7));
  ASSERT_TRUE(rec_.AwaitCount(8));
  EXPECT_EQ(rec_.Events()[7].type, EventType::kResume);

  // The count restarted from zero: the next failure is the first.
  svc->Return(xerrors::Error::Plain("again"));
  ASSERT_TRUE(rec_.AwaitCount(9));
  EXPECT_DOUBLE_EQ(rec_.Events()[8].failures, 1);
  EXPECT_TRUE(rec_.Events()[8].restarting);
  EXPECT_TRUE(xsync::IsCanceled(StopAndWait(result)));
}

// The failure count halves every 30 s. Each row: the period between
// failures and the failure (1-based) that first enters back-off (0: never,
// within 40 failures).
TEST_F(SupervisorTest, FailureCountDecaysWithHalfLife) {
  struct Case {
    xsync::Duration period;
    int first_backoff;
  };
  // Each failure gives f = f * 2^(-period/30) + 1. At 10 s the count climbs towards 1 / (1 -
  // 0.794) = 4.85 and never passes 5. At 9 s the limit is about 5.33, and 5 is first passed at
  // failure 14. At 5 s the limit is about 9.17, and 5 is passed at failure 7.
  for (const Case& c : {Case{10s, 0}, Case{9s, 14}, Case{5s, 7}}) {
    SCOPED_TRACE(c.period.count());
    Recorder rec;
    Spec spec;
    spec.eventHook = rec.Hook();
    spec.backoffJitter = std::make_shared<NoJitter>();
    auto sup = Supervisor::New("decay", spec);
    auto svc = std::make_shared<Scripted>("periodic");
    sup->Add(svc);
    xsync::FakeClock clock;
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
    auto result = sup->ServeBackground(ctx);
    int backoff_at = 0;
    size_t seen = 0;
    for (int i = 1; i <= 40 && backoff_at == 0; ++i) {
      ASSERT_TRUE(svc->AwaitStarts(i));
      // The clock moves only after the restart has been seen, so consecutive failures lie exactly
      // one period apart. The first failure has no predecessor and needs no advance.
      if (i > 1) clock.Advance(c.period);
      svc->Return(xerrors::Error::Plain("periodic failure"));
      // A terminate event, preceded by a back-off event when it paused.
      ASSERT_TRUE(rec.AwaitCount(seen + 1));
      // Each restarted failure adds one terminate event, so index `seen` is the first event of
      // this round. It is a back-off event exactly when this failure crossed the threshold, since
      // that one is sent before the terminate event.
      auto evs = rec.Events();
      if (evs[seen].type == EventType::kBackoff) {
        backoff_at = i;
        break;
      }
      ++seen;
    }
    EXPECT_EQ(backoff_at, c.first_backoff);
    if (c.first_backoff == 0) {
      EXPECT_NEAR(rec.Events().back().failures, 4.85, 0.01);
    }
    cancel();
    ASSERT_TRUE(result->Recv(xsync::Context::Background(), std::chrono::steady_clock::now() + kWait));
  }
}

TEST_F(SupervisorTest, SubMillisecondBackoffIsRaisedToTheMinimum) {
  Spec spec;
  spec.failureBackoff = 500us;
  auto sup = Make("ATS_MAIN", spec);
  auto svc = std::make_shared<Scripted>("crashes-at-once", 1000);
  sup->Add(svc);
  auto result = Start(sup);
  ASSERT_TRUE(rec_.AwaitCount(7));
  ASSERT_TRUE(clock_.AwaitPending(1));
  EXPECT_EQ(svc->starts(), 6);
  // The configured 0.5 ms (and its jitter) passes without a restart.
  clock_.Advance(1ms);
  EXPECT_EQ(rec_.CountOf(EventType::kResume), 0u);
  EXPECT_EQ(svc->starts(), 6);
  // Together with the 1 ms already passed this makes exactly the one-second minimum.
  clock_.Advance(kMinimumBackoff - 1ms);
  ASSERT_TRUE(svc->AwaitStarts(7));
  EXPECT_EQ(rec_.CountOf(EventType::kResume), 1u);
  StopAndWait(result);
}

TEST_F(SupervisorTest, ReturningNoErrorCountsAsAFailure) {
  auto sup = Make("main");
  auto svc = std::make_shared<Scripted>("returns");
  sup->Add(svc);
  auto result = Start(sup);
  ASSERT_TRUE(svc->AwaitStarts(1));
  svc->Return(xerrors::Error());
  // The restart and the event are awaited separately, so the test does not depend on which of them
  // comes first.
  ASSERT_TRUE(svc->AwaitStarts(2));
  ASSERT_TRUE(rec_.AwaitCount(1));
  auto ev = rec_.Events()[0];
  EXPECT_EQ(ev.type, EventType::kServiceTerminate);
  EXPECT_TRUE(ev.restarting);
  EXPECT_FALSE(ev.err);
  EXPECT_EQ(ev.text,
            "main: Failed service 'returns' (1.000000 failures of 5.000000), restarting: true, error: <nil>");
  StopAndWait(result);
}

TEST_F(SupervisorTest, ForgetsServicesThatEndWithContextErrorsOrNoRestart) {
  struct Case {
    const char* name;
    xerrors::Error err;
  };
  for (const Case& c : {Case{"canceled", xsync::Canceled()}, Case{"deadline", xsync::DeadlineExceeded()},
                        Case{"no-restart", ErrNoRestart()},
                        Case{"wrapped", xerrors::Error::New(500, "X", "wrapped").WithCause(ErrNoRestart())},
                        // Both: the no-restart test comes first.
                        Case{"both", ErrTerminateTree().WithCause(ErrNoRestart())}}) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Spec spec;
    spec.eventHook = rec.Hook();
    auto sup = Supervisor::New("main", spec);
    auto svc = std::make_shared<Scripted>(c.name);
    sup->Add(svc);
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock_));
    auto result = sup->ServeBackground(ctx);
    ASSERT_TRUE(svc->AwaitStarts(1));
    svc->Return(c.err);
    // Serve has been left at this point, but the loop may not have handled the end yet, which is
    // why the service list is polled instead of read once.
    ASSERT_TRUE(svc->AwaitStopped());
    // Services() goes through the loop, so the end has been handled by then.
    EXPECT_TRUE(WaitFor([&] { return sup->Services().empty(); }));
    EXPECT_EQ(svc->starts(), 1);
    // A forgotten service ends silently: neither a terminate event nor a failure is reported. The
    // supervisor itself goes on until it is cancelled, as the cancellation error below shows.
    EXPECT_TRUE(rec.Events().empty());
    cancel();
    auto r = result->Recv(xsync::Context::Background(), std::chrono::steady_clock::now() + kWait);
    ASSERT_TRUE(r);
    EXPECT_TRUE(xsync::IsCanceled(*r));
  }
}

TEST_F(SupervisorTest, TerminateTreeStopsTheSupervisor) {
  for (bool dont_propagate : {false, true}) {
    // With the flag unset Serve returns the service's own error, so a parent would stop as well.
    // With it set the result counts as ErrNoRestart, and a parent would merely forget this child.
    Spec spec;
    spec.dontPropagateTermination = dont_propagate;
    auto sup = Make("tree", spec);
    auto a = std::make_shared<Scripted>("a");
    auto b = std::make_shared<Scripted>("b");
    sup->Add(a);
    sup->Add(b);
    auto result = Start(sup);
    ASSERT_TRUE(a->AwaitStarts(1));
    ASSERT_TRUE(b->AwaitStarts(1));
    auto err = xerrors::Error::New(500, "X", "fatal").WithCause(ErrTerminateTree());
    a->Return(err);
    auto r = result->Recv(xsync::Context::Background(), std::chrono::steady_clock::now() + kWait);
    ASSERT_TRUE(r);
    if (dont_propagate) {
      EXPECT_TRUE(IsErr(*r, ErrNoRestart()));
    } else {
      EXPECT_EQ(r->message(), "fatal");
    }
    EXPECT_TRUE(b->AwaitStopped());
    cancel_();
  }
}

TEST_F(SupervisorTest, PanicIsCaughtReportedAndRestarted) {
  auto sup = Make("main");
  auto svc = std::make_shared<Scripted>("thrower");
  sup->Add(svc);
  auto result = Start(sup);
  ASSERT_TRUE(svc->AwaitStarts(1));
  svc->Throw("boom");
  ASSERT_TRUE(svc->AwaitStarts(2));
  ASSERT_TRUE(rec_.AwaitCount(1));
  auto ev = rec_.Events()[0];
  EXPECT_EQ(ev.type, EventType::kServicePanic);
  EXPECT_EQ(ev.panic_msg, "boom");
  EXPECT_TRUE(ev.restarting);
  EXPECT_FALSE(ev.stacktrace.empty());
  EXPECT_LE(ev.stacktrace.size(), 65535u);
  // Searching backwards from position 0 can match only there, so this is a starts-with test; the
  // stack trace that follows varies.
  EXPECT_EQ(ev.text.rfind("main: Failed service 'thrower' (1.000000 failures of 5.000000), restarting: true, "
                          "panic: boom, stacktrace: ",
                          0),
            0u);
  StopAndWait(result);
}

TEST_F(SupervisorTest, TokensCarryTheSupervisorIdAndCountFromZero) {
  auto a = Make("a");
  auto b = Make("b");
  // Ids are handed out in sequence, so this holds only while no other supervisor is made between
  // the two.
  EXPECT_EQ(b->id(), a->id() + 1);
  auto t0 = a->Add(std::make_shared<Scripted>("x"));
  auto t1 = a->Add(std::make_shared<Scripted>("y"));
  EXPECT_EQ(t0.supervisor(), a->id());
  // Service numbers start at 0, so it is the supervisor half that sets this first token apart from
  // the zero token.
  EXPECT_EQ(t0.service(), 0u);
  EXPECT_EQ(t1.service(), 1u);
  EXPECT_EQ(t0.id, static_cast<uint64_t>(a->id()) << 32);

  // `b` was never served either, yet the answer is the foreign-token error: the token's owner is
  // checked before the run state.
  EXPECT_EQ(b->Remove(t0).message(), "wrong supervisor for this service token, no service removed");
  EXPECT_EQ(b->RemoveAndWait(t0, 1s).message(), ErrForeignToken().message());
  // Before the first Serve there is no loop to hand the removal to.
  EXPECT_TRUE(IsErr(a->Remove(t0), ErrNotStarted()));
}

TEST_F(SupervisorTest, AddWhileServingStartsAtOnceAndRemoveStopsIt) {
  auto sup = Make("main");
  auto result = Start(sup);
  auto svc = std::make_shared<Scripted>("late");
  auto token = sup->Add(svc);
  EXPECT_EQ(token.supervisor(), sup->id());
  ASSERT_TRUE(svc->AwaitStarts(1));
  EXPECT_EQ(sup->Services().size(), 1u);

  // A limit of zero means no limit. The service must have left Serve when this returns, and an
  // empty error converts to false.
  EXPECT_FALSE(sup->RemoveAndWait(token, 0ns));
  EXPECT_TRUE(svc->AwaitStopped());
  EXPECT_TRUE(sup->Services().empty());
  // No longer held: no error at once.
  EXPECT_FALSE(sup->RemoveAndWait(token, 1s));
  EXPECT_FALSE(sup->Remove(token));
  // A removed service that ends through its cancelled context is not a failure, so no event is
  // sent.
  EXPECT_TRUE(rec_.Events().empty());
  StopAndWait(result);
  // A stopped supervisor refuses new services; removal counts as done.
  EXPECT_EQ(sup->Add(std::make_shared<Scripted>("refused")), ServiceToken{});
  EXPECT_FALSE(sup->Remove(token));
  EXPECT_TRUE(sup->Services().empty());
}

// Ignores cancellation until released by the test.
class Stubborn final : public Service, public Stringer {
 public:
  xerrors::Error Serve(const xsync::Context&) override {
    started_.Set();
    release_.Wait();
    return {};
  }
  std::string String() const override { return "stubborn"; }
  xsync::Event started_;
  xsync::Event release_;
};

TEST_F(SupervisorTest, StopWaitsTimeoutForAServiceThatIgnoresCancellation) {
  auto sup = Make("main");
  auto stubborn = std::make_shared<Stubborn>();
  auto token = sup->Add(stubborn);
  auto result = Start(sup);
  stubborn->started_.Wait();
  cancel_();
  // cancel_ only begins the stop. The time-out has to be pending before the clock moves, or the
  // default 10 s would start after the advance.
  ASSERT_TRUE(clock_.AwaitPending(1));  // the stop's time-out
  clock_.Advance(10s - 1ns);
  EXPECT_EQ(rec_.CountOf(EventType::kStopTimeout), 0u);
  clock_.Advance(1ns);
  auto r = result->Recv(xsync::Context::Background(), std::chrono::steady_clock::now() + kWait);
  ASSERT_TRUE(r);
  EXPECT_TRUE(xsync::IsCanceled(*r));
  ASSERT_EQ(rec_.CountOf(EventType::kStopTimeout), 1u);
  EXPECT_EQ(rec_.Events()[0].text, "main: Service stubborn failed to terminate in a timely manner");

  auto [report, err] = sup->GetUnstoppedServiceReport();
  EXPECT_FALSE(err);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].service, stubborn);
  EXPECT_EQ(report[0].name, "stubborn");
  EXPECT_EQ(report[0].serviceToken, token);
  ASSERT_EQ(report[0].supervisorPath.size(), 1u);
  EXPECT_EQ(report[0].supervisorPath[0], sup.get());
  // The supervisor has given up on the service, but its task still blocks in Serve; only this
  // release lets it finish.
  stubborn->release_.Set();
}

TEST_F(SupervisorTest, RemoveAndWaitGivesUpAfterItsLimit) {
  auto sup = Make("main");
  auto stubborn = std::make_shared<Stubborn>();
  auto result = Start(sup);
  auto token = sup->Add(stubborn);
  stubborn->started_.Wait();
  std::atomic<bool> returned{false};
  xerrors::Error err;
  // RemoveAndWait blocks until the fake clock reaches its limit, so it needs a thread of its own
  // while this one moves the clock. `err` is read only after the join.
  std::thread waiter([&] {
    err = sup->RemoveAndWait(token, 2s);
    returned = true;
  });
  // The removal's own time-out (10 s) and the caller's limit (2 s).
  ASSERT_TRUE(clock_.AwaitPending(2));
  clock_.Advance(2s);
  waiter.join();
  EXPECT_TRUE(IsErr(err, ErrStopWaitTimeout()));
  // Completes 2 s + 8 s = 10 s. The removal's own time-out keeps running after the caller has
  // given up, and it is the one that sends the event.
  clock_.Advance(8s);
  ASSERT_TRUE(rec_.AwaitCount(1));
  EXPECT_EQ(rec_.Events()[0].type, EventType::kStopTimeout);
  stubborn->release_.Set();
  StopAndWait(result);
}

TEST_F(SupervisorTest, ServingTwiceAtOnceThrowsAndServingAgainRestartsHeldServices) {
  auto sup = Make("main");
  auto svc = std::make_shared<Scripted>("again");
  sup->Add(svc);
  auto result = Start(sup);
  ASSERT_TRUE(svc->AwaitStarts(1));
  // This call runs on the test thread, so it must throw before it starts to serve; otherwise it
  // would block here.
  EXPECT_THROW(sup->Serve(xsync::Context::Background(clock_)), std::logic_error);
  StopAndWait(result);
  ASSERT_TRUE(svc->AwaitStopped());
  EXPECT_EQ(svc->starts(), 1);

  // Stopping a run does not drop the services it held. The same object is started again under a
  // new context without another Add.
  auto result2 = Start(sup);
  ASSERT_TRUE(svc->AwaitStarts(2));
  EXPECT_TRUE(xsync::IsCanceled(StopAndWait(result2)));
}

TEST_F(SupervisorTest, ChildSupervisorTakesOverTheParentsHook) {
  Recorder child_rec;
  Spec child_spec;
  child_spec.eventHook = child_rec.Hook();
  auto child = Supervisor::New("child", child_spec);
  auto svc = std::make_shared<Scripted>("grandchild");
  child->Add(svc);
  auto parent = Make("parent");
  // Adding the child replaces its hook, so the grandchild's failure reaches the parent's recorder
  // and child_rec stays empty. The text still names the child, the supervisor that handled the
  // failure.
  parent->Add(child);
  auto result = Start(parent);
  ASSERT_TRUE(svc->AwaitStarts(1));
  svc->Return(xerrors::Error::Plain("x"));
  ASSERT_TRUE(rec_.AwaitCount(1));
  EXPECT_EQ(rec_.Events()[0].text.rfind("child: Failed service 'grandchild'", 0), 0u);
  EXPECT_TRUE(child_rec.Events().empty());
  EXPECT_EQ(ServiceName(*child), "child");
  StopAndWait(result);
}

TEST(AsServiceTest, NamesItselfAndKeepsTheLastResult) {
  int calls = 0;
  auto svc = AsService(
      [&](const xsync::Context&) {
        ++calls;
        return xerrors::Error::Plain("done " + std::to_string(calls));
      },
      "watchSingle");
  // Before the first Serve there is no result, and Err() is empty.
  EXPECT_FALSE(svc->Err());
  auto s = svc->String();
  EXPECT_EQ(s.rfind("Service@0x", 0), 0u) << s;
  EXPECT_NE(s.find(" created by watchSingle"), std::string::npos) << s;
  EXPECT_EQ(svc->Serve(xsync::Context::Background()).message(), "done 1");
  EXPECT_EQ(svc->Err().message(), "done 1");
  EXPECT_EQ(ServiceName(*svc), s);
}

TEST(DefaultJitterTest, StaysWithinOneAndAHalfTimes) {
  DefaultJitter j;
  for (int i = 0; i < 1000; ++i) {
    auto d = j.Apply(15s);
    EXPECT_GE(d, 15s);
    // The upper bound is strict because r stays below 1: 15 s + 15 s * r / 2 is less than 22.5 s.
    EXPECT_LT(d, 22500ms);
  }
}

TEST(EventTest, TextsAndMaps) {
  EventBackoff b;
  b.supervisorName = "main";
  EXPECT_EQ(b.String(), "main: Entering the backoff state.");
  EventResume r;
  r.supervisorName = "main";
  EXPECT_EQ(r.String(), "main: Exiting backoff state.");
  EventServiceTerminate t;
  t.supervisorName = "s";
  t.serviceName = "svc";
  t.currentFailures = 2.5;
  t.failureThreshold = 5;
  t.err = xerrors::Error::Plain("bad");
  EXPECT_EQ(t.String(), "s: Failed service 'svc' (2.500000 failures of 5.000000), restarting: false, error: bad");
  auto m = t.Map();
  // at() throws on a missing key and std::get on another value type, so these lines pin both the
  // key names and the types.
  EXPECT_EQ(std::get<std::string>(m.at("error")), "bad");
  EXPECT_EQ(std::get<double>(m.at("current_failures")), 2.5);
  EXPECT_FALSE(std::get<bool>(m.at("restarting")));
  // The sizes catch a key that is added or dropped without a matching change here.
  EXPECT_EQ(m.size(), 6u);
  EXPECT_EQ(EventStopTimeout().Map().size(), 2u);
  EXPECT_EQ(EventServicePanic().Map().size(), 7u);
}

}  // namespace
}  // namespace velmarch
