/*
 * Turns request fields into plain text and into Lua source text. Both ways in, the functions in
 * `handlers` and the per-request memo RequestVariables, share appendValue for reading and
 * appendText for quoting. The handlers read the request anew at each call, whereas the memo goes
 * through value(), which calls fill() on first use and records the result in a bit mask.
 * luaText(), isPlain() and header() build on those cached values. The buffers may outlive the
 * object and still hold old text, so the bits, not the contents, say what is valid.
 */
#include "common/src/handlers.h"

#include <atomic>
#include <cstdio>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/src/byte_stops.h"
#include "common/src/ip_location.h"
#include "common/src/log_thinner.h"
#include "common/src/plugin_log.h"

namespace cdn_common {
namespace {

// Request variables log under the WAF plug-in's tag in every plug-in.
constexpr const char* kTag = "grellin_plugin";

// Indexed by the enum's numeric value and searched to get that value back, so the order must be
// that of RequestVariable. A missing entry would still compile and leave an empty name at the end.
constexpr std::string_view kNames[kRequestVariableCount] = {
    "ip.geoip.country",
    "ip.geoip.continent",
    "http.host",
    "ip.src",
    "http.referer",
    "http.request.method",
    "ssl",
    "http.request.full_uri",
    "http.request.uri.path",
    "http.request.uri.query",
    "http.request.uri",
    "http.request.version",
    "http.user_agent",
    "http.x_forwarded_for",
};

// Appends the plain value of a variable to `out`: read in place where the
// view can, so that a reused `out` costs no allocation.
void appendValue(const RequestView& req, RequestVariable v, std::string& out) {
  // Cases append and leave what `out` held before untouched. A header or location that is not
  // found adds nothing.
  switch (v) {
    case RequestVariable::kCountry:
    case RequestVariable::kContinent: {
      Location location;
      // Reached from the handlers functions, with one lookup per call. The memo answers both
      // location fields from fillLocation() and does not come here for them.
      if (IpLocation::getInstance().query(location, req.clientAddress()) != IpLocation::kOk) return;
      out.append(location.fields[v == RequestVariable::kCountry ? Location::kCountry : Location::kContinent]);
      return;
    }
    case RequestVariable::kHostName:
      req.appendPristineHost(out);
      return;
    case RequestVariable::kIpSrc:
      out.append(req.clientAddress());
      return;
    case RequestVariable::kReferer: {
      // The field's host part, cut out of the field where it was appended.
      const size_t start = out.size();
      if (!req.appendHeader("Referer", out)) return;
      const std::string_view host = refererHost(std::string_view(out).substr(start));
      // Must come before the pointer arithmetic below: without "//" the view is empty and does not
      // point into `out`.
      if (host.empty()) {
        out.resize(start);
        return;
      }
      const size_t at = static_cast<size_t>(host.data() - out.data());
      const size_t length = host.size();
      out.erase(at + length);
      out.erase(start, at - start);
      return;
    }
    case RequestVariable::kMethod:
      out.append(methodName(req.method()));
      return;
    case RequestVariable::kSsl:
      out.append(req.pristineScheme() == "https" ? "true" : "false");
      return;
    case RequestVariable::kUriFull:
      req.appendPristineUrl(out);
      return;
    case RequestVariable::kUriPath:
      req.appendPristinePath(out);
      return;
    case RequestVariable::kUriQuery:
      req.appendPristineQuery(out);
      return;
    case RequestVariable::kUri:
      // Slash and question mark are written unconditionally: path text "a/b" with an empty query
      // gives "/a/b?". fill() composes the same form from cached parts, so the two must change
      // together.
      out.push_back('/');
      req.appendPristinePath(out);
      out.push_back('?');
      req.appendPristineQuery(out);
      return;
    case RequestVariable::kHttpVersion: {
      const int version = req.httpVersion();
      // Reached at each read of the field: once per request through the memo, but at each call of
      // handlers::httpVersion.
      CDN_LOG_THINNED_AS("httpVersion", kNote, kTag, "HTTP版本: %d", version);
      out.append(httpVersionName(version));
      return;
    }
    case RequestVariable::kUserAgent:
      req.appendHeader("User-Agent", out);
      return;
    case RequestVariable::kXForwardedFor:
      req.appendHeader("X-Forwarded-For", out);
      return;
  }
}

std::string plainValue(const RequestView& req, RequestVariable v) {
  std::string out;
  appendValue(req, v, out);
  return out;
}

// Whether luaQuote writes the byte as it is.
bool plainByte(unsigned char c) { return c >= 0x20 && c != 0x7f && c != '\\' && c != '"'; }

// The end of the run of plain bytes from `i`. Request values are long and
// nearly always plain, so 16 bytes are tested at once where SSE2 is there.
size_t plainRunEnd(std::string_view value, size_t i) {
#if defined(__SSE2__)
  const __m128i control_max = _mm_set1_epi8(0x1f);
  const __m128i del = _mm_set1_epi8(0x7f);
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i quote = _mm_set1_epi8('"');
  // Bit k of the result is set when byte at + k needs an escape. The set tested here has to stay
  // the exact opposite of plainByte, which handles short values.
  auto specialsAt = [&](size_t at) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + at));
    // SSE2 compares bytes as signed, which would put 0x80..0xFF below 0x20. The unsigned minimum
    // avoids that: 0xE4 becomes 0x1f, differs from the chunk and is not taken for a control byte.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, control_max), chunk);  // <= 0x1f
    const __m128i special = _mm_or_si128(_mm_or_si128(control, _mm_cmpeq_epi8(chunk, del)),
                                         _mm_or_si128(_mm_cmpeq_epi8(chunk, backslash), _mm_cmpeq_epi8(chunk, quote)));
    return static_cast<unsigned>(_mm_movemask_epi8(special));
  };
  // A 16-byte load from a shorter value would read past its end, so those go through the byte
  // loop.
  if (value.size() >= 16) {
    size_t end = value.size();
    anyInChunks(i, value.size(), specialsAt, [&](size_t at, unsigned mask) {
      // A zero mask has to leave first, as __builtin_ctz is undefined for zero.
      if (mask == 0) return false;
      // The lowest set bit is the first special byte: mask 0b1000 at offset 16 gives 19.
      end = at + static_cast<size_t>(__builtin_ctz(mask));
      return true;
    });
    return end;
  }
