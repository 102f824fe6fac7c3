#pragma once
// Streaming gzip decompression on zlib, the core of
// GzipInflateTransformation, kept free of the proxy so it can be tested.
//
// feed() the compressed body in pieces; the output goes to the sink in
// pieces of at most kChunk bytes as zlib releases it, so a small body that
// inflates to a large one is never held whole. Several gzip members one
// after another inflate to their concatenation, as gzip(1) does.
//
// Thread safety: one inflater per body, one thread at a time.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <zlib.h>

namespace tsext {

class GzipInflater {
 public:
  static constexpr std::size_t kChunk = 16 * 1024;
  using Sink = std::function<void(std::string_view)>;

  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // False once the stream is broken (error() says why); nothing more is
  // inflated after that.
  bool feed(std::string_view data, const Sink& sink);
  // True when the input so far ends at the end of a gzip member.
  bool complete() const { return ok_ && member_ended_; }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(const char* what);

  z_stream stream_{};
  bool initialized_ = false;
  bool ok_ = false;
  bool member_ended_ = false;
  std::string error_;
};

}  // namespace tsext
