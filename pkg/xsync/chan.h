#pragma once
// A bounded, closable FIFO channel between tasks, with waits that end on a
// context or a deadline. Capacity is at least one slot.
//
// Thread safety: every member may be used from any thread, by any number of
// senders and receivers.

#include <deque>
#include <mutex>
#include <optional>

#include "pkg/xsync/context.h"
#include "pkg/xsync/waitable.h"

namespace xsync {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 1) : cap_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks while full. False when the channel is closed or `ctx` ends first.
  bool Send(T v, const Context& ctx) {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (closed_) return false;
        if (q_.size() < cap_) {
          q_.push_back(std::move(v));
          readable_.wakers.NotifyAll();
          return true;
        }
      }
      if (Select(ctx.clock(), {&writable_, &ctx.Done()}) == 1) return false;
    }
  }

  // False when full or closed.
  bool TrySend(T v) {
    std::lock_guard l(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    readable_.wakers.NotifyAll();
    return true;
  }

  // The next value; nullopt when the channel is closed and drained, when `ctx`
  // ends first, or when `deadline` passes.
  std::optional<T> Recv(const Context& ctx, std::optional<TimePoint> deadline = std::nullopt) {
    for (;;) {
      if (auto v = TryRecv()) return v;
      {
        std::lock_guard l(mu_);
        if (closed_ && q_.empty()) return std::nullopt;
      }
      if (Select(ctx.clock(), {&readable_, &ctx.Done()}, deadline) != 0) {
        return TryRecv();  // a value that raced the cancellation still counts
      }
    }
  }

  std::optional<T> TryRecv() {
    std::lock_guard l(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    writable_.wakers.NotifyAll();
    return v;
  }

  // Senders fail from now on; receivers drain what is queued, then get nullopt.
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    readable_.wakers.NotifyAll();
    writable_.wakers.NotifyAll();
  }

  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }

  // Ready when a value is queued or the channel is closed.
  const Waitable& Readable() const { return readable_; }

 private:
  struct Side final : Waitable {
    Side(const Chan* c, bool r) : chan(c), read(r) {}
    const Chan* chan;
    bool read;
    mutable WakerList wakers;
    bool Ready() const override {
      std::lock_guard l(chan->mu_);
      return chan->closed_ || (read ? !chan->q_.empty() : chan->q_.size() < chan->cap_);
    }
    void AddWaker(Waker* w) const override { wakers.Add(w); }
    void RemoveWaker(Waker* w) const override { wakers.Remove(w); }
  };

  const size_t cap_;
  mutable std::mutex mu_;
  std::deque<T> q_;
  bool closed_ = false;
  Side readable_{this, true};
  Side writable_{this, false};
};

}  // namespace xsync
