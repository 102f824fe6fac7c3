/*
 * Feeds a connection from a buffer that this object owns. start() opens the write with INT64_MAX
 * as its length, write() adds bytes and wakes the target, and complete() replaces that length with
 * the number of bytes written.
 */
#include "common/src/tsext/vio_writer.h"

#include <climits>

namespace tsext {

void VioWriter::start(TSVConn target, TSCont cont) {
  if (vio_ != nullptr || buffer_ != nullptr) return;
  buffer_ = TSIOBufferCreate();
  reader_ = TSIOBufferReaderAlloc(buffer_);
  vio_ = TSVConnWrite(target, cont, reader_, INT64_MAX);
}

bool VioWriter::write(std::string_view data) {
  if (vio_ == nullptr || completed_) return false;
  if (data.empty()) return true;
  const int64_t written = TSIOBufferWrite(buffer_, data.data(), static_cast<int64_t>(data.size()));
  // Counts what the buffer took rather than what was offered, since complete() announces this
  // total as the final length.
  bytes_ += written;
  TSVIOReenable(vio_);
  return written == static_cast<int64_t>(data.size());
}

bool VioWriter::complete() {
  if (vio_ == nullptr || completed_) return false;
  completed_ = true;
  TSVIONBytesSet(vio_, bytes_);
  TSVIOReenable(vio_);
  return true;
}

void VioWriter::reenable() {
  if (vio_ != nullptr) TSVIOReenable(vio_);
}

void VioWriter::release() {
  if (buffer_ != nullptr) TSIOBufferDestroy(buffer_);  // frees its reader too
  buffer_ = nullptr;
  reader_ = nullptr;
  vio_ = nullptr;
}

}  // namespace tsext
