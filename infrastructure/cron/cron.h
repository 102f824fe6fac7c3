#pragma once
// The process-wide cron hub.
//
// `GlobalCron()` is one scheduler for the whole agent (local time zone,
// six-field expressions with seconds, see schedule.h). It is created and
// started the first time anything in the process uses the hub and runs until
// the shutdown hook stops it. On top of it:
//
//   - `RegisterForSecond(fn)`: fn runs every second from the next second on,
//     for the life of the process, each call on a task of its own (a call
//     that takes longer than a second overlaps the next one).
//   - `Notify(expr)`: a tick source for a service loop. A tick is taken only
//     when the consumer is waiting at the moment the schedule fires; ticks
//     never queue up, so a busy consumer misses them and never gets a burst.
//     The consumer closes it when it no longer wants ticks; the job is then
//     removed at its next firing.
//
//     auto ticks = cron::Notify("@every 1m");
//     while (ticks->Wait(ctx)) { ... once a minute ... }
//     ticks->Close();
//
// Every run of a job starts on a task of its own, so runs of one job can
// overlap. A job that throws is logged at error level through the
// process-wide logger and ends only its own run; it never ends the process.
//
// `Cron` and `Hub` are the same machinery on a given clock, for tests and for
// callers that want a private scheduler.
//
// Thread safety: every member may be called from any thread, including from
// inside a job.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/cron/schedule.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/clock.h"
#include "pkg/xsync/context.h"
#include "pkg/xsync/waitable.h"

namespace cron {

using EntryID = int;
using Job = std::function<void()>;

// A cron scheduler on a clock: calendar times from clock.WallNow(), waiting
// with clock.AfterFunc.
class Cron {
 public:
  explicit Cron(xsync::Clock& clock = xsync::SystemClock());
  // Stops scheduling and waits for the runs in progress.
  ~Cron();
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Parses `expr` and adds the job; the parse error otherwise.
  xerrors::Result<EntryID> AddFunc(std::string_view expr, Job job);
  EntryID Add(std::shared_ptr<const Schedule> schedule, Job job, std::string expr = {});
  // Removes an entry; a run already started goes on. Unknown ids are ignored.
  void Remove(EntryID id);
  bool Has(EntryID id) const;
  size_t Len() const;
  // The entry's next activation time (zero when unknown or none).
  xsync::WallTime NextOf(EntryID id) const;

  // Starts scheduling; does nothing when running.
  void Start();
  // Stops scheduling (runs in progress go on) and returns an event that is
  // set when every run in progress has returned.
  std::shared_ptr<const xsync::Event> Stop();
  // Stop, then wait for the runs in progress until `ctx` ends; the context's
  // error when it ended first.
  xerrors::Error StopAndWait(const xsync::Context& ctx);
  // Set when Stop is called (each Start makes a fresh one): a job that waits
  // (a sample over a second) waits on it too, so a stop does not wait for it.
  std::shared_ptr<const xsync::Event> Stopping() const;

  // Number of runs in progress.
  size_t Running() const;
  // Waits (in real time, up to `timeout`) until no run is in progress: lets
  // a test know the runs a clock step started have finished.
  bool AwaitIdle(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A tick source made by Notify. It is an xsync::Waitable, so a loop can wait
// on it beside other things with xsync::Select, then call Take(); a task
// blocked in such a Select (or in Wait) counts as waiting.
class Ticks final : public xsync::Waitable {
 public:
  // Waits for the next tick: true on a tick, false when `ctx` ended or the
  // source is closed.
  bool Wait(const xsync::Context& ctx);
  // Takes a tick that was handed over while the consumer waited.
  bool Take();
  // No more ticks; the job goes at its next firing. Idempotent.
  void Close();
  bool Closed() const;

  // Number of tasks waiting right now (tests use it to know a consumer has
  // reached its wait).
  size_t Waiting() const;
  bool AwaitWaiting(size_t n, std::chrono::milliseconds timeout) const;

  // Offers one tick without waiting; taken only when a consumer is waiting.
  // False when the source is closed (the job should remove itself).
  bool Offer();

  bool Ready() const override;
  void AddWaker(xsync::Waker* w) const override;
  void RemoveWaker(xsync::Waker* w) const override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable size_t waiting_ = 0;
  bool pending_ = false;
  bool closed_ = false;
  mutable xsync::WakerList wakers_;
};

// The hub: a started Cron with the per-second function list and Notify.
class Hub {
 public:
  explicit Hub(xsync::Clock& clock = xsync::SystemClock());
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  Cron& cron() { return cron_; }

  void RegisterForSecond(Job fn);
  // A tick source for `expr`; the parse error for a bad expression.
  xerrors::Result<std::shared_ptr<Ticks>> TryNotify(std::string_view expr);
  // TryNotify; a bad expression stops the process with the parse error.
  std::shared_ptr<Ticks> Notify(std::string_view expr);

 private:
  // The per-second functions; a run uses the list as it was when it began.
  class FnMgr {
   public:
    void append(Job fn);
    std::vector<Job> copyFns() const;

   private:
    mutable std::shared_mutex mu_;
    std::vector<Job> fns_;
  };

  void RunSecond();

  // Declared first so it is destroyed last: the scheduler waits for runs
  // that read the list.
  FnMgr per_second_;
  Cron cron_;
};

// The process-wide hub and its scheduler (system clock, local time).
Hub& GlobalHub();
Cron& GlobalCron();
void RegisterForSecond(Job fn);
std::shared_ptr<Ticks> Notify(std::string_view expr);

}  // namespace cron
