#pragma once
// The batcher of the pipe readers: records go in one by one and leave in
// lists of up to `size` records, handed on when the list is full, at every
// tick of `interval` when it holds anything (also in a quiet spell without
// new records), and when the batcher ends, so no record is dropped on a stop.
//
// `BatchBuffer` is the bookkeeping alone (one thread); `RunBatcher` is the
// task around it, fed through a channel.
//
// Thread safety: a BatchBuffer belongs to one task; RunBatcher runs on the
// task that calls it.

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "pkg/xsync/chan.h"
#include "pkg/xsync/context.h"
#include "pkg/xsync/waitable.h"

namespace loggrips {

template <typename T>
class BatchBuffer {
 public:
  explicit BatchBuffer(size_t size) : size_(size == 0 ? 1 : size) { buf_.reserve(size_); }

  // Appends `record`; the full list when it reached the size.
  std::optional<std::vector<T>> Add(T&& record) {
    buf_.push_back(std::move(record));
    if (buf_.size() < size_) return std::nullopt;
    return Take();
  }
  bool Empty() const { return buf_.empty(); }
  size_t Size() const { return buf_.size(); }
  // The records held so far; the buffer starts over.
  std::vector<T> Take() {
    std::vector<T> out;
    out.reserve(size_);
    out.swap(buf_);
    return out;
  }

 private:
  const size_t size_;
  std::vector<T> buf_;
};

// Reads `in` until it is closed or `ctx` ends and hands batches to
// `callback` on this task. The tick starts with the call and comes again one
// interval after the last tick or the last full batch, whichever was later.
template <typename T>
void RunBatcher(const xsync::Context& ctx, xsync::Chan<T>& in, size_t size, xsync::Duration interval,
                const std::function<void(std::vector<T>)>& callback) {
  xsync::Clock& clock = ctx.clock();
  BatchBuffer<T> buf(size);
  auto next = clock.Now() + interval;
  auto flush = [&] {
    if (!buf.Empty()) callback(buf.Take());
  };
  for (;;) {
    int ready = xsync::Select(clock, {&in.Readable(), &ctx.Done()}, next);
    if (ready == 0) {
      auto record = in.TryRecv();
      if (!record) {
        if (in.Closed()) break;
        continue;
      }
      if (auto full = buf.Add(std::move(*record))) {
        callback(std::move(*full));
        next = clock.Now() + interval;
      }
    } else if (ready == 1) {
      break;
    } else {
      flush();
      next += interval;
      if (auto now = clock.Now(); next <= now) next = now + interval;
    }
  }
  // Records already handed over still go out.
  while (auto record = in.TryRecv()) {
    if (auto full = buf.Add(std::move(*record))) callback(std::move(*full));
  }
  flush();
}

}  // namespace loggrips
