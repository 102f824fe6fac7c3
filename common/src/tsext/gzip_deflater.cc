/*
 * Drives zlib's deflate through a fixed stack buffer, appending each filled part to the caller's
 * string. feed() and finish() share run() and differ in the flush mode they pass. After finish(),
 * or once the stream has failed, both refuse further work.
 */
#include "common/src/tsext/gzip_deflater.h"

#include <climits>

namespace tsext {
namespace {

// windowBits 15 plus 16 selects the gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
constexpr std::size_t kChunk = 16 * 1024;

}  // namespace

// A level such as 42 becomes Z_DEFAULT_COMPRESSION here, because deflateInit2 would reject it.
GzipDeflater::GzipDeflater(int level, int64_t* in_bytes, int64_t* out_bytes)
    : level_(level >= 0 && level <= 9 ? level : Z_DEFAULT_COMPRESSION), in_bytes_(in_bytes), out_bytes_(out_bytes) {
  initialized_ = deflateInit2(&stream_, level_, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
  ok_ = initialized_;
}

GzipDeflater::~GzipDeflater() {
  if (initialized_) deflateEnd(&stream_);
}

bool GzipDeflater::run(std::string_view data, int flush, std::string& out) {
  char buf[kChunk];
  while (true) {
    // zlib counts in uInt; hand over at most that much at a time.
    std::size_t take = data.size() > UINT_MAX ? UINT_MAX : data.size();
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(take);
    // Only the last slice carries the caller's flush mode; Z_FINISH on an earlier one would end
    // the stream too soon.
    const bool last_slice = take == data.size();
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(buf);
      stream_.avail_out = sizeof buf;
      int rc = deflate(&stream_, last_slice ? flush : Z_NO_FLUSH);
      // Z_BUF_ERROR is no failure: when output exactly fills the buffer, the extra call may have
      // nothing to do, produces 0 bytes and ends the loop.
      if (rc == Z_STREAM_ERROR) {
        ok_ = false;
        return false;
      }
      std::size_t produced = sizeof buf - stream_.avail_out;
      out.append(buf, produced);
      if (out_bytes_ != nullptr) *out_bytes_ += static_cast<int64_t>(produced);
      if (rc == Z_STREAM_END) break;
    } while (stream_.avail_out == 0 || stream_.avail_in > 0);
    if (in_bytes_ != nullptr) *in_bytes_ += static_cast<int64_t>(take);
    data.remove_prefix(take);
    if (data.empty()) return true;
  }
}

bool GzipDeflater::feed(std::string_view data, std::string& out) {
  if (!ok_ || finished_) return false;
  if (data.empty()) return true;
  return run(data, Z_NO_FLUSH, out);
}

bool GzipDeflater::finish(std::string& out) {
  if (!ok_ || finished_) return false;
  bool done = run(std::string_view(), Z_FINISH, out);
  // Set on failure too, so the stream is never finished twice.
  finished_ = true;
  return done;
}

}  // namespace tsext
