#include "internal/stats/stats.h"

#include "pkg/xsync/waitable.h"

namespace stats {

xerrors::Error FlowStats::Serve(const xsync::Context& ctx) {
  xsync::Select(ctx.clock(), {&ctx.Done()});
  return ctx.Err();
}

std::shared_ptr<FlowStats> NewFlowStats(const entity::ReportConfiguration& report) {
  return std::make_shared<FlowStats>(report.pre1minute);
}

xerrors::Error ReportCountStats::Serve(const xsync::Context& ctx) {
  xsync::Select(ctx.clock(), {&ctx.Done()});
  return ctx.Err();
}

}  // namespace stats
