#pragma once
// Streaming gzip compression on zlib, with byte counters.
//
// The core of GzipDeflateTransformation, kept free of the proxy so it can be
// tested: feed() the body in pieces, finish() once, and collect the gzip
// member that the pieces of output form together.
//
// Counters: when given, `in_bytes` is raised by every body byte consumed and
// `out_bytes` by every compressed byte produced (gzip header and trailer
// included). They are plain pointers into the caller's per-transaction
// state and are only touched by the thread that feeds the deflater.
//
// Thread safety: one deflater per body, one thread at a time.

#include <cstdint>
#include <string>
#include <string_view>

#include <zlib.h>

namespace tsext {

class GzipDeflater {
 public:
  // `level` is zlib's 0..9, or -1 for its default; anything else counts as -1.
  explicit GzipDeflater(int level, int64_t* in_bytes = nullptr, int64_t* out_bytes = nullptr);
  ~GzipDeflater();
  GzipDeflater(const GzipDeflater&) = delete;
  GzipDeflater& operator=(const GzipDeflater&) = delete;

  // Compresses `data`, appending whatever output zlib releases to `out`.
  // False once the stream has failed (ok() tells the same).
  bool feed(std::string_view data, std::string& out);
  // Ends the stream, appending the rest of the output and the trailer.
  bool finish(std::string& out);

  bool ok() const { return ok_; }
  int level() const { return level_; }

 private:
  bool run(std::string_view data, int flush, std::string& out);

  z_stream stream_{};
  int level_;
  bool initialized_ = false;
  bool ok_ = false;
  bool finished_ = false;
  int64_t* in_bytes_;
  int64_t* out_bytes_;
};

}  // namespace tsext
