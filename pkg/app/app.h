#pragma once
// The application runner: one main supervisor "main" under which every
// long-running component of the agent runs, functions run once before it
// starts, per-signal handlers, and the shutdown that cancels the root context.
//
// Signals are taken synchronously: BlockSignals() must be called at the top
// of main(), before any thread exists, so no thread ever runs a default action
// for them; while Run() runs, the service "watchSingle" receives them through
// a thread in sigwait() and calls the handlers on its own task. A signal
// without handlers among SIGTERM, SIGQUIT and SIGINT shuts the agent down.
// Once the runner is shut down it takes no signal any more: those sent from
// then on stay pending for the next taker (a StopSignals, or the runner of a
// new build), so a stop signal during a long stop is never lost.
//
// Child processes inherit the blocked mask: code that starts programs must
// clear the mask in the child (posix_spawnattr_setsigmask with an empty set,
// or pthread_sigmask after fork) — see ChildSignalMask().
//
// Thread safety: every member may be called from any thread. Before-start
// hooks run under the runner's lock and must not call the App.

#include <signal.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/velmarch/supervisor.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/chan.h"
#include "pkg/xsync/context.h"
#include "pkg/xsync/waitable.h"

namespace app {

using ShutdownFunc = std::function<void()>;
// A signal handler: the signal and the runner's shutdown. An error fails the
// signal-watching service (its supervisor restarts it).
using HandleSingleFn = std::function<xerrors::Error(int sig, const ShutdownFunc& shutdown)>;

// The signals whose default action the agent never wants: the stop signals,
// SIGHUP (upgrade), SIGUSR1 (reload) and SIGUSR2.
const std::vector<int>& HandledSignals();
// Blocks HandledSignals() (and `extra`) in the calling thread; threads made
// afterwards inherit the mask. Call first thing in main().
void BlockSignals(const std::vector<int>& extra = {});
// Unblocks SIGTERM, SIGQUIT and SIGINT in the calling thread, so that one of
// them ends the process by its default action. For a process that has ended
// its runner and only waits for work to finish.
void UnblockStopSignals();
// The mask a started child process should get: empty.
sigset_t ChildSignalMask();

// Takes the stop signals (SIGTERM, SIGQUIT, SIGINT) on a thread of its own
// while it exists: for a process whose runner is shut down and that still
// has work to finish. Only one taker at a time: make it once the runner's
// SignalsReleased() is set, and end it before another runner starts. A
// signal it took and nobody asked for is sent to the process again when it
// ends, for the next taker.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // Set once a stop signal has arrived.
  const xsync::Event& Received() const;
  // The signal that arrived (0 before), marked as handled.
  int Take();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

class App {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Adds a service to the main supervisor; services added before Run start
  // with it, in the order added.
  void Add(std::shared_ptr<velmarch::Service> service);
  // A service that waits until its context ends and then calls `fn` once.
  void RegisterShutdownHook(std::function<void()> fn);
  // Functions run once, in order, by Run before the supervisor starts. Added
  // after Run has started they are kept and never run.
  void AddBeforeStartHook(std::vector<std::function<void()>> fns);
  // Appends a handler for `sig`. Throws std::logic_error("app is running")
  // once Run has started: the watcher reads the handlers once, at its start.
  void RegisterSingle(int sig, HandleSingleFn fn);

  // Runs the agent until the main supervisor stops. No error after a
  // shutdown; a second concurrent Run returns at once.
  xerrors::Error Run();
  // Cancels the root context (once); never waits. Does nothing before Run.
  void Shutdown();
  // Set once the runner takes no signal any more: its watcher has ended
  // with the shutdown, or Run has returned.
  const xsync::Event& SignalsReleased() const { return signals_released_; }
  // The stop signal without a handler that shut the runner down; 0 when the
  // shutdown came otherwise.
  int StopSignal() const { return stop_signal_.load(); }

  velmarch::Supervisor& main() { return *main_; }

 private:
  class SignalRelay;
  xerrors::Error WatchSingle(const xsync::Context& ctx);
  // Ends the relay; the stop signals it had taken and not delivered are sent
  // to the process again.
  void ReleaseSignals();

  std::mutex mu_;
  std::shared_ptr<velmarch::Supervisor> main_;
  std::vector<std::function<void()>> before_start_;
  xsync::CancelFunc cancel_;
  std::map<int, std::vector<HandleSingleFn>> single_func_;
  std::vector<int> default_watch_single_;
  bool is_running_ = false;
  // Made by the first watcher and kept until the App ends, so a restarted
  // watcher loses no signal; the handlers cannot change once running.
  std::unique_ptr<SignalRelay> relay_;
  std::shared_ptr<xsync::Chan<int>> signals_;
  xsync::Event signals_released_;
  std::atomic<int> stop_signal_{0};
};

}  // namespace app
