/*
 * Polls for the proxy's state and turns each change into callbacks. Two services run under one
 * supervisor: the check loop compares every answer with the last state and raises one of two
 * signals, and the trigger loop wakes on a signal, copies the matching callback list and runs it.
 * The signals carry no data, so the direction lies in which of them fired. The lists and the id
 * counter are shared under a mutex, while the last state belongs to the check loop alone.
 */
#include "internal/atsop/monitor/monitor.h"

#include <mutex>
#include <utility>
#include <vector>

#include "pkg/velmarch/supervisor.h"
#include "pkg/xsignal/ch.h"
#include "pkg/xsync/context.h"

namespace monitor {

namespace {

constexpr int32_t kUnknown = -1;
constexpr int32_t kRunning = 1;
constexpr int32_t kStopped = 2;

struct Callback {
  int64_t id;
  std::function<void()> fn;
};

// The early return keeps a blank string from reaching substr with npos, which would throw. " a
// b\n" gives b = 1 and e = 3, so three characters, "a b".
std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

class Ats final : public AtsMonitor, public std::enable_shared_from_this<Ats> {
 public:
  Ats(std::string ctl, xsync::Duration period, logkit::Logger logger, std::function<bool()> probe,
      xexec::Runner& runner)
      : ctl_shell_path_(std::move(ctl)),
        check_internal_(period),
        children_(velmarch::Supervisor::NewSimple("monitorChildren")),
        logger_(logger.With(logkit::String("server", "ATS_MONITOR"))),
        is_running_(std::move(probe)),
        runner_(runner) {}

  // Must run after construction, since weak_from_this is empty inside the constructor. The
  // services take weak pointers because this object owns children_ and strong ones would form a
  // cycle; the pointer locked at the start of a run keeps the object alive until that loop
  // returns.
  void Init() {
    std::weak_ptr<Ats> weak = weak_from_this();
    children_->Add(velmarch::AsService(
        [weak](const xsync::Context& ctx) {
          auto self = weak.lock();
          return self ? self->RunChecks(ctx) : xerrors::Error();
        },
        "run"));
    children_->Add(velmarch::AsService(
        [weak](const xsync::Context& ctx) {
          auto self = weak.lock();
          return self ? self->RunTriggers(ctx) : xerrors::Error();
        },
        "trigger"));
  }

  int64_t OnRunning(std::function<void()> fn) override {
    std::lock_guard l(on_mu_);
    on_running_.push_back({increase_id_++, std::move(fn)});
    return on_running_.back().id;
  }
  int64_t BecomeStopped(std::function<void()> fn) override {
    std::lock_guard l(on_mu_);
    become_stopped_.push_back({increase_id_++, std::move(fn)});
    return become_stopped_.back().id;
  }
  void ManualSignal() override { manual_changed_.Signal(); }

  xerrors::Error Serve(const xsync::Context& ctx) override { return children_->Serve(ctx); }

 private:
  xerrors::Error RunChecks(const xsync::Context& ctx) {
    xsync::Clock& clock = ctx.clock();
    auto next = clock.Now() + check_internal_;
    for (;;) {
      int which = xsync::Select(clock, {&ctx.Done(), &manual_changed_.RawChan()}, next);
      if (which == 0) return {};
      // `next` stays as it was, so a manual check does not shift the periodic ones.
      if (which == 1) {
        if (!manual_changed_.IsReady()) continue;
      } else {
        // A tick: the next one is a period later (ticks missed during a
        // check are dropped).
        next += check_internal_;
        // With a period of 5 s and a tick due at 10 handled only at 22, `next` becomes 15, which
        // is past, and is then set to 27.
        if (next <= clock.Now()) next = clock.Now() + check_internal_;
      }
      const bool running = is_running_ ? is_running_() : CheckIsRunning(ctl_shell_path_, runner_);
      // The first check meets kUnknown, which differs from both states, so either answer passes
      // one of these tests. Later answers equal to state_ raise nothing.
      if (running && state_ != kRunning) {
        logger_.Warn("ats状态发生变化为运行");
        state_ = kRunning;
        on_running_trigger_.Signal();
      } else if (!running && state_ != kStopped) {
        logger_.Warn("ats状态发生变化为停止");
        state_ = kStopped;
        become_stopped_trigger_.Signal();
      }
    }
  }

  xerrors::Error RunTriggers(const xsync::Context& ctx) {
    xsync::Clock& clock = ctx.clock();
    for (;;) {
      int which = xsync::Select(clock, {&ctx.Done(), &become_stopped_trigger_.RawChan(), &on_running_trigger_.RawChan()});
      if (which == 0) return {};
      const bool running = which == 2;
      if (!(running ? on_running_trigger_ : become_stopped_trigger_).IsReady()) continue;
      std::vector<Callback> list;
      {
        // Running a copy leaves on_mu_ free, so a callback may register another one; the newcomer
        // is first called on the next change.
        std::lock_guard l(on_mu_);
        list = running ? on_running_ : become_stopped_;
      }
      logger_.Warn(running ? "触发运行行为" : "触发停止行为");
      logger_.Info("be 长度", logkit::Int("length", list.size()));
      for (const auto& cb : list) {
        auto start = clock.Now();
        cb.fn();
        logger_.Info(running ? "启动回调事件耗时" : "停止回调事件耗时", logkit::Int("id", cb.id),
                     logkit::Duration("cost", clock.Now() - start));
      }
    }
  }

  int32_t state_ = kUnknown;  // read and written by the "run" task only
  const std::string ctl_shell_path_;
  const xsync::Duration check_internal_;
  std::mutex on_mu_;  // guards both lists and the id counter
  int64_t increase_id_ = 1;
  std::vector<Callback> on_running_;
  std::vector<Callback> become_stopped_;
  xsignal::Ch on_running_trigger_;
  xsignal::Ch become_stopped_trigger_;
  xsignal::Ch manual_changed_;
  std::shared_ptr<velmarch::Supervisor> children_;
  logkit::Logger logger_;
  std::function<bool()> is_running_;
  xexec::Runner& runner_;
};

}  // namespace

std::shared_ptr<AtsMonitor> New(std::string ctl_shell_path, xsync::Duration check_internal, logkit::Logger logger,
                                std::function<bool()> probe, xexec::Runner& runner) {
  auto m = std::make_shared<Ats>(std::move(ctl_shell_path), check_internal, std::move(logger), std::move(probe),
                                 runner);
  m->Init();
  return m;
}

// A tool that cannot be run, a non-zero exit and any other output all count as not running; the
// caller cannot tell them apart.
bool CheckIsRunning(const std::string& ctl_shell_path, xexec::Runner& runner) {
  auto out = runner.Run(xexec::Command{.path = ctl_shell_path, .args = {"metric", "get", "proxy.node.proxy_running"}});
  if (!out.ok() || !out->status.Success()) return false;
  return Trim(out->output) == "proxy.node.proxy_running 1";
}

}  // namespace monitor
