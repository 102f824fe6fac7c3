/*
 * Collects a request body into one string under a size limit, inflating it on the way when its
 * encoding calls for that. ReadBody passes each piece the reader delivers either to one Inflater,
 * which keeps its zlib state between pieces, or straight to the output. Both paths measure the
 * limit against the output's size so far, and a failure stops the reader.
 */
#include "internal/httpsrv/body.h"

#include <zlib.h>

#include <algorithm>

#include "pkg/xstrings/xstrings.h"

namespace httpsrv {

namespace {

// A zlib stream that accepts both the gzip and the zlib wrapping, as HTTP
// clients send either for "deflate".
class Inflater {
 public:
  Inflater() { ok_ = inflateInit2(&z_, 15 + 32) == Z_OK; }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Appends what `data` unpacks to; stops with kTooLarge as soon as `out`
  // passes `max`.
  BodyStatus Feed(const char* data, size_t size, size_t max, std::string* out) {
    if (!ok_) return BodyStatus::kBadEncoding;
    while (size > 0 && !ended_) {
      // zlib counts in 32 bits.
      const uInt step = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
      z_.avail_in = step;
      // A full chunk means zlib may still hold output even with no input left, so the loop goes on
      // until a call leaves room in the chunk.
      do {
        char chunk[16384];
        z_.next_out = reinterpret_cast<Bytef*>(chunk);
        z_.avail_out = sizeof chunk;
        const int ret = inflate(&z_, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return BodyStatus::kBadEncoding;
        const size_t produced = sizeof chunk - z_.avail_out;
        // Checked before appending, so `out` never holds more than `max` bytes: with 90 held and a
        // `max` of 100, a chunk of 11 is refused whole.
        if (out->size() + produced > max) return BodyStatus::kTooLarge;
        out->append(chunk, produced);
        if (ret == Z_STREAM_END) {
          ended_ = true;  // what follows the stream is ignored
          break;
        }
        if (ret == Z_BUF_ERROR) break;
      } while (z_.avail_out == 0 || z_.avail_in > 0);
      const size_t used = step - z_.avail_in;
      data += used;
      size -= used;
      if (used == 0 && !ended_) break;
    }
    return BodyStatus::kOk;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace

bool IsSupportedEncoding(std::string_view encoding) {
  using xstrings::EqualFold;
  return encoding.empty() || EqualFold(encoding, "identity") || EqualFold(encoding, "gzip") ||
         EqualFold(encoding, "x-gzip") || EqualFold(encoding, "deflate");
}

// Names that IsSupportedEncoding refuses, such as "br", count as packed too.
bool IsPackedEncoding(std::string_view encoding) {
  return !encoding.empty() && !xstrings::EqualFold(encoding, "identity");
}

BodyStatus ReadBody(const httplib::ContentReader& reader, const httplib::Response& res, std::string_view encoding,
                    size_t max, std::string* out) {
  out->clear();
  BodyStatus status = BodyStatus::kOk;
  const bool packed = IsPackedEncoding(encoding);
  Inflater inflater;
  const bool read = reader([&](const char* data, size_t size) {
    if (packed) {
      status = inflater.Feed(data, size, max, out);
    } else if (out->size() + size > max) {
      status = BodyStatus::kTooLarge;
    } else {
      out->append(data, size);
    }
    return status == BodyStatus::kOk;
  });
  // Tested before `read`, because a callback that returns false also makes the reader fail, and
  // kReadFailed would then hide the real cause.
  if (status != BodyStatus::kOk) return status;
  if (!read) return res.status == 413 ? BodyStatus::kTooLarge : BodyStatus::kReadFailed;
  return BodyStatus::kOk;
}

}  // namespace httpsrv
