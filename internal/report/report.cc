#include "internal/report/report.h"

#include <utility>

#include "internal/global/errors.h"
#include "pkg/xnet/url/url.h"
#include "pkg/xsync/waitable.h"

namespace report {

namespace {

// Stands in for the uploader until it is built: checks the configuration,
// uploads nothing.
class NotBuiltReporter final : public Reporter {
 public:
  explicit NotBuiltReporter(logkit::Logger logger) : logger_(std::move(logger)) {}

  xerrors::Error Serve(const xsync::Context& ctx) override {
    logger_.Warn("the uploader is not built yet: no log or statistics pack is uploaded");
    xsync::Select(ctx.clock(), {&ctx.Done()});
    return ctx.Err();
  }
  xerrors::Error Verify(const conf::Conf*, const conf::Conf& proposed) override { return CheckConfig(proposed); }
  void Commit(const conf::Conf*, const conf::Conf&) override {}

 private:
  logkit::Logger logger_;
};

}  // namespace

xerrors::Error CheckConfig(const conf::Conf& c) {
  const std::string& upload = c.reportOption.uploadHttpUrl;
  if (!upload.empty() && !url::IsValidUrl(upload)) {
    return global::ErrorWithDescribe(global::InvalidConfig(), "无效的report配置");
  }
  return {};
}

xerrors::Result<std::shared_ptr<Reporter>> New(std::shared_ptr<conf::Wrapper> wrapper,
                                               std::shared_ptr<backend::Backend>, std::shared_ptr<stats::FlowStats>,
                                               logkit::Logger logger, std::shared_ptr<atscfggen::CfgGen>,
                                               sub::CenterSub&, std::shared_ptr<stats::ReportCountStats>) {
  if (auto err = CheckConfig(*wrapper->Current()); err) return err;
  auto reporter = std::make_shared<NotBuiltReporter>(std::move(logger));
  wrapper->Subscript(reporter.get());
  return std::shared_ptr<Reporter>(reporter);
}

}  // namespace report
