/*
 * Answers an HTTP request for a body that is read through a callback. ServeContent lets the
 * conditional headers end the request early, then decides whether Range applies and turns the
 * outcome into a list of pieces, each literal multipart text or a span of the content. SendPieces
 * registers that list as a content provider, so the bytes are read after ServeContent has
 * returned, as the library asks for offsets. Whatever read_at captures must therefore stay usable
 * until the response has been sent.
 */
#include "internal/httpsrv/dl/serve.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/httpsrv/dl/dl.h"

namespace dl {

namespace {

constexpr size_t kMaxRanges = 100;
constexpr size_t kChunk = 64 * 1024;

// A span already fitted to the body: length is at least 1 and start + length never exceeds the
// size, so later code subtracts without checks.
struct Range {
  uint64_t start, length;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseUint(std::string_view s, uint64_t* out) {
  // Nineteen digits cannot overflow: 9999999999999999999 is below 2^64, while some 20-digit
  // numbers are not. On failure *out stays untouched.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

enum class RangeResult { kOk, kInvalid, kNoOverlap };

// RFC 9110 byte ranges over a body of `size` bytes; ranges starting past the
// end are dropped, and no range left is kNoOverlap.
RangeResult ParseRanges(std::string_view header, uint64_t size, std::vector<Range>* out) {
  constexpr std::string_view kBytes = "bytes=";
  if (header.substr(0, kBytes.size()) != kBytes) return RangeResult::kInvalid;
  header.remove_prefix(kBytes.size());
  bool dropped = false;
  while (true) {
    const size_t comma = header.find(',');
    // With no comma left, substr takes the whole rest, and the same npos ends the loop below.
    // Empty elements, as in "0-1,,5-6", are skipped.
    std::string_view spec = Trim(header.substr(0, comma));
    if (!spec.empty()) {
      const size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      std::string_view first = Trim(spec.substr(0, dash)), last = Trim(spec.substr(dash + 1));
      // "-500" asks for the last 500 bytes: size 1000 gives start 500, length 500; size 200 clips
      // it to the whole body.
      if (first.empty()) {
        uint64_t suffix;
        if (!ParseUint(last, &suffix)) return RangeResult::kInvalid;
        if (suffix == 0 || size == 0) {
          dropped = true;
        } else {
          suffix = std::min(suffix, size);
          out->push_back({size - suffix, suffix});
        }
      } else {
        uint64_t start;
        if (!ParseUint(first, &start)) return RangeResult::kInvalid;
        // The inclusive end for an open range such as "900-". For an empty body size - 1 would
        // wrap, hence the separate 0.
        uint64_t end = size == 0 ? 0 : size - 1;
        if (!last.empty()) {
          // The order is checked on the end as sent, before clipping: "1500-1200" is malformed
          // whatever the size, while "1500-1600" of 1000 bytes is merely dropped.
          if (!ParseUint(last, &end) || end < start) return RangeResult::kInvalid;
          if (size > 0) end = std::min(end, size - 1);
        }
        // This test must precede the subtraction: for "1500-1600" of 1000 bytes the end is now
        // 999, and 999 - 1500 would wrap. "900-2000" passes and gives start 900, length 100.
        if (start >= size) {
          dropped = true;
        } else {
          out->push_back({start, end - start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  // One usable range outweighs any dropped ones. A header without a single spec, such as
  // "bytes=,", dropped nothing and counts as malformed.
  if (out->empty()) return dropped ? RangeResult::kNoOverlap : RangeResult::kInvalid;
  return RangeResult::kOk;
}

// Entity tags of an If-Match / If-None-Match list; "*" stays as is.
std::vector<std::string> ETags(std::string_view list) {
  std::vector<std::string> tags;
  while (!list.empty()) {
    list = Trim(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') {
      tags.emplace_back("*");
      list.remove_prefix(1);
      continue;
    }
    // Tags keep their quotes and W/ prefix. The closing quote is searched for from behind the
    // opening one, so a comma inside the quotes does not split a tag.
    size_t start = 0;
    if (list.substr(0, 2) == "W/") start = 2;
    if (list.size() <= start || list[start] != '"') break;  // malformed: stop
    const size_t close = list.find('"', start + 1);
    if (close == std::string_view::npos) break;
    tags.emplace_back(list.substr(0, close + 1));
    list.remove_prefix(close + 1);
  }
  return tags;
}

bool IsWeak(const std::string& tag) { return tag.rfind("W/", 0) == 0; }
std::string Opaque(const std::string& tag) { return IsWeak(tag) ? tag.substr(2) : tag; }

bool StrongMatch(const std::string& list, const std::string& etag) {
  if (etag.empty() || IsWeak(etag)) return false;
  for (const auto& t : ETags(list))
    if (t == "*" || (!IsWeak(t) && t == etag)) return true;
  return false;
}

bool WeakMatch(const std::string& list, const std::string& etag) {
  for (const auto& t : ETags(list)) {
    if (t == "*") return true;
    // Weak comparison ignores the prefix on both sides, so W/"a" matches "a".
    if (!etag.empty() && Opaque(t) == Opaque(etag)) return true;
  }
  return false;
}

std::optional<std::time_t> ParseHttpDate(const std::string& text) {
  std::tm tm{};
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // A failed strptime may have filled some fields already; they must not leak into the next
    // format's result.
    tm = {};
    const char* end = ::strptime(text.c_str(), fmt, &tm);
    // Trailing text rejects the format. timegm reads the fields as UTC, where mktime would apply
    // the local time zone.
    if (end && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

std::string HttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// A piece of the answer: literal text, or bytes of the content.
struct Piece {
  // Non-empty text decides the kind of piece, and off and len are then ignored.
  std::string text;
  uint64_t off = 0, len = 0;  // content bytes when text is empty
  uint64_t Size() const { return text.empty() ? len : text.size(); }
};

void SendPieces(httplib::Response& res, const std::string& type, std::vector<Piece> pieces,
                Content content) {
  uint64_t total = 0;
  // This sum becomes the declared length, so it has to cover the multipart text as well as the
  // content.
  for (const auto& p : pieces) total += p.Size();
  // The provider outlives this call and must be copyable; sharing the list keeps it alive without
  // copying the pieces.
  auto shared = std::make_shared<std::vector<Piece>>(std::move(pieces));
  auto read_at = std::move(content.read_at);
  res.set_content_provider(
      total, type, [shared, read_at](size_t offset, size_t length, httplib::DataSink& sink) {
        // The piece that holds `offset`.
        uint64_t at = 0;
        // Each call starts anew from the absolute offset. With pieces of 10 and 100 bytes, offset
        // 30 skips the first and lands 20 bytes into the second.
        for (const auto& p : *shared) {
          if (offset >= at + p.Size()) {
            at += p.Size();
            continue;
          }
          const uint64_t within = offset - at;
          // One call never crosses a piece boundary or exceeds kChunk; the library calls again for
          // the rest.
          const uint64_t n = std::min<uint64_t>({p.Size() - within, length, kChunk});
          if (!p.text.empty()) return sink.write(p.text.data() + within, n);
          std::string buf(n, '\0');
          size_t got = 0;
          // read_at may return fewer bytes than asked for, so the buffer is filled completely
          // before it is sent.
          while (got < n) {
            auto r = read_at(p.off + within + got, buf.data() + got, n - got);
            if (!r.ok() || *r == 0) return false;  // the content changed or failed
            got += *r;
          }
          return sink.write(buf.data(), n);
        }
        return false;
      });
}

}  // namespace

std::string TypeByName(const std::string& name) {
  static const std::map<std::string, std::string> kTypes = {
      {".css", "text/css; charset=utf-8"},   {".gif", "image/gif"},
      {".gz", "application/gzip"},           {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"}, {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},               {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"}, {".mp4", "video/mp4"},
      {".pdf", "application/pdf"},           {".png", "image/png"},
      {".svg", "image/svg+xml"},             {".tar", "application/x-tar"},
      {".tgz", "application/gzip"},          {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},         {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},   {".zip", "application/zip"},
  };
  const auto slash = name.rfind('/');
  const auto dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "a.d/readme" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  std::string ext = name.substr(dot);
  // "A.JPG" finds ".jpg". The unsigned char parameter matters, as tolower is undefined for
  // negative values other than EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

void ServeContent(const httplib::Request& req, httplib::Response& res, Content content) {
  // This route answers ranges itself.
  const_cast<httplib::Request&>(req).ranges.clear();
  const bool get_or_head = req.method == "GET" || req.method == "HEAD";
  // Set before the preconditions, so 304 and 412 answers carry it too.
  if (content.modified) res.set_header("Last-Modified", HttpDate(*content.modified));

  // Preconditions, in the standard order.
  if (req.has_header("If-Match")) {
    if (!StrongMatch(req.get_header_value("If-Match"), content.etag)) {
      res.status = 412;
      return;
    }
  } else if (req.has_header("If-Unmodified-Since") && content.modified) {
    auto t = ParseHttpDate(req.get_header_value("If-Unmodified-Since"));
    // An unparsable date leaves t empty, and the condition is ignored.
    if (t && *content.modified > *t) {
      res.status = 412;
      return;
    }
  }
  if (req.has_header("If-None-Match")) {
    if (WeakMatch(req.get_header_value("If-None-Match"), content.etag)) {
      // A match tells a reader that its copy is current, but for other methods it means the
      // precondition failed.
      res.status = get_or_head ? 304 : 412;
      return;
    }
  } else if (get_or_head && req.has_header("If-Modified-Since") && content.modified) {
    auto t = ParseHttpDate(req.get_header_value("If-Modified-Since"));
    // Equal times count as unchanged, since the client normally returns the Last-Modified value it
    // was given.
    if (t && *content.modified <= *t) {
      res.status = 304;
      return;
    }
  }

  const std::string type = content.content_type.empty() ? TypeByName(content.name) : content.content_type;
  res.set_header("Accept-Ranges", "bytes");
  const uint64_t size = content.size;

  std::vector<Range> ranges;
  bool use_ranges = get_or_head && req.has_header("Range");
  if (use_ranges && req.has_header("If-Range")) {
    // A range only of the version the client holds.
    const std::string cond = req.get_header_value("If-Range");
    // A weak tag starts with W, not a quote, so it goes to the date branch, fails to parse there
    // and yields the whole body.
    if (!cond.empty() && cond.front() == '"') {
      use_ranges = !content.etag.empty() && !IsWeak(content.etag) && cond == content.etag;
    } else {
      auto t = ParseHttpDate(cond);
      use_ranges = t && content.modified && *t == *content.modified;
    }
  }
  if (use_ranges) {
    // Both failures return from here, so ranges left by a half-parsed header are never used.
    switch (ParseRanges(req.get_header_value("Range"), size, &ranges)) {
      case RangeResult::kOk: break;
      case RangeResult::kInvalid:
      case RangeResult::kNoOverlap:
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        res.set_content("invalid range: failed to overlap", "text/plain; charset=utf-8");
        return;
    }
    uint64_t sum = 0;
    for (const auto& r : ranges) sum += r.length;
    // Overlaps count twice: "0-99,0-0" of 100 bytes sums to 101. Clearing the list selects the 200
    // branch below.
    if (sum > size || ranges.size() > kMaxRanges) ranges.clear();
  }

  auto range_text = [&](const Range& r) {
    // The last position is inclusive: start 500, length 500 of 1000 gives "bytes 500-999/1000".
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
  };
  std::vector<Piece> pieces;
  std::string answer_type = type;
  if (ranges.empty()) {
    res.status = 200;
    if (size > 0) pieces.push_back({"", 0, size});
  } else if (ranges.size() == 1) {
    res.status = 206;
    res.set_header("Content-Range", range_text(ranges[0]));
    pieces.push_back({"", ranges[0].start, ranges[0].length});
  } else {
    res.status = 206;
    std::string boundary;
    for (char c : NewUUID())
      if (c != '-') boundary += c;
    answer_type = "multipart/byteranges; boundary=" + boundary;
    bool first = true;
    for (const auto& r : ranges) {
      // The line break before a delimiter belongs to the delimiter, not to the preceding part's
      // bytes; the first part has nothing to end.
      pieces.push_back({std::string(first ? "" : "\r\n") + "--" + boundary + "\r\nContent-Range: " + range_text(r) +
                            "\r\nContent-Type: " + type + "\r\n\r\n",
                        0, 0});
      pieces.push_back({"", r.start, r.length});
      first = false;
    }
    pieces.push_back({"\r\n--" + boundary + "--\r\n", 0, 0});
  }
  // Only an empty body sent with 200 gets here, as every accepted range adds a piece.
  if (pieces.empty()) {
    res.set_content("", type);
    return;
  }
  SendPieces(res, answer_type, std::move(pieces), std::move(content));
}

}  // namespace dl
