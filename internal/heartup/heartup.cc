#include "internal/heartup/heartup.h"

#include <utility>

#include "pkg/xnet/url/url.h"
#include "pkg/xsync/waitable.h"

namespace heartup {

namespace {

// Stands in for the heartbeat until it is built: checks the addresses,
// sends nothing.
class NotBuiltHeartUp final : public HeartUp {
 public:
  explicit NotBuiltHeartUp(logkit::Logger logger) : logger_(std::move(logger)) {}

  xerrors::Error Serve(const xsync::Context& ctx) override {
    logger_.Warn("the heartbeat is not built yet: no heartbeat or node status is sent");
    xsync::Select(ctx.clock(), {&ctx.Done()});
    return ctx.Err();
  }
  xerrors::Error Verify(const conf::Conf*, const conf::Conf& proposed) override { return CheckAddresses(proposed); }
  void Commit(const conf::Conf*, const conf::Conf&) override {}

 private:
  logkit::Logger logger_;
};

}  // namespace

xerrors::Error CheckAddresses(const conf::Conf& c) {
  const std::string& heart = c.heartOption.addr;
  const std::string& status = c.reportOption.upSatatUrl;
  if (heart.empty() && status.empty()) return {};
  if (url::IsHttpUrl(heart) && url::IsHttpUrl(status)) return {};
  return xerrors::Error::Plain("invalid url format");
}

xerrors::Result<std::shared_ptr<HeartUp>> New(std::shared_ptr<conf::Wrapper> wrapper, logkit::Logger logger,
                                              std::shared_ptr<atsop::Operator>, std::shared_ptr<stats::FlowStats>,
                                              std::shared_ptr<stats::ReportCountStats>, sub::CenterSub&,
                                              std::shared_ptr<atscfggen::CfgGen>) {
  if (auto err = CheckAddresses(*wrapper->Current()); err) return err;
  auto heart = std::make_shared<NotBuiltHeartUp>(std::move(logger));
  wrapper->Subscript(heart.get());
  return std::shared_ptr<HeartUp>(heart);
}

}  // namespace heartup
