#pragma once
// Bounded rings of the most recent items.
//
// `RingBuffer` is a plain fixed-capacity FIFO that refuses to overwrite:
// WriteOne fails with "ringbuffer is full", ReadOne with "ringbuffer is
// empty". `RingBuffer2` keeps the last `capacity` items, dropping the oldest
// to make room (the heartbeat keeps its last ten error-log lines in one).
// A ring of capacity 0 holds nothing: it is always both full and empty.
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/xerrors/error.h"

namespace ringbuffer {

inline xerrors::Error ErrIsFull() { return xerrors::Error::Plain("ringbuffer is full"); }
inline xerrors::Error ErrIsEmpty() { return xerrors::Error::Plain("ringbuffer is empty"); }

template <typename T>
class RingBuffer {
 public:
  explicit RingBuffer(size_t capacity) : buf_(capacity), size_(capacity) {}

  xerrors::Error WriteOne(T v) {
    std::lock_guard l(mu_);
    return WriteOneLocked(std::move(v));
  }

  xerrors::Result<T> ReadOne() {
    std::lock_guard l(mu_);
    return ReadOneLocked();
  }

  bool IsFull() const {
    std::lock_guard l(mu_);
    return FullLocked();
  }

  // All items, oldest first.
  std::vector<T> Arrays() const {
    std::lock_guard l(mu_);
    std::vector<T> out;
    if (size_ == 0 || (r_ == w_ && !is_full_)) return out;
    size_t n = is_full_ ? size_ : (w_ + size_ - r_) % size_;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(buf_[(r_ + i) % size_]);
    return out;
  }

 private:
  template <typename>
  friend class RingBuffer2;

  bool FullLocked() const { return size_ == 0 || is_full_; }

  xerrors::Error WriteOneLocked(T v) {
    if (FullLocked()) return ErrIsFull();
    buf_[w_] = std::move(v);
    w_ = (w_ + 1) % size_;
    if (w_ == r_) is_full_ = true;
    return {};
  }

  xerrors::Result<T> ReadOneLocked() {
    if (size_ == 0 || (r_ == w_ && !is_full_)) return ErrIsEmpty();
    T v = std::move(buf_[r_]);
    buf_[r_] = T{};
    r_ = (r_ + 1) % size_;
    is_full_ = false;
    return v;
  }

  std::vector<T> buf_;
  const size_t size_;
  size_t r_ = 0;
  size_t w_ = 0;
  bool is_full_ = false;
  mutable std::mutex mu_;
};

template <typename T>
class RingBuffer2 {
 public:
  explicit RingBuffer2(size_t capacity) : inner_(capacity) {}

  // Appends `v`, first dropping the oldest item when the ring is full; drop
  // and write are one step for other writers.
  void WriteOne(T v) {
    std::lock_guard l(mu_);
    std::lock_guard il(inner_.mu_);
    if (inner_.FullLocked()) (void)inner_.ReadOneLocked();
    (void)inner_.WriteOneLocked(std::move(v));
  }

  // A copy of the contents, oldest first.
  std::vector<T> Arrays() const { return inner_.Arrays(); }

 private:
  std::mutex mu_;
  RingBuffer<T> inner_;
};

}  // namespace ringbuffer
