/*
 * Keeps side processes alive by pairing a check with a start and repeating the pair on a cron
 * schedule. Keep wraps the app in a Job, runs it at once on a detached thread and schedules the
 * same Job for every period; scheduled firings begin only once Serve has started the scheduler.
 * The Job's atomic flag is shared by both paths, so the first run and a firing cannot overlap. The
 * detached threads use the manager, so its destructor waits for them.
 */
#include "internal/keepalive/keepalive.h"

#include <atomic>
#include <cstdlib>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "infrastructure/cron/cron.h"
#include "pkg/xduration/xduration.h"
#include "pkg/xsync/waitable.h"

namespace keepalive {

namespace {

// A command entry: both commands run by /bin/bash -c, output collected.
class CommandProcess final : public App {
 public:
  CommandProcess(CommandApp app, logkit::Logger logger, xexec::Runner& runner)
      : app_(std::move(app)), logger_(std::move(logger)), runner_(runner) {}

  std::string ID() const override { return app_.name; }

  // A command that could not be run and one that exited with failure both give false, not an
  // error, so Job::Run goes on to Start in either case.
  xerrors::Result<bool> IsRunning() override {
    auto out = runner_.Run(xexec::Command{.path = "/bin/bash", .args = {"-c", app_.isRunning}});
    if (out.ok() && out->status.Success()) return true;
    logger_.Error("检查app失败", logkit::String("name", app_.name),
                  logkit::String("msg", out.ok() ? out->output : std::string()));
    return false;
  }

  xerrors::Error Start() override {
    auto out = runner_.Run(xexec::Command{.path = "/bin/bash", .args = {"-c", app_.restart}});
    if (!out.ok()) {
      logger_.Error("启动app失败", logkit::String("name", app_.name), logkit::String("msg", ""));
      return out.error();
    }
    // A command that ran but failed is an error too. Its output is logged here because the caller
    // receives only the error.
    if (auto err = xexec::ExitError(out->status); err) {
      logger_.Error("启动app失败", logkit::String("name", app_.name), logkit::String("msg", out->output));
      return err;
    }
    return {};
  }

  const CommandApp app_;
  logkit::Logger logger_;
  xexec::Runner& runner_;
};

// One entry's check-and-start; runs of one job never overlap.
class Job {
 public:
  Job(std::shared_ptr<App> app, logkit::Logger logger) : app_(std::move(app)), logger_(std::move(logger)) {}

  void Run() {
    int32_t idle = 0;
    // A run that finds the flag set returns at once instead of queueing behind the other.
    if (!running_.compare_exchange_strong(idle, 1)) return;
    // Clears the flag on every way out of Run; if it stayed at 1, this app would never be checked
    // again.
    struct Clear {
      std::atomic<int32_t>& f;
      ~Clear() { f.store(0); }
    } clear{running_};
    auto running = app_->IsRunning();
    if (!running.ok()) {
      logger_.Warn("检查app是否运行失败", logkit::String("app", app_->ID()), logkit::Error(running.error()));
      return;
    }
    if (*running) return;
    if (auto err = app_->Start(); err) {
      logger_.Warn("启动app失败", logkit::String("app", app_->ID()), logkit::Error(err));
    }
  }

 private:
  const std::shared_ptr<App> app_;
  logkit::Logger logger_;
  std::atomic<int32_t> running_{0};
};

class ManagerImpl final : public Manager {
 public:
  ManagerImpl(logkit::Logger logger, xsync::Clock& clock, xexec::Runner& runner)
      : rotate_(clock), logger_(std::move(logger)), runner_(runner) {}

  ~ManagerImpl() override {
    // The scheduler is stopped first, then the first runs are waited for: their threads are
    // detached and still touch first_mu_ and first_cv_.
    rotate_.Stop()->Wait();
    std::unique_lock l(first_mu_);
    first_cv_.wait(l, [&] { return first_runs_ == 0; });
  }

  void Keep(const CommandApp& app, xsync::Duration period) override {
    Keep(std::make_shared<CommandProcess>(app, logger_, runner_), period);
  }

  void Keep(std::shared_ptr<App> app, xsync::Duration period) override {
    auto job = std::make_shared<Job>(std::move(app), logger_);
    {
      std::unique_lock l(mu_);
      apps_.push_back({job, period});
    }
    {
      // Counted before the thread exists, so the destructor cannot see zero while a first run is
      // about to begin.
      std::lock_guard l(first_mu_);
      ++first_runs_;
    }
    std::thread([this, job] {
      job->Run();
      std::lock_guard l(first_mu_);
      // Notified with the mutex held, so the destructor cannot wake and destroy the condition
      // variable during the call.
      if (--first_runs_ == 0) first_cv_.notify_all();
    }).detach();
    auto id = rotate_.AddFunc("@every " + xduration::StdString(period), [job] { job->Run(); });
    // Keep returns nothing, so a refused schedule cannot be reported to the caller and ends the
    // process.
    if (!id.ok()) {
      logger_.Error("keepalive schedule refused", logkit::Error(id.error()));
      std::abort();
    }
  }

  xerrors::Error Serve(const xsync::Context& ctx) override {
    rotate_.Start();
    // Blocks until the context is done; the scheduler works on its own meanwhile.
    xsync::Select(ctx.clock(), {&ctx.Done()});
    rotate_.Stop()->Wait();
    return {};
  }

 private:
  struct Entry {
    std::shared_ptr<Job> job;
    xsync::Duration period;
  };
  cron::Cron rotate_;
  std::shared_mutex mu_;
  std::vector<Entry> apps_;
  logkit::Logger logger_;
  xexec::Runner& runner_;
  std::mutex first_mu_;
  std::condition_variable first_cv_;
  int first_runs_ = 0;
};

}  // namespace

std::shared_ptr<Manager> New(logkit::Logger logger) {
  return New(std::move(logger), xsync::SystemClock(), xexec::Default());
}

std::shared_ptr<Manager> New(logkit::Logger logger, xsync::Clock& clock, xexec::Runner& runner) {
  return std::make_shared<ManagerImpl>(std::move(logger), clock, runner);
}

}  // namespace keepalive
