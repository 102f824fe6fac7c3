#include "pkg/app/app.h"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "pkg/xsync/chan.h"

namespace app {

namespace {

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

// A thread that takes the watched signals with sigwait() and puts each into
// a channel with room for one; a signal that finds it full is dropped. The
// thread is woken for its end by a signal directed at it alone.
class App::SignalRelay {
 public:
  SignalRelay(const sigset_t& set, std::shared_ptr<xsync::Chan<int>> out) : set_(set), out_(std::move(out)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~SignalRelay() {
    stop_ = true;
    int wake = SIGTERM;
    for (int s : HandledSignals()) {
      if (sigismember(&set_, s) == 1) {
        wake = s;
        break;
      }
    }
    pthread_kill(thread_.native_handle(), wake);
    thread_.join();
  }

 private:
  void Loop() {
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (stop_) return;
      out_->TrySend(sig);
    }
  }

  sigset_t set_;
  std::shared_ptr<xsync::Chan<int>> out_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::vector<int>& HandledSignals() {
  static const std::vector<int> signals = {SIGTERM, SIGQUIT, SIGINT, SIGHUP, SIGUSR1, SIGUSR2};
  return signals;
}

void BlockSignals(const std::vector<int>& extra) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : HandledSignals()) sigaddset(&set, s);
  for (int s : extra) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGQUIT, SIGINT}) sigaddset(&set, s);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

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
  if (is_running_) throw std::logic_error("app is running");
  single_func_[sig].push_back(std::move(fn));
}

xerrors::Error App::Run() {
  std::unique_lock l(mu_);
  if (is_running_) return {};
  is_running_ = true;
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
  cancel_ = cancel;
  for (auto& f : before_start_) f();
  l.unlock();
  xerrors::Error err = main_->Serve(ctx);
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
    if (xsync::Select(ctx.clock(), {&ctx.Done(), &signals->Readable()}) == 0) return {};
    auto sig = signals->TryRecv();
    if (!sig) continue;
    auto it = handlers.find(*sig);
    if (it == handlers.end()) {
      Shutdown();
      continue;
    }
    for (const auto& handler : it->second) {
      if (auto err = handler(*sig, shutdown); err) return err;
    }
  }
}

}  // namespace app
