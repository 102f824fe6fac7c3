#pragma once
// Incremental framing of one HTTP/1.x request read off an intercepted
// connection: where the header block ends and how much body follows it.
//
// The intercept base feeds every piece the connection delivers; the framer
// hands back the header block once and the body in pieces (chunked bodies
// decoded), and says when the request is complete. It knows nothing of the
// proxy, so it is tested on its own.
//
// Bounds: a header block over kMaxHeaderBytes or a body over kMaxBodyBytes
// is an error, so a peer cannot make the intercept buffer without limit.
//
// Thread safety: one framer per connection, used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsext {

class RequestFramer {
 public:
  static constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
  static constexpr std::size_t kMaxBodyBytes = 16 * 1024 * 1024;

  enum class Status { kNeedMore, kComplete, kError };

  struct Output {
    // The header block (request line and fields, through the blank line),
    // set on the call that completes it.
    std::optional<std::string> header;
    // Body bytes found by this call, in order, chunk framing removed.
    std::vector<std::string> body_pieces;
  };

  // Consumes `data` (any split of the connection's bytes). Bytes after the
  // end of the request are ignored.
  Status feed(std::string_view data, Output& out);

  Status status() const { return status_; }
  const std::string& error() const { return error_; }
  // The request method from the request line ("" until the header is read).
  const std::string& method() const { return method_; }
  // The first value of a header field (case-insensitive name), if present.
  std::optional<std::string> field(std::string_view name) const;

 private:
  enum class Phase { kHeader, kFixedBody, kChunkSize, kChunkData, kChunkDataEnd, kTrailer, kDone };

  Status fail(std::string message);
  Status parseHeader(Output& out);
  Status feedBody(std::string_view data, Output& out);

  Phase phase_ = Phase::kHeader;
  Status status_ = Status::kNeedMore;
  std::string error_;
  std::string header_buf_;
  std::string method_;
  std::vector<std::pair<std::string, std::string>> fields_;
  uint64_t remaining_ = 0;  // bytes left of the fixed body or current chunk
  uint64_t body_total_ = 0;
  std::string line_buf_;  // partial chunk-size or trailer line
};

}  // namespace tsext
