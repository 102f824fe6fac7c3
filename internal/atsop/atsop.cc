#include "internal/atsop/atsop.h"

#include <utility>

#include "internal/global/errors.h"

namespace atsop {

namespace {

xerrors::Error NotBuilt() { return global::ErrorWithDescribe(global::ResourceNotFound(), kNotBuilt); }

// Stands in for the operator until it is built: the proxy is neither started
// nor watched, and every order says so.
class NotBuiltOperator final : public Operator, public conf::Watcher {
 public:
  explicit NotBuiltOperator(logkit::Logger logger) : logger_(std::move(logger)) {}

  xerrors::Error Serve(const xsync::Context& ctx) override {
    logger_.Warn("the proxy operator is not built yet: the proxy is neither started nor watched");
    xsync::Select(ctx.clock(), {&ctx.Done()});
    return ctx.Err();
  }

  xerrors::Error StartTs(bool) override { return NotBuilt(); }
  xerrors::Error StopTs(bool) override { return NotBuilt(); }
  xerrors::Error ClearCatchForSite(const std::string&, SiteOp, const std::vector<std::string>&) override {
    return NotBuilt();
  }
  xerrors::Error ClearCatchForNode(NodeOp) override { return NotBuilt(); }

  xerrors::Error Verify(const conf::Conf*, const conf::Conf&) override { return {}; }
  void Commit(const conf::Conf*, const conf::Conf&) override {}

 private:
  logkit::Logger logger_;
};

}  // namespace

std::shared_ptr<Operator> New(std::shared_ptr<sqlite::Database>, logkit::Logger logger, sub::CenterSub&,
                              std::shared_ptr<atscfggen::CfgGen>, std::shared_ptr<conf::Wrapper> wrapper,
                              entity::AtsConfiguration) {
  auto op = std::make_shared<NotBuiltOperator>(logger.With(logkit::String("SERVER", "ATSOP")));
  wrapper->Subscript(op.get());
  return op;
}

}  // namespace atsop
