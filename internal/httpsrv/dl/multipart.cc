/*
 * Finds the boundary in a multipart Content-Type and reads a form with it as the bytes arrive.
 * Feed appends to one buffer, and Run steps a state machine over what is pending: preamble, rest
 * of a delimiter's line, part head, part data, then back to the delimiter's line until the closing
 * one leads to the epilogue. A step that lacks bytes returns, and state_, pos_ and scanned_ carry
 * its place over to the next Feed. Bytes not handed to the caller as data go through Drop, which
 * keeps the byte limit. kStopped and kFailed are final, while kDone still takes bytes.
 */
#include "internal/httpsrv/dl/multipart.h"

#include <algorithm>
#include <utility>

#include "pkg/xstrings/xstrings.h"

namespace dl {

namespace {

using xstrings::EqualFold;

constexpr size_t kMaxBoundary = 70;

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Serves two rules at once: these characters cannot stand in a token, and they are the ones a
// backslash may escape in ParseParams. A change here alters both.
constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?={}";

// A token character of a header parameter's name or bare value.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && kSpecials.find(c) == std::string_view::npos;
}

// Walks the parameters after a header value's type ("; key=value" or
// "; key=\"quoted value\"", a backslash inside quotes escaping a special
// character only, so a client's "C:\\dir\\x" keeps its backslashes) and hands each,
// the key in lower case, to `fn`. False when they do not parse.
template <typename Fn>
bool ParseParams(std::string_view s, Fn&& fn) {
  size_t i = 0;
  auto skip_space = [&] {
    while (i < s.size() && IsSpace(s[i])) ++i;
  };
  for (;;) {
    skip_space();
    if (i == s.size()) return true;
    if (s[i] != ';') return false;
    ++i;
    skip_space();
    if (i == s.size()) return true;  // a trailing ";"
    std::string key;
    while (i < s.size() && IsTokenChar(s[i])) key += Lower(s[i++]);
    if (key.empty()) return false;
    skip_space();
    if (i == s.size() || s[i] != '=') return false;
    ++i;
    skip_space();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      for (;;) {
        if (i == s.size()) return false;  // no closing quote
        const char c = s[i++];
        if (c == '"') break;
        if (c == '\\' && i < s.size() && kSpecials.find(s[i]) != std::string_view::npos) {
          value += s[i++];
        } else {
          value += c;
        }
      }
    } else {
      while (i < s.size() && IsTokenChar(s[i])) value += s[i++];
      // A bare value may not be empty, but a quoted one may: name= fails here, while name="" hands
      // on an empty string.
      if (value.empty()) return false;
    }
    // Earlier parameters have already reached fn when a later one fails to parse, so a caller must
    // discard what it gathered on false.
    fn(key, std::move(value));
  }
}

// The characters of a boundary (RFC 2046): a space may not end it.
bool IsBoundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
  return std::all_of(b.begin(), b.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
  });
}

}  // namespace

// The type before the first semicolon is not looked at, so telling whether it is multipart is left
// to the caller. The first boundary parameter wins, and a parse error anywhere after it still
// gives nothing.
std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::optional<std::string> boundary;
  const bool ok = ParseParams(content_type.substr(semi), [&](const std::string& key, std::string value) {
    if (key == "boundary" && !boundary) boundary = std::move(value);
  });
  if (!ok || !boundary || !IsBoundary(*boundary)) return std::nullopt;
  return boundary;
}

MultipartReader::MultipartReader(std::string boundary, MultipartLimits limits, PartFn on_part, DataFn on_data)
    : delimiter_("\r\n--" + boundary),
      limits_(limits),
      on_part_(std::move(on_part)),
      on_data_(std::move(on_data)),
      buf_("\r\n") {}

MultipartReader::Status MultipartReader::Feed(const char* data, size_t n) {
  // kDone passes so that the epilogue is still counted; enough of it can turn kDone into kFailed.
  if (status_ != Status::kMore && status_ != Status::kDone) return status_;
  // The bytes consumed go; what is left is shorter than a delimiter or a
  // part head.
  buf_.erase(0, pos_);
  pos_ = 0;
  // Appending may move the buffer's storage, so a view from Pending() must not be kept from one
  // Feed to the next.
  buf_.append(data, n);
  Run();
  return status_;
}

void MultipartReader::Fail(const char* text) {
  status_ = Status::kFailed;
  error_ = text;
}

bool MultipartReader::Drop(size_t n) {
  pos_ += n;
  dropped_ += static_cast<int64_t>(n);
  // Exactly max_other bytes pass and the next one fails. The count is signed because it starts
  // below zero.
  if (dropped_ > static_cast<int64_t>(limits_.max_other)) {
    Fail(kFormTooLarge);
    return false;
  }
  return true;
}

