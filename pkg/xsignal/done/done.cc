#include "pkg/xsignal/done/done.h"

namespace done {
namespace {

class Instance final : public DoneCloser {
 public:
  bool IsDone() const override { return event_.IsSet(); }
  const xsync::Waitable& Wait() const override { return event_; }
  xerrors::Error WaitWithContext(const xsync::Context& ctx) const override {
    xsync::Select(ctx.clock(), {&event_, &ctx.Done()});
    return ctx.Err();
  }
  xerrors::Error Close() override {
    event_.Set();
    return {};
  }

 private:
  xsync::Event event_;
};

}  // namespace

std::shared_ptr<DoneCloser> New() { return std::make_shared<Instance>(); }

}  // namespace done