#endif
  while (i < value.size() && plainByte(static_cast<unsigned char>(value[i]))) ++i;
  return i;
}

// Appends a variable's text as rules read it: a boolean as it is, any other
// value quoted.
void appendText(RequestVariable v, std::string_view value, std::string& out) {
  if (RequestVariables::isBool(v)) {
    out.append(value);
  } else {
    appendLuaQuote(out, value);
  }
}

std::string textOf(RequestVariable v, const std::string& value) {
  std::string out;
  appendText(v, value, out);
  return out;
}

}  // namespace

std::string luaQuote(std::string_view value) {
  std::string out;
  appendLuaQuote(out, value);
  return out;
}

void appendLuaQuote(std::string& out, std::string_view value) {
  // Room for the value and its two quotes, which is enough when nothing is escaped; escapes may
  // still make the string grow.
  out.reserve(out.size() + value.size() + 2);
  out += '"';
  size_t i = 0;
  // Each pass copies one plain run and then escapes the one byte that ended it.
  while (i < value.size()) {
    // Runs of bytes that stand for themselves are copied whole.
    const size_t j = plainRunEnd(value, i);
    out.append(value.data() + i, j - i);
    // A run that reaches the end leaves no byte to escape, and value[j] would lie outside the
    // view.
    if (j == value.size()) break;
    const auto c = static_cast<unsigned char>(value[j]);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        // Three digits always, so a following digit cannot join the escape.
        char buf[5];
        // What gets here is a control byte or 0x7f, at most 127, so backslash, three digits and
        // the terminator fill the five bytes. Byte 1 followed by "2" becomes \0012; written as \12
        // it would be read as byte 12.
        std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
        out += buf;
      }
    }
    i = j + 1;
  }
  out += '"';
}

// An empty value counts as plain.
bool isLuaPlain(std::string_view value) { return plainRunEnd(value, 0) == value.size(); }

std::string_view requestVariableName(RequestVariable v) { return kNames[static_cast<size_t>(v)]; }

std::optional<RequestVariable> findRequestVariable(std::string_view name) {
  for (size_t i = 0; i < kRequestVariableCount; ++i) {
    if (kNames[i] == name) return static_cast<RequestVariable>(i);
  }
  return std::nullopt;
}

