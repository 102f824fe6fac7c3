/*
 * Runs jobs on cron schedules and turns schedules into ticks that can be waited for. Cron keeps
 * one timer armed for its earliest entry; when it fires, the due jobs start on threads of their
 * own and the timer is armed again. Hub owns a started Cron, runs the per-second functions from
 * one job in it, and adds a further job for each Ticks object to offer it ticks. Ticks holds at
 * most one pending tick and drops those that nobody waits for.
 */
#include "infrastructure/cron/cron.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "common/logkit/logkit.h"

namespace cron {

// ---------------------------------------------------------------------------
// Cron

struct Cron::State : std::enable_shared_from_this<Cron::State> {
  explicit State(xsync::Clock& c) : clock(c) {}

  struct Entry {
    std::shared_ptr<const Schedule> schedule;
    Job job;
    std::string expr;
    // The zero time means that no run is planned, and the timer skips such an entry. An entry
    // added before Start() keeps it until then.
    xsync::WallTime next{};
  };

  xsync::Clock& clock;
  mutable std::mutex mu;
  std::map<EntryID, Entry> entries;
  // Starts at 1, so 0 names no entry.
  EntryID next_id = 1;
  bool running = false;
  uint64_t gen = 0;  // a timer armed for an older generation does nothing
  xsync::Timer timer;
  // Counts a job from the moment it is found due, before its thread exists, until RunDone().
  size_t inflight = 0;
  std::shared_ptr<xsync::Event> stopping = std::make_shared<xsync::Event>();
  std::vector<std::shared_ptr<xsync::Event>> idle_waiters;
  mutable std::condition_variable idle_cv;

  // The caller holds `mu`. Raising `gen` makes a callback that is already on its way return
  // without effect, as stopping its timer may come too late.
  void ArmLocked() {
    ++gen;
    if (timer) timer.Stop();
    timer = xsync::Timer();
    if (!running) return;
    std::optional<xsync::WallTime> earliest;
    for (const auto& [id, e] : entries) {
      if (e.next == xsync::WallTime{}) continue;
      if (!earliest || e.next < *earliest) earliest = e.next;
    }
    if (!earliest) return;
    auto delay = std::chrono::duration_cast<xsync::Duration>(*earliest - clock.WallNow());
    // A run that was due 3 s ago gives a delay of -3 s, which becomes 0.
    if (delay < xsync::Duration::zero()) delay = xsync::Duration::zero();
    // Weak, so that a pending callback does not keep the state alive once its Cron has gone.
    std::weak_ptr<State> weak = weak_from_this();
    uint64_t g = gen;
    timer = clock.AfterFunc(delay, [weak, g] {
      if (auto s = weak.lock()) s->OnTimer(g);
    });
  }

  void OnTimer(uint64_t g) {
    std::vector<std::pair<Job, std::string>> due;
    {
      std::lock_guard l(mu);
      if (g != gen || !running) return;
      auto now = clock.WallNow();
      for (auto& [id, e] : entries) {
        if (e.next == xsync::WallTime{} || e.next > now) continue;
        // Copied, because the entry may be removed while the job runs.
        due.emplace_back(e.job, e.expr);
        // Counted from now, not from the missed time, so a late entry runs once: if it was due at
        // 10:00:01 and is seen at 10:00:04, its next time is worked out from 10:00:04.
        e.next = e.schedule->Next(now);
      }
      // Raised before the lock is released; otherwise Stop() could see no jobs in flight although
      // some are about to launch.
      inflight += due.size();
      ArmLocked();
    }
    for (auto& [job, expr] : due) Launch(std::move(job), std::move(expr));
  }

  // Runs one job on a task of its own; `inflight` already counts it.
  void Launch(Job job, std::string expr) {
    // The captured pointer keeps the state alive through RunDone(), which still uses it after the
    // last waiter may have been released. Both handlers are needed, since an exception that leaves
    // a thread ends the process.
    std::thread([self = shared_from_this(), job = std::move(job), expr = std::move(expr)] {
      try {
        job();
      } catch (const std::exception& ex) {
        logkit::L().Error("cron job panic", logkit::String("expression", expr), logkit::String("error", ex.what()));
      } catch (...) {
        logkit::L().Error("cron job panic", logkit::String("expression", expr), logkit::String("error", "unknown exception"));
      }
      self->RunDone();
    }).detach();
  }

