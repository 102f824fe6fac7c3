#pragma once
// A multipart/form-data reader for request bodies that arrive in pieces: it
// is fed the bytes as they come and hands each part's head, then the bytes
// of the parts its caller takes, to the caller. It holds at most one part
// head and a delimiter's length of data at a time, scans without recursion,
// and bounds what a form may make it do: the size of a part head and of each
// of its lines, the number of parts, and the bytes it reads and drops (the
// preamble, delimiters, heads, parts not taken, the epilogue).
//
// Thread safety: one reader per body, used by one task.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dl {

struct MultipartLimits {
  size_t max_line = 8192;               // one line of a part head
  size_t max_head = 16384;              // a part head, its lines joined by CRLF
  size_t max_parts = 128;
  uint64_t max_other = uint64_t{1} << 20;  // bytes read besides taken parts' data
};

// A part's head: the form field name and file name of its
// Content-Disposition ("form-data" only; others give no name), and its
// Content-Type.
struct PartHead {
  std::string name;
  std::string filename;
  std::string content_type;
};

// The error texts of a form the reader refuses.
inline constexpr char kMalformedForm[] = "multipart: malformed form data";
inline constexpr char kHeadTooLarge[] = "multipart: part header too large";
inline constexpr char kTooManyParts[] = "multipart: too many parts";
inline constexpr char kFormTooLarge[] = "multipart: message too large";

// The boundary parameter of a multipart Content-Type: 1 to 70 characters,
// quoted or not. Nothing when it is missing or not a valid boundary.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

class MultipartReader {
 public:
  // What the caller does with a part: read its data, skip it, or stop.
  enum class Want { kData, kSkip, kStop };
  enum class Status {
    kMore,     // a complete form needs more bytes
    kDone,     // the closing delimiter was read; later bytes are dropped
    kStopped,  // the caller stopped
    kFailed,   // a malformed form or a limit: error()
  };
  using PartFn = std::function<Want(const PartHead& head)>;
  // False stops the reading.
  using DataFn = std::function<bool(const char* data, size_t n)>;

  MultipartReader(std::string boundary, MultipartLimits limits, PartFn on_part, DataFn on_data);

  Status Feed(const char* data, size_t n);
  Status Feed(std::string_view data) { return Feed(data.data(), data.size()); }
  Status status() const { return status_; }
  // The refusal's text when the status is kFailed.
  const std::string& error() const { return error_; }
  // The number of part heads read.
  size_t parts() const { return parts_; }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHead, kData, kEpilogue };

  // Steps over the buffer until it needs more bytes or the reading ends.
  void Run();
  void Fail(const char* text);
  // Consumes `n` bytes that are read and dropped; false when that passes the
  // limit (the reader has failed).
  bool Drop(size_t n);
  // Reads the part head at the start of the pending bytes; false when more
  // bytes are needed or the reader has failed.
  bool ReadHead();
  std::string_view Pending() const { return std::string_view(buf_).substr(pos_); }

  const std::string delimiter_;  // CRLF "--" boundary
  const MultipartLimits limits_;
  PartFn on_part_;
  DataFn on_data_;
  State state_ = State::kPreamble;
  Status status_ = Status::kMore;
  std::string error_;
  Want want_ = Want::kSkip;
  std::string buf_;
  size_t pos_ = 0;       // the first byte of buf_ not yet consumed
  // Bytes of a delimiter's padding, or of a head, already searched for
  // their end: a form sent a byte at a time is still read in linear time.
  size_t scanned_ = 0;
  size_t parts_ = 0;
  // The reader starts with a CRLF of its own so that a delimiter at the
  // body's very start is found like every other; it is not counted.
  int64_t dropped_ = -2;
};

}  // namespace dl
