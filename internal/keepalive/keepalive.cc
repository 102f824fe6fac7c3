#include "internal/keepalive/keepalive.h"

#include <utility>

#include "pkg/xsync/waitable.h"

namespace keepalive {

namespace {

// Stands in for the manager until it is built: remembers the entries and
// says that none of them is looked after.
class NotBuiltManager final : public Manager {
 public:
  explicit NotBuiltManager(logkit::Logger logger) : logger_(std::move(logger)) {}

  void Keep(const CommandApp& app, xsync::Duration) override {
    std::lock_guard l(mu_);
    apps_.push_back(app);
  }

  xerrors::Error Serve(const xsync::Context& ctx) override {
    std::vector<CommandApp> apps;
    {
      std::lock_guard l(mu_);
      apps = apps_;
    }
    for (const auto& app : apps) {
      logger_.Warn("the keep-alive manager is not built yet: the side process is not checked or restarted",
                   logkit::String("name", app.name));
    }
    xsync::Select(ctx.clock(), {&ctx.Done()});
    return ctx.Err();
  }

 private:
  logkit::Logger logger_;
  std::mutex mu_;
  std::vector<CommandApp> apps_;
};

}  // namespace

std::shared_ptr<Manager> New(logkit::Logger logger) { return std::make_shared<NotBuiltManager>(std::move(logger)); }

}  // namespace keepalive
