#pragma once
// VioWriter: the writing side of a connection that our layer feeds (an
// intercept's client connection, a transformation's next stage). It owns
// the output buffer; the write is started on first use for an unknown
// length, and complete() fixes the length to what was written, which lets
// the reader finish.
//
// Thread safety: used under the mutex of the continuation that started it.

#include <cstdint>
#include <string_view>

#include <ts/ts.h>

namespace tsext {

class VioWriter {
 public:
  VioWriter() = default;
  ~VioWriter() { release(); }
  VioWriter(const VioWriter&) = delete;
  VioWriter& operator=(const VioWriter&) = delete;

  // Starts writing to `target`; `cont` gets its events. Once.
  void start(TSVConn target, TSCont cont);
  bool started() const { return vio_ != nullptr; }
  // Appends to the output; false when not started, already complete, or the
  // buffer took less.
  bool write(std::string_view data);
  // Ends the output at what has been written; false when not started or
  // already complete.
  bool complete();
  bool completed() const { return completed_; }
  int64_t bytes() const { return bytes_; }
  // After the target asked for more room.
  void reenable();
  // Drops the buffer (the target is gone); nothing more can be written.
  void release();

 private:
  TSIOBuffer buffer_ = nullptr;
  TSIOBufferReader reader_ = nullptr;
  TSVIO vio_ = nullptr;
  int64_t bytes_ = 0;
  bool completed_ = false;
};

}  // namespace tsext
