/*
 * Inflates gzip data piece by piece, handing each filled part of a stack buffer to the sink.
 * zlib's state carries over between feed() calls, so a piece may end anywhere in a member. The
 * first error is final.
 */
#include "common/src/tsext/gzip_inflater.h"

#include <climits>

namespace tsext {
namespace {

// windowBits 15 plus 16 accepts the gzip wrapper only.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

GzipInflater::GzipInflater() {
  initialized_ = inflateInit2(&stream_, kGzipWindowBits) == Z_OK;
  ok_ = initialized_;
  if (!ok_) error_ = "inflateInit2 failed";
}

GzipInflater::~GzipInflater() {
  if (initialized_) inflateEnd(&stream_);
}

bool GzipInflater::fail(const char* what) {
  ok_ = false;
  // zlib sets msg for some errors only; without it the text is `what` alone.
  error_ = stream_.msg != nullptr ? std::string(what) + ": " + stream_.msg : what;
  return false;
}

bool GzipInflater::feed(std::string_view data, const Sink& sink) {
  if (!ok_) return false;
  char buf[kChunk];
  while (!data.empty()) {
    // The reset waits until more bytes arrive, so complete() stays true when the input ends with
    // the member.
    if (member_ended_) {
      // Another member follows the one that ended.
      if (inflateReset(&stream_) != Z_OK) return fail("inflateReset failed");
      member_ended_ = false;
    }
    const std::size_t take = data.size() > UINT_MAX ? UINT_MAX : data.size();
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream_.avail_in = static_cast<uInt>(take);
    int rc = Z_OK;
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(buf);
      stream_.avail_out = sizeof buf;
      rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
        return fail("corrupt gzip data");
      }
      const std::size_t produced = sizeof buf - stream_.avail_out;
      if (produced > 0) sink(std::string_view(buf, produced));
    } while (rc != Z_STREAM_END && (stream_.avail_out == 0 || stream_.avail_in > 0) && rc != Z_BUF_ERROR);
    // Bytes left after a member's end belong to the next one: if 1 byte of 5 closes the member,
    // the other 4 go round the outer loop again.
    const std::size_t used = take - stream_.avail_in;
    data.remove_prefix(used);
    if (rc == Z_STREAM_END) {
      member_ended_ = true;
    } else if (used == 0) {
      break;  // everything given was consumed into zlib's window
    }
  }
  return true;
}

}  // namespace tsext
