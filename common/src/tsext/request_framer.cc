/*
 * Turns the bytes of one request into a header block and decoded body pieces, however they are
 * split. feed() gathers bytes in header_buf_ until a blank line, then parseHeader() reads the
 * fields and picks the phase that says how the body is framed. feedBody() runs from that phase on,
 * first over the bytes that came behind the header and then over each later feed. What must
 * outlast a call is in phase_, remaining_, body_total_ and line_buf_. Completion and failure are
 * both final.
 */
#include "common/src/tsext/request_framer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tsext {
namespace {

constexpr std::size_t kMaxLineBytes = 4096;

// The size test comes first because std::equal reads as many characters of `b` as `a` has. The
// casts are needed since std::tolower is undefined for negative char values.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Drops "\r" at the back only, so lines ended by CRLF and by a bare line feed come out alike. The
// result points into the caller's storage.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Takes one line (through "\n") from `data` into `buf`; true once complete,
// with `buf` holding the line without its line end.
bool takeLine(std::string_view& data, std::string& buf, bool& too_long) {
  auto nl = data.find('\n');
  std::string_view part = nl == std::string_view::npos ? data : data.substr(0, nl);
  buf.append(part);
  data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
  too_long = buf.size() > kMaxLineBytes;
  if (nl == std::string_view::npos) return false;
  // Done on the joined buffer, so a "\r" that ended one feed is still removed when its "\n" opens
  // the next.
  if (!buf.empty() && buf.back() == '\r') buf.pop_back();
  return true;
}

}  // namespace

RequestFramer::Status RequestFramer::fail(std::string message) {
  error_ = std::move(message);
  phase_ = Phase::kDone;
  status_ = Status::kError;
  return status_;
}

std::optional<std::string> RequestFramer::field(std::string_view name) const {
  for (const auto& [key, value] : fields_) {
    if (equalsNoCase(key, name)) return value;
  }
  return std::nullopt;
}

RequestFramer::Status RequestFramer::feed(std::string_view data, Output& out) {
  // Once complete or failed, the framer ignores further bytes and leaves `out` untouched.
  if (status_ != Status::kNeedMore) return status_;
  if (phase_ == Phase::kHeader) {
    // Search only the new bytes (plus the three before them) for the end of
    // the header block, so a header that arrives byte by byte stays linear.
    const std::size_t old_size = header_buf_.size();
    header_buf_.append(data);
    // Three bytes back is enough: at worst "\r\n\r" was already there and only the last "\n" is
    // new. With 20 old bytes the search starts at 17.
    const std::size_t from = old_size >= 3 ? old_size - 3 : 0;
    std::size_t end = std::string::npos;
    std::size_t crlf = header_buf_.find("\r\n\r\n", from);
    std::size_t lflf = header_buf_.find("\n\n", from);
    if (crlf != std::string::npos) end = crlf + 4;
    // The earlier end wins, as a later match may lie in the body. For "GET /x HTTP/1.0\nHost:
    // a\n\n" the match is at 23 and `end` is 25.
    if (lflf != std::string::npos && (end == std::string::npos || lflf + 2 < end)) end = lflf + 2;
    if (end == std::string::npos) {
      if (header_buf_.size() > kMaxHeaderBytes) return fail("request header too large");
      return status_;
    }
    if (end > kMaxHeaderBytes) return fail("request header too large");
    // Body bytes that arrived with the header; they must be copied out before the resize cuts them
    // off.
    std::string rest = header_buf_.substr(end);
    header_buf_.resize(end);
    // kNeedMore here means the header was accepted, even when no body follows; phase_ tells the
    // two apart. A refused header never reaches `out`.
    if (parseHeader(out) != Status::kNeedMore) return status_;
    out.header = header_buf_;
    if (phase_ == Phase::kDone) {
      status_ = Status::kComplete;
      return status_;
    }
    return feedBody(rest, out);
  }
  return feedBody(data, out);
}