std::string_view methodName(int method) {
  static constexpr std::string_view kMethods[] = {"GET",     "POST",  "HEAD", "CONNECT", "DELETE",
                                                  "OPTIONS", "PURGE", "PUT",  "TRACE",   "PUSH"};
  // Enumeration values start at 1, so 8 gives kMethods[7], "PUT", while 0 and negative numbers
  // give "UNKNOWN". The bound repeats the table's length and must grow with it.
  if (method >= 1 && method <= 10) return kMethods[method - 1];
  return "UNKNOWN";
}

std::string_view httpVersionName(int version) {
  static constexpr std::string_view kVersions[] = {"HTTP/0.9", "HTTP/1.0", "HTTP/1.1", "HTTP/2", "HTTP/3"};
  // Same one-based lookup: 3 gives "HTTP/1.1".
  if (version >= 1 && version <= 5) return kVersions[version - 1];
  return "HTTP/Unknown";
}

std::string_view refererHost(std::string_view referer) {
  const size_t start = referer.find("//");
  if (start == std::string_view::npos) return {};
  std::string_view rest = referer.substr(start + 2);
  return rest.substr(0, rest.find('/'));
}

namespace handlers {
#define CDN_HANDLER(fn, var) \
  std::string fn(const RequestView& req) { return textOf(var, plainValue(req, var)); }
CDN_HANDLER(country, RequestVariable::kCountry)
CDN_HANDLER(continent, RequestVariable::kContinent)
CDN_HANDLER(hostName, RequestVariable::kHostName)
CDN_HANDLER(ipSrc, RequestVariable::kIpSrc)
CDN_HANDLER(referer, RequestVariable::kReferer)
CDN_HANDLER(requestMethod, RequestVariable::kMethod)
CDN_HANDLER(ssl, RequestVariable::kSsl)
CDN_HANDLER(uriFull, RequestVariable::kUriFull)
CDN_HANDLER(uriPath, RequestVariable::kUriPath)
CDN_HANDLER(uriQueryString, RequestVariable::kUriQuery)
CDN_HANDLER(uri, RequestVariable::kUri)
CDN_HANDLER(httpVersion, RequestVariable::kHttpVersion)
CDN_HANDLER(userAgent, RequestVariable::kUserAgent)
CDN_HANDLER(xForwardedFor, RequestVariable::kXForwardedFor)
#undef CDN_HANDLER
}  // namespace handlers

// Slots may hold text from an earlier request, so each fill clears or assigns its slot before use.
struct RequestVariables::Store {
  std::array<std::string, kRequestVariableCount> values;
  std::array<std::string, kRequestVariableCount> texts;
  std::array<std::string, 3> headers;  // by Header (the User-Agent's stays empty)
};

// The request is kept by reference and must outlive this object. values_ points into store_, so
// store_ has to stay declared before it in the class.
RequestVariables::RequestVariables(const RequestView& request, const IpLocation* ip_location)
    : request_(request), ip_location_(ip_location != nullptr ? ip_location : &IpLocation::getInstance()),
      values_(store_->values.data()) {}

RequestVariables::~RequestVariables() {
  // Only the buffers this request filled can have grown, and each fill
  // noted whether its buffer grew past what the thread keeps.
  if (!store_.reused() || !oversized_) return;
  // `bits &= bits - 1` drops the lowest set bit, so 0b10100 visits slots 2 and 4 and skips the
  // untouched ones.
  for (uint32_t bits = have_values_; bits != 0; bits &= bits - 1) trimKeptBuffer(store_->values[__builtin_ctz(bits)]);
  for (uint32_t bits = have_texts_; bits != 0; bits &= bits - 1) trimKeptBuffer(store_->texts[__builtin_ctz(bits)]);
  for (uint32_t bits = have_headers_; bits != 0; bits &= bits - 1) {
    trimKeptBuffer(store_->headers[__builtin_ctz(bits)]);
  }
}

void RequestVariables::fillLocation() {
  // Set whatever the lookup returns, so an address without a record is not looked up again in the
  // same request.
  location_done_ = true;
  // One scratch record per thread: a Location holds its fields from the
  // start, and an address without a record (or no database) should cost no
  // allocation per request.
  thread_local Location location;
  // The scratch record may still hold an earlier request's location, so its fields are used on
  // success alone and replaced by empty text otherwise.
  const bool found = ip_location_->query(location, value(RequestVariable::kIpSrc)) == IpLocation::kOk;
  auto& values = store_->values;
  values[static_cast<size_t>(RequestVariable::kCountry)] = found ? location.fields[Location::kCountry] : "";
  values[static_cast<size_t>(RequestVariable::kContinent)] = found ? location.fields[Location::kContinent] : "";
  // Both bits are set, whichever field was asked for, so the other one is then served inline by
  // value().
  have_values_ |= (1u << static_cast<unsigned>(RequestVariable::kCountry)) |
                  (1u << static_cast<unsigned>(RequestVariable::kContinent));
  noteFilled(values[static_cast<size_t>(RequestVariable::kCountry)]);
  noteFilled(values[static_cast<size_t>(RequestVariable::kContinent)]);
}

