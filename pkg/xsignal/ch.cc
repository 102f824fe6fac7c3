#include "pkg/xsignal/ch.h"

#include <condition_variable>
#include <mutex>

namespace xsignal {

struct Ch::Impl final : xsync::Waitable {
  explicit Impl(size_t s) : slots(s == 0 ? 1 : s) {}
  const size_t slots;
  mutable std::mutex mu;
  std::condition_variable cv;
  size_t pending = 0;
  mutable xsync::WakerList wakers;

  bool Ready() const override {
    std::lock_guard l(mu);
    return pending > 0;
  }
  void AddWaker(xsync::Waker* w) const override { wakers.Add(w); }
  void RemoveWaker(xsync::Waker* w) const override { wakers.Remove(w); }
};

Ch::Ch(size_t slots) : impl_(std::make_unique<Impl>(slots)) {}
Ch::~Ch() = default;

void Ch::Signal() {
  {
    std::lock_guard l(impl_->mu);
    if (impl_->pending >= impl_->slots) return;
    ++impl_->pending;
    impl_->cv.notify_one();
  }
  impl_->wakers.NotifyAll();
}

void Ch::Wait() {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->pending > 0; });
  --impl_->pending;
}

bool Ch::IsReady() {
  std::lock_guard l(impl_->mu);
  if (impl_->pending == 0) return false;
  --impl_->pending;
  return true;
}

const xsync::Waitable& Ch::RawChan() const { return *impl_; }

}  // namespace xsignal