  void RunDone() {
    std::vector<std::shared_ptr<xsync::Event>> ready;
    {
      std::lock_guard l(mu);
      if (--inflight == 0) {
        ready.swap(idle_waiters);
        idle_cv.notify_all();
      }
    }
    for (auto& ev : ready) ev->Set();
  }
};

Cron::Cron(xsync::Clock& clock) : s_(std::make_shared<State>(clock)) {}

// Waits for the jobs in flight, so a job must not destroy its own Cron: it would wait for itself.
Cron::~Cron() { Stop()->Wait(); }

xerrors::Result<EntryID> Cron::AddFunc(std::string_view expr, Job job) {
  auto schedule = Parse(expr);
  if (!schedule.ok()) return schedule.error();
  return Add(std::move(*schedule), std::move(job), std::string(expr));
}

EntryID Cron::Add(std::shared_ptr<const Schedule> schedule, Job job, std::string expr) {
  std::lock_guard l(s_->mu);
  EntryID id = s_->next_id++;
  State::Entry e{std::move(schedule), std::move(job), std::move(expr), {}};
  if (s_->running) e.next = e.schedule->Next(s_->clock.WallNow());
  s_->entries.emplace(id, std::move(e));
  s_->ArmLocked();
  return id;
}

// Affects future runs only; a job already collected by OnTimer() still runs.
void Cron::Remove(EntryID id) {
  std::lock_guard l(s_->mu);
  if (s_->entries.erase(id) > 0) s_->ArmLocked();
}

bool Cron::Has(EntryID id) const {
  std::lock_guard l(s_->mu);
  return s_->entries.count(id) > 0;
}

size_t Cron::Len() const {
  std::lock_guard l(s_->mu);
  return s_->entries.size();
}

xsync::WallTime Cron::NextOf(EntryID id) const {
  std::lock_guard l(s_->mu);
  auto it = s_->entries.find(id);
  return it == s_->entries.end() ? xsync::WallTime{} : it->second.next;
}

void Cron::Start() {
  std::lock_guard l(s_->mu);
  if (s_->running) return;
  s_->running = true;
  if (s_->stopping->IsSet()) s_->stopping = std::make_shared<xsync::Event>();
  auto now = s_->clock.WallNow();
  // Planned afresh from now, so runs missed while stopped are not made up.
  for (auto& [id, e] : s_->entries) e.next = e.schedule->Next(now);
  s_->ArmLocked();
}

// Does not block. The returned event is set at once when no job is in flight, otherwise by the
// RunDone() that brings the count to zero. With `running` false, ArmLocked() only cancels the
// timer.
std::shared_ptr<const xsync::Event> Cron::Stop() {
  auto ev = std::make_shared<xsync::Event>();
  std::lock_guard l(s_->mu);
  s_->running = false;
  s_->stopping->Set();
  s_->ArmLocked();
  if (s_->inflight == 0) {
    ev->Set();
  } else {
    s_->idle_waiters.push_back(ev);
  }
  return ev;
}

xerrors::Error Cron::StopAndWait(const xsync::Context& ctx) {
  auto ev = Stop();
  if (xsync::Select(ctx.clock(), {ev.get(), &ctx.Done()}) == 0) return {};
  // The context ended first: the schedule is stopped, but jobs may still be running.
  return ctx.Err();
}

std::shared_ptr<const xsync::Event> Cron::Stopping() const {
  std::lock_guard l(s_->mu);
  return s_->stopping;
}

size_t Cron::Running() const {
  std::lock_guard l(s_->mu);
  return s_->inflight;
}

bool Cron::AwaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock l(s_->mu);
  return s_->idle_cv.wait_for(l, timeout, [&] { return s_->inflight == 0; });
}

// ---------------------------------------------------------------------------
// Ticks

bool Ticks::Wait(const xsync::Context& ctx) {
  for (;;) {
    if (Closed()) return false;
    // Select reports readiness without taking the tick, so with two waiters and one tick both may
    // wake, and the one whose Take() fails waits again.
    int r = xsync::Select(ctx.clock(), {this, &ctx.Done()});
    if (r == 0) {
      if (Take()) return true;
      continue;  // closed, or another waiter took it
    }
    return false;
  }
}

bool Ticks::Take() {
  std::lock_guard l(mu_);
  if (!pending_) return false;
  pending_ = false;
  return true;
}

void Ticks::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
    // Drops a tick not yet taken, so that waiters see only the close.
    pending_ = false;
  }
  wakers_.NotifyAll();
}

bool Ticks::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

size_t Ticks::Waiting() const {
  std::lock_guard l(mu_);
  return waiting_;
}