// Needs a complete block in header_buf_: the "\n" feed() has found there is what makes `first_end
// + 1` valid.
RequestFramer::Status RequestFramer::parseHeader(Output&) {
  std::string_view block(header_buf_);
  auto first_end = block.find('\n');
  std::string_view request_line = trim(block.substr(0, first_end));
  auto sp = request_line.find(' ');
  if (sp == std::string_view::npos || sp == 0) return fail("malformed request line");
  method_ = std::string(request_line.substr(0, sp));
  block.remove_prefix(first_end + 1);
  while (!block.empty()) {
    auto nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
    line = trim(line);
    if (line.empty()) break;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("malformed header field");
    fields_.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }

  std::optional<std::string> transfer_encoding;
  std::optional<uint64_t> content_length;
  for (const auto& [key, value] : fields_) {
    if (equalsNoCase(key, "Transfer-Encoding")) {
      // Repeated fields are joined in order into one list, so "gzip" and then "chunked" reads as
      // "gzip,chunked".
      transfer_encoding = transfer_encoding ? *transfer_encoding + "," + value : value;
    } else if (equalsNoCase(key, "Content-Length")) {
      uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // from_chars stops at the first non-digit, so the whole value must be used up: "1x" stops at
      // "x" and is refused. A number too big for 64 bits sets `ec`.
      if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) {
        return fail("invalid Content-Length");
      }
      if (content_length && *content_length != n) return fail("conflicting Content-Length fields");
      content_length = n;
    }
  }
  // Takes precedence over a Content-Length, which has been checked above but then plays no part in
  // the framing.
  if (transfer_encoding) {
    // Only a final "chunked" coding can be framed here.
    std::string_view te = trim(*transfer_encoding);
    auto comma = te.rfind(',');
    std::string_view last = trim(comma == std::string_view::npos ? te : te.substr(comma + 1));
    if (!equalsNoCase(last, "chunked")) return fail("unsupported Transfer-Encoding");
    phase_ = Phase::kChunkSize;
    return status_;
  }
  if (content_length && *content_length > 0) {
    if (*content_length > kMaxBodyBytes) return fail("request body too large");
    remaining_ = *content_length;
    phase_ = Phase::kFixedBody;
    return status_;
  }
  phase_ = Phase::kDone;
  return status_;
}

// Loops until the request is done or `data` runs out in mid-phase; the next call resumes in the
// same phase.
RequestFramer::Status RequestFramer::feedBody(std::string_view data, Output& out) {
  bool too_long = false;
  while (phase_ != Phase::kDone) {
    switch (phase_) {
      case Phase::kFixedBody:
      case Phase::kChunkData: {
        if (data.empty()) return status_;
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(remaining_, data.size()));
        body_total_ += n;
        // Counts over all chunks: a 16 MiB chunk passes the size check on its own, but one more
        // byte in a second chunk fails here.
        if (body_total_ > kMaxBodyBytes) return fail("request body too large");
        out.body_pieces.emplace_back(data.substr(0, n));
        data.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ == 0) phase_ = phase_ == Phase::kFixedBody ? Phase::kDone : Phase::kChunkDataEnd;
        break;
      }
      case Phase::kChunkSize: {
        if (!takeLine(data, line_buf_, too_long)) {
          if (too_long) return fail("chunk size line too long");
          return status_;
        }
        std::string_view line = trim(line_buf_);
        // Cuts off chunk extensions: "a;ext=1" leaves "a", which is 10 bytes in hex.
        line = line.substr(0, line.find(';'));
        line = trim(line);
        uint64_t size = 0;
        auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (line.empty() || ec != std::errc() || ptr != line.data() + line.size()) {
          return fail("invalid chunk size");
        }
        // Only now, as `line` points into this buffer. The line end after the chunk data relies on
        // finding it empty.
        line_buf_.clear();
        if (size > kMaxBodyBytes) return fail("request body too large");
        remaining_ = size;
        phase_ = size == 0 ? Phase::kTrailer : Phase::kChunkData;
        break;
      }
      case Phase::kChunkDataEnd: {
        if (!takeLine(data, line_buf_, too_long)) {
          if (too_long || !line_buf_.empty()) {
            // A lone "\r" may still get its "\n" in the next feed; any other byte is refused
            // without waiting for a line end.
            if (line_buf_ != "\r") return fail("missing line end after chunk");
          }
          return status_;
        }
        if (!line_buf_.empty()) return fail("missing line end after chunk");
        phase_ = Phase::kChunkSize;
        break;
      }
      case Phase::kTrailer: {
        if (!takeLine(data, line_buf_, too_long)) {
          if (too_long) return fail("trailer line too long");
          return status_;
        }
        // Trailer fields are dropped, not added to fields_; the empty line ends the request.
        bool last = line_buf_.empty();
        line_buf_.clear();
        if (last) phase_ = Phase::kDone;
        break;
      }
      // feed() has left kHeader before it calls this, and must: in that phase the loop would never
      // end.
      case Phase::kHeader:
      case Phase::kDone:
        break;
    }
  }
  status_ = Status::kComplete;
  return status_;
}

}  // namespace tsext
