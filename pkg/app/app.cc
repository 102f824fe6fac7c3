/*
 * Runs a supervised set of services until they end or a signal stops them, and passes signals to
 * registered handlers in ordinary thread context. One thread takes signals synchronously and puts
 * them in a one-place channel, which a supervised service reads to call handlers or, without one,
 * to shut down. The signals must be blocked in the process's threads beforehand, or their default
 * action could strike first. A stop signal that was taken but not acted on is sent to the process
 * again, so it survives the change from one taker to the next.
 */
#include "pkg/app/app.h"

#include <pthread.h>

#include <unistd.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include "pkg/xsync/chan.h"

namespace app {

namespace {

// Sleeps until the context ends, then runs the function. The once flag keeps it to a single run
// even if Serve is called again.
class ShutdownHook final : public velmarch::Service, public velmarch::Stringer {
 public:
  explicit ShutdownHook(std::function<void()> fn) : fn_(std::move(fn)) {}
  xerrors::Error Serve(const xsync::Context& ctx) override {
    xsync::Select(ctx.clock(), {&ctx.Done()});
    std::call_once(once_, fn_);
    return {};
  }
  std::string String() const override { return "shutdownHook"; }

 private:
  std::function<void()> fn_;
  std::once_flag once_;
};

}  // namespace

namespace {

bool IsStopSignal(int sig) { return sig == SIGTERM || sig == SIGQUIT || sig == SIGINT; }

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGQUIT, SIGINT}) sigaddset(&set, s);
  return set;
}

// Carried by the signal that wakes a SignalThread for its end.
constexpr int kWakeValue = 0x5167;

// A thread that takes the signals of `set` with sigwaitinfo() and hands each
// to `on_signal` until that returns false or the thread is ended. It is woken
// for its end by a signal directed at it alone, told apart by its origin
// from one sent to the process; one of those that arrives while it ends is
// sent to the process again, for the next taker.
class SignalThread {
 public:
  SignalThread(const sigset_t& set, std::function<bool(int)> on_signal)
      : set_(set), on_signal_(std::move(on_signal)) {
    // The wake signal has to be in the set, since sigwaitinfo returns no other: a set of SIGHUP
    // and SIGUSR1 gives SIGHUP.
    wake_ = SIGTERM;
    for (int s : HandledSignals()) {
      if (sigismember(&set_, s) == 1) {
        wake_ = s;
        break;
      }
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~SignalThread() {
    // Set before the wake signal goes out, so the loop sees it when it takes that signal and
    // returns instead of waiting again.
    stop_ = true;
    if (!done_) {
      sigval value{};
      value.sival_int = kWakeValue;
      pthread_sigqueue(thread_.native_handle(), wake_, value);
    }
    thread_.join();
    // Sent only after the join: this thread can no longer take them back, and late_ has no other
    // user.
    for (int s : late_) ::kill(::getpid(), s);
  }
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

 private:
  void Loop() {
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    for (;;) {
      siginfo_t info{};
      const int sig = sigwaitinfo(&set_, &info);
      if (sig < 0) continue;
      const bool wake =
          info.si_code == SI_QUEUE && info.si_pid == ::getpid() && info.si_value.sival_int == kWakeValue;
      // While ending, the loop goes on until it meets the wake signal, so a real signal taken
      // before that is kept for sending again.
      if (stop_) {
        if (wake) return;
        late_.push_back(sig);
        continue;
      }
      if (wake) continue;
      if (!on_signal_(sig)) {
        done_ = true;
        return;
      }
    }
  }

  sigset_t set_;
  std::function<bool(int)> on_signal_;
  int wake_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::vector<int> late_;  // read after the thread has ended
  std::thread thread_;
};

}  // namespace

// Puts each watched signal into a channel with room for one; a signal that
// finds it full is dropped.
class App::SignalRelay {
 public:
  SignalRelay(const sigset_t& set, std::shared_ptr<xsync::Chan<int>> out)
      : thread_(set, [out = std::move(out)](int sig) {
          out->TrySend(sig);
          return true;
        }) {}

 private:
  SignalThread thread_;
};

class StopSignals::Impl {
 public:
  Impl()
      : thread_(std::in_place, StopSet(), [this](int sig) {
          // Stored before the event is set, so whoever sees the event also finds the number.
          // Returning false ends the thread after one signal; later ones are left for another
          // taker.
          sig_ = sig;
          received_.Set();
          return false;
        }) {}
  ~Impl() {
    // Joins the thread first, so sig_ is final when it is checked below.
    thread_.reset();
    if (sig_ != 0 && !taken_) ::kill(::getpid(), sig_);
  }