bool Ticks::AwaitWaiting(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return changed_.wait_for(l, timeout, [&] { return waiting_ >= n; });
}

// False means closed and tells the hub's job to remove its entry. A dropped tick still gives true,
// as the object remains in use.
bool Ticks::Offer() {
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    if (waiting_ == 0) return true;  // nobody waiting: the tick is dropped
    pending_ = true;
  }
  wakers_.NotifyAll();
  return true;
}

bool Ticks::Ready() const {
  std::lock_guard l(mu_);
  return pending_ || closed_;
}

void Ticks::AddWaker(xsync::Waker* w) const {
  // Registered before it is counted, so that an Offer() which sees the count finds the waker to
  // notify.
  wakers_.Add(w);
  std::lock_guard l(mu_);
  ++waiting_;
  changed_.notify_all();
}

// Leaves `pending_` alone: Wait() calls Take() only after Select has returned.
void Ticks::RemoveWaker(xsync::Waker* w) const {
  wakers_.Remove(w);
  std::lock_guard l(mu_);
  --waiting_;
  changed_.notify_all();
}

// ---------------------------------------------------------------------------
// Hub

void Hub::FnMgr::append(Job fn) {
  std::unique_lock l(mu_);
  fns_.push_back(std::move(fn));
}

// Returns a copy so that the functions run without the lock and may register others, which join
// from the next round.
std::vector<Job> Hub::FnMgr::copyFns() const {
  std::shared_lock l(mu_);
  return fns_;
}

Hub::Hub(xsync::Clock& clock) : cron_(clock) {
  auto id = cron_.AddFunc("* * * * * ?", [this] { RunSecond(); });
  if (!id.ok()) {
    std::fprintf(stderr, "panic: %s\n", id.error().ToString().c_str());
    std::abort();
  }
  cron_.Start();
}

void Hub::RegisterForSecond(Job fn) { per_second_.append(std::move(fn)); }

void Hub::RunSecond() {
  std::vector<Job> fns = per_second_.copyFns();
  std::vector<std::thread> tasks;
  tasks.reserve(fns.size());
  for (auto& fn : fns) {
    tasks.emplace_back([fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& ex) {
        logkit::L().Error("cron job panic", logkit::String("expression", "* * * * * ?"),
                          logkit::String("error", ex.what()));
      } catch (...) {
        logkit::L().Error("cron job panic", logkit::String("expression", "* * * * * ?"),
                          logkit::String("error", "unknown exception"));
      }
    });
  }
  // The round counts as in flight in cron_ until its slowest function ends. It does not hold up
  // the next one: a function that takes 3 s overlaps with later rounds.
  for (auto& t : tasks) t.join();
}

xerrors::Result<std::shared_ptr<Ticks>> Hub::TryNotify(std::string_view expr) {
  auto schedule = Parse(expr);
  if (!schedule.ok()) return schedule.error();
  auto ticks = std::make_shared<Ticks>();
  // The job needs its own id, which is known only once Add() returns. The caller gets `ticks`
  // after the id is stored, so it cannot close it while this is still 0.
  auto self_id = std::make_shared<std::atomic<EntryID>>(0);
  // The job lives inside cron_, which waits for its runs before it goes, so
  // `this` outlives every run.
  EntryID id = cron_.Add(
      std::move(*schedule),
      [this, ticks, self_id] {
        // The second check catches a close that comes just after the offer. The entry goes at the
        // first run after Close(), not at the close itself.
        if (!ticks->Offer() || ticks->Closed()) cron_.Remove(self_id->load());
      },
      std::string(expr));
  self_id->store(id);
  return ticks;
}

// Ends the process on an expression that does not parse; TryNotify() returns the error instead.
std::shared_ptr<Ticks> Hub::Notify(std::string_view expr) {
  auto r = TryNotify(expr);
  if (!r.ok()) {
    std::fprintf(stderr, "panic: %s\n", r.error().ToString().c_str());
    std::abort();
  }
  return std::move(*r);
}

Hub& GlobalHub() {
  // Never destroyed: jobs may still run while the process exits.
  static Hub* hub = new Hub(xsync::SystemClock());
  return *hub;
}

Cron& GlobalCron() { return GlobalHub().cron(); }

void RegisterForSecond(Job fn) { GlobalHub().RegisterForSecond(std::move(fn)); }

std::shared_ptr<Ticks> Notify(std::string_view expr) { return GlobalHub().Notify(expr); }

}  // namespace cron