const std::string& RequestVariables::fill(RequestVariable v) {
  const auto i = static_cast<size_t>(v);
  // Stays valid through the nested value() and header() calls below, because the slots sit in a
  // fixed-size array that those calls do not move.
  std::string& slot = values_[i];
  if (v == RequestVariable::kCountry || v == RequestVariable::kContinent) {
    // One lookup serves both fields.
    if (!location_done_) fillLocation();
  } else if (v == RequestVariable::kUri) {
    // "/" path "?" query, from the path and query the memo keeps.
    const std::string& path = value(RequestVariable::kUriPath);
    const std::string& query = value(RequestVariable::kUriQuery);
    slot.clear();
    slot.reserve(path.size() + query.size() + 2);
    slot.push_back('/');
    slot.append(path);
    slot.push_back('?');
    slot.append(query);
    have_values_ |= 1u << i;
  } else if (v == RequestVariable::kUserAgent) {
    // Whether the field is there too, for header().
    slot.clear();
    const auto bit = static_cast<uint8_t>(1u << static_cast<unsigned>(Header::kUserAgent));
    // The presence bit tells a field that is there but empty from one that is missing; the
    // variable's value is empty text in both cases.
    if (request_.appendHeader("User-Agent", slot)) present_headers_ |= bit;
    have_headers_ |= bit;
    have_values_ |= 1u << i;
  } else if (v == RequestVariable::kReferer) {
    // The host part of the whole field, which header() keeps.
    const std::string* whole = header(Header::kReferer);
    slot.clear();
    // The host view points into the header slot, a different buffer from `slot`, so clearing
    // `slot` first does not destroy it.
    if (whole != nullptr) slot.append(refererHost(*whole));
    have_values_ |= 1u << i;
  } else {
    slot.clear();
    appendValue(request_, v, slot);
    have_values_ |= 1u << i;
  }
  noteFilled(slot);
  return slot;
}

const std::string* RequestVariables::header(Header h) {
  const auto bit = static_cast<uint8_t>(1u << static_cast<unsigned>(h));
  if (h == Header::kUserAgent) {
    // Goes through value() so that fill() reads the field and sets the presence bit tested next.
    const std::string& value = this->value(RequestVariable::kUserAgent);
    return (present_headers_ & bit) != 0 ? &value : nullptr;
  }
  std::string& slot = store_->headers[static_cast<size_t>(h)];
  if ((have_headers_ & bit) == 0) {
    slot.clear();
    // The User-Agent has returned above, so whatever is not kAccept is read as the Referer. A new
    // Header value needs its own name here and a slot in Store.
    if (request_.appendHeader(h == Header::kAccept ? "Accept" : "Referer", slot)) present_headers_ |= bit;
    // Set even when the field is missing, so its absence is remembered and the request is asked
    // once.
    have_headers_ |= bit;
    noteFilled(slot);
  }
  return (present_headers_ & bit) != 0 ? &slot : nullptr;
}

const std::string& RequestVariables::luaText(RequestVariable v) {
  const auto i = static_cast<size_t>(v);
  std::string& slot = store_->texts[i];
  if (!hasText(v)) {
    // The plain value lives in another array than `slot`, so clearing `slot` does not touch it.
    const std::string& plain = value(v);
    slot.clear();
    appendText(v, plain, slot);
    have_texts_ |= 1u << i;
    noteFilled(slot);
  }
  return slot;
}

// Two bits per variable: have_plain_ says that the check was made, plain_ holds its answer, so a
// negative result is cached too.
bool RequestVariables::isPlain(RequestVariable v) {
  const unsigned bit = 1u << static_cast<unsigned>(v);
  if ((have_plain_ & bit) == 0) {
    if (isLuaPlain(value(v))) plain_ |= bit;
    have_plain_ |= bit;
  }
  return (plain_ & bit) != 0;
}

bool RequestVariables::sslValue() { return value(RequestVariable::kSsl) == "true"; }

}  // namespace cdn_common