  xsync::Event received_;
  std::atomic<int> sig_{0};
  std::atomic<bool> taken_{false};
  // Last member: the thread ends before the rest goes.
  std::optional<SignalThread> thread_;
};

StopSignals::StopSignals() : impl_(std::make_unique<Impl>()) {}
StopSignals::~StopSignals() = default;
const xsync::Event& StopSignals::Received() const { return impl_->received_; }
// Returns 0 when nothing has arrived. Otherwise the caller now answers for the signal: the
// destructor will not send it again.
int StopSignals::Take() {
  if (!impl_->received_.IsSet()) return 0;
  impl_->taken_ = true;
  return impl_->sig_;
}

const std::vector<int>& HandledSignals() {
  static const std::vector<int> signals = {SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};
  return signals;
}

// Affects the calling thread and threads it creates later, which inherit the mask, so it belongs
// before other threads start.
void BlockSignals(const std::vector<int>& extra) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : HandledSignals()) sigaddset(&set, s);
  for (int s : extra) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// A mask that blocks nothing. Blocked signals stay blocked across exec, so a child started without
// it could ignore SIGTERM.
sigset_t ChildSignalMask() {
  sigset_t set;
  sigemptyset(&set);
  return set;
}

App::App()
    : main_(velmarch::Supervisor::NewSimple("main")), default_watch_single_{SIGTERM, SIGQUIT, SIGINT} {
  main_->Add(velmarch::AsService([this](const xsync::Context& ctx) { return WatchSingle(ctx); }, "watchSingle"));
}

App::~App() = default;

void App::Add(std::shared_ptr<velmarch::Service> service) { main_->Add(std::move(service)); }

void App::RegisterShutdownHook(std::function<void()> fn) { main_->Add(std::make_shared<ShutdownHook>(std::move(fn))); }

void App::AddBeforeStartHook(std::vector<std::function<void()>> fns) {
  std::lock_guard l(mu_);
  for (auto& f : fns) before_start_.push_back(std::move(f));
}

void App::RegisterSingle(int sig, HandleSingleFn fn) {
  std::lock_guard l(mu_);
  // WatchSingle works from a copy of the handlers and a fixed signal set, so a later registration
  // would not be noticed.
  if (is_running_) throw std::logic_error("app is running");
  single_func_[sig].push_back(std::move(fn));
}

xerrors::Error App::Run() {
  std::unique_lock l(mu_);
  if (is_running_) return {};
  is_running_ = true;
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
  cancel_ = cancel;
  // Hooks run with mu_ held: one that calls Shutdown or RegisterSingle would deadlock. The lock is
  // dropped before Serve because the services need it.
  for (auto& f : before_start_) f();
  l.unlock();
  xerrors::Error err = main_->Serve(ctx);
  ReleaseSignals();
  if (xsync::IsCanceled(err)) return {};
  return err;
}

void App::Shutdown() {
  std::lock_guard l(mu_);
  if (is_running_ && cancel_) cancel_();
  is_running_ = false;
}

xerrors::Error App::WatchSingle(const xsync::Context& ctx) {
  std::map<int, std::vector<HandleSingleFn>> handlers;
  std::shared_ptr<xsync::Chan<int>> signals;
  {
    std::lock_guard l(mu_);
    handlers = single_func_;
    // Made once and kept when a handler's error ends this service, so signals arriving before it
    // is started again wait in the channel.
    if (!relay_) {
      sigset_t set;
      sigemptyset(&set);
      for (int s : default_watch_single_) sigaddset(&set, s);
      for (const auto& [sig, list] : handlers) sigaddset(&set, sig);
      signals_ = std::make_shared<xsync::Chan<int>>(1);
      relay_ = std::make_unique<SignalRelay>(set, signals_);
    }
    signals = signals_;
  }
  const ShutdownFunc shutdown = [this] { Shutdown(); };
  for (;;) {
    if (xsync::Select(ctx.clock(), {&ctx.Done(), &signals->Readable()}) == 0) {
      ReleaseSignals();
      return {};
    }
    auto sig = signals->TryRecv();
    if (!sig) continue;
    auto it = handlers.find(*sig);
    // No handler means stop. Only the first such signal is recorded: SIGTERM followed by SIGINT
    // leaves SIGTERM. A handler registered for SIGTERM replaces this default.
    if (it == handlers.end()) {
      int none = 0;
      stop_signal_.compare_exchange_strong(none, *sig);
      Shutdown();
      continue;
    }
    for (const auto& handler : it->second) {
      if (auto err = handler(*sig, shutdown); err) return err;
    }
  }
}

void App::ReleaseSignals() {
  std::unique_ptr<SignalRelay> relay;
  std::shared_ptr<xsync::Chan<int>> signals;
  {
    std::lock_guard l(mu_);
    // Moved out under the lock but destroyed outside it, so mu_ is not held during the join. A
    // second call finds no relay and an empty channel.
    relay = std::move(relay_);
    signals = signals_;
  }
  relay.reset();
  // A stop signal taken but not handled yet still asks for a stop.
  while (signals) {
    auto sig = signals->TryRecv();
    if (!sig) break;
    if (IsStopSignal(*sig)) ::kill(::getpid(), *sig);
  }
  signals_released_.Set();
}

}  // namespace app