void MultipartReader::Run() {
  while (status_ == Status::kMore || status_ == Status::kDone) {
    // Taken anew on each turn, since the step before has moved pos_.
    const std::string_view p = Pending();
    switch (state_) {
      case State::kPreamble: {
        const size_t at = p.find(delimiter_);
        if (at == std::string_view::npos) {
          // Keep what may be the start of a delimiter.
          Drop(p.size() - std::min(p.size(), delimiter_.size() - 1));
          return;
        }
        if (!Drop(at + delimiter_.size())) return;
        state_ = State::kAfterDelimiter;
        // scanned_ counts from pos_, so it must go back to zero once bytes are consumed and before
        // a state that uses it begins.
        scanned_ = 0;
        break;
      }
      case State::kAfterDelimiter: {
        if (p.size() < 2) return;
        if (p.substr(0, 2) == "--") {
          if (!Drop(2)) return;
          state_ = State::kEpilogue;
          status_ = Status::kDone;
          break;
        }
        // Transport padding, then the end of the delimiter's line.
        const size_t i = p.find_first_not_of(" \t", scanned_);
        if (i == std::string_view::npos) {
          if (p.size() > limits_.max_line) Fail(kMalformedForm);
          scanned_ = p.size();
          return;
        }
        if (p[i] != '\r') return Fail(kMalformedForm);
        // The LF may still be on its way. Nothing is consumed, so the next Feed comes back to this
        // same CR.
        if (p.size() < i + 2) return;
        if (p[i + 1] != '\n') return Fail(kMalformedForm);
        if (!Drop(i + 2)) return;
        state_ = State::kHead;
        scanned_ = 0;
        break;
      }
      case State::kHead:
        if (!ReadHead()) return;
        state_ = State::kData;
        break;
      case State::kData: {
        const size_t at = p.find(delimiter_);
        // With no delimiter in sight, its length less one byte stays behind, as those bytes may
        // begin one. For a delimiter of 9 bytes, 20 pending bytes release 12 and keep 8, and 5
        // release none.
        const size_t n = at != std::string_view::npos          ? at
                         : p.size() >= delimiter_.size() ? p.size() - (delimiter_.size() - 1)
                                                         : 0;
        if (want_ == Want::kData) {
          // The pointer leads into buf_, so the callback must copy what it wants to keep past this
          // call.
          if (n > 0 && !on_data_(p.data(), n)) {
            status_ = Status::kStopped;
            return;
          }
          pos_ += n;
        } else if (!Drop(n)) {
          return;
        }
        if (at == std::string_view::npos) return;
        if (!Drop(delimiter_.size())) return;
        state_ = State::kAfterDelimiter;
        scanned_ = 0;
        break;
      }
      case State::kEpilogue:
        Drop(p.size());
        return;
    }
  }
}

bool MultipartReader::ReadHead() {
  const std::string_view p = Pending();
  // A part may have no head at all: its blank line comes at once.
  size_t size;
  if (p.size() < 2) return false;
  if (p.substr(0, 2) == "\r\n") {
    size = 0;
  } else {
    const size_t at = p.find("\r\n\r\n", scanned_);
    if (at == std::string_view::npos) {
      // The longest allowed head and its blank line take max_head + 4 bytes, so that many without
      // an end prove the head too long.
      if (p.size() >= limits_.max_head + 4) Fail(kHeadTooLarge);
      // The end may begin in the last three bytes.
      scanned_ = p.size() >= 3 ? p.size() - 3 : 0;
      return false;
    }
    if (at > limits_.max_head) {
      Fail(kHeadTooLarge);
      return false;
    }
    size = at;
  }
  if (++parts_ > limits_.max_parts) {
    Fail(kTooManyParts);
    return false;
  }
  PartHead head;
  const std::string_view text = p.substr(0, size);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    // After the last line this lies past the end of text, which ends the loop.
    start = end + 2;
    if (line.size() > limits_.max_line) {
      Fail(kHeadTooLarge);
      return false;
    }
    const size_t colon = line.find(':');
    // No name, a name with spaces, or a folded line.
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar)) {
      Fail(kMalformedForm);
      return false;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualFold(name, "Content-Type")) {
      head.content_type = std::string(value);
    } else if (EqualFold(name, "Content-Disposition")) {
      const size_t semi = value.find(';');
      const bool form_data = EqualFold(Trim(value.substr(0, semi)), "form-data");
      std::optional<std::string> field, filename;
      const bool ok = semi == std::string_view::npos ||
                      ParseParams(value.substr(semi), [&](const std::string& key, std::string v) {
                        // The first of a repeated parameter wins, whereas a later form-data
                        // Content-Disposition line replaces the names of an earlier one.
                        if (key == "name" && !field) field = std::move(v);
                        if (key == "filename" && !filename) filename = std::move(v);
                      });
      // Parameters that do not parse refuse the form even when the disposition is not form-data.
      if (!ok) {
        Fail(kMalformedForm);
        return false;
      }
      if (form_data) {
        head.name = field.value_or("");
        head.filename = filename.value_or("");
      }
    }
  }
  // A head ends with 4 bytes, its last CRLF and the blank line; a part without a head has only the
  // 2 of the blank line. Dropping comes before on_part_, so a head that passes the byte limit is
  // never announced.
  if (!Drop(size + 4 - (size == 0 ? 2 : 0))) return false;
  want_ = on_part_(head);
  if (want_ == Want::kStop) {
    status_ = Status::kStopped;
    return false;
  }
  return true;
}

}  // namespace dl
