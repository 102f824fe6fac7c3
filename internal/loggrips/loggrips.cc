#include "internal/loggrips/loggrips.h"

#include <utility>

#include "pkg/xsync/waitable.h"

namespace loggrips {

namespace {

// Stands in for the gripper until it is built: reads no pipe.
class NotBuiltGripper final : public Gripper {
 public:
  explicit NotBuiltGripper(logkit::Logger logger) : logger_(std::move(logger)) {}

  xerrors::Error Serve(const xsync::Context& ctx) override {
    logger_.Warn("the log gripper is not built yet: the access-log, real-flow and security-event pipes are not read");
    xsync::Select(ctx.clock(), {&ctx.Done()});
    return ctx.Err();
  }

 private:
  logkit::Logger logger_;
};

}  // namespace

xerrors::Result<std::shared_ptr<Gripper>> New(logkit::Logger logger, sub::CenterSub&, const entity::Conf& snapshot,
                                              std::shared_ptr<atscfggen::CfgGen>) {
  if (snapshot.tsMgrOption.AtsAccessLogNamedPipe.empty()) return xerrors::Error::Plain("没有ats原始日志管道配置路径");
  if (snapshot.reportOption.realFlowPath.empty()) return xerrors::Error::Plain("没有ats真实流量管道配置路径");
  if (snapshot.reportOption.WAFLoggingPath.empty()) return xerrors::Error::Plain("没有ats防火墙数据管道配置路径");
  return std::shared_ptr<Gripper>(std::make_shared<NotBuiltGripper>(std::move(logger)));
}

}  // namespace loggrips
