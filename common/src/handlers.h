#pragma once
// Request variables of rule expressions: the fourteen field names that a rule
// expression may use ("http.host", "ip.src", ...), each bound to a function
// that reads the field from the request and returns it as Lua source text:
// string fields as a double-quoted Lua literal that denotes exactly the value
// (see luaQuote), "ssl" as the bare word true or false.
//
// RequestVariables memoises the values of one request so that a request
// checked against many rules reads each field (and looks up the client's
// location) at most once. It keeps them in text buffers that each thread
// reuses from request to request, so values put together here (the full URL,
// http.request.uri, quoted texts) cost no allocation once the buffers have
// grown to the requests' sizes.
//
// Thread safety: the free functions and the name table are safe from any
// thread; a RequestVariables belongs to one transaction (one thread at a time)
// and must not outlive the thread that made it (it may end on another one).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/src/request_view.h"
#include "common/src/thread_buffers.h"

namespace cdn_common {

class IpLocation;

// The Lua literal that denotes exactly `value`: enclosed in double quotes,
// backslash, double quote, CR and LF escaped as \\ \" \r \n, every other
// control byte (0x00-0x1F, 0x7F) as a three-digit decimal escape; all other
// bytes as they are. No input can end the literal early.
std::string luaQuote(std::string_view value);
// Appends luaQuote(value) to `out`.
void appendLuaQuote(std::string& out, std::string_view value);
// Whether luaQuote writes `value` unchanged between its quotes.
bool isLuaPlain(std::string_view value);

// The request fields, in the order of the name table.
enum class RequestVariable : uint8_t {
  kCountry,
  kContinent,
  kHostName,
  kIpSrc,
  kReferer,
  kMethod,
  kSsl,
  kUriFull,
  kUriPath,
  kUriQuery,
  kUri,
  kHttpVersion,
  kUserAgent,
  kXForwardedFor,
};
inline constexpr size_t kRequestVariableCount = 14;

// Field name of a variable ("ip.geoip.country", ...), and the reverse lookup.
std::string_view requestVariableName(RequestVariable v);
std::optional<RequestVariable> findRequestVariable(std::string_view name);

// "GET".."PUSH" for enumeration values 1..10, else "UNKNOWN".
std::string_view methodName(int method);
// "HTTP/0.9".."HTTP/3" for values 1..5, else "HTTP/Unknown".
std::string_view httpVersionName(int version);
// Host part of a Referer value: from after the first "//" to the next "/"; empty without "//".
std::string_view refererHost(std::string_view referer);

// The per-field functions; each returns the field's Lua text.
namespace handlers {
std::string country(const RequestView& req);
std::string continent(const RequestView& req);
std::string hostName(const RequestView& req);
std::string ipSrc(const RequestView& req);
std::string referer(const RequestView& req);
std::string requestMethod(const RequestView& req);
std::string ssl(const RequestView& req);
std::string uriFull(const RequestView& req);
std::string uriPath(const RequestView& req);
std::string uriQueryString(const RequestView& req);
std::string uri(const RequestView& req);
std::string httpVersion(const RequestView& req);  // also writes a note with the version number
std::string userAgent(const RequestView& req);
std::string xForwardedFor(const RequestView& req);
}  // namespace handlers

using VariableFunction = std::string (*)(const RequestView&);

// Memo of one request's fields. The plain value is what a rule compares
// (a Lua string; for kSsl the text "true"/"false" and isBool() says to push
// a boolean); the Lua text is luaQuote of it (or the bare word for kSsl),
// which "matches" patterns are applied to.
class RequestVariables {
 public:
  // `ip_location` defaults to the process-wide database.
  explicit RequestVariables(const RequestView& request, const IpLocation* ip_location = nullptr);
  ~RequestVariables();
  RequestVariables(const RequestVariables&) = delete;
  RequestVariables& operator=(const RequestVariables&) = delete;

  const RequestView& request() const { return request_; }
  // Inline when the value is there already: rules read the same few fields
  // many times per request.
  const std::string& value(RequestVariable v) { return hasValue(v) ? values_[static_cast<size_t>(v)] : fill(v); }
  const std::string& luaText(RequestVariable v);
  static bool isBool(RequestVariable v) { return v == RequestVariable::kSsl; }
  bool sslValue();
  // Whether luaText(v) is value(v) in quotes with nothing escaped (isLuaPlain).
  bool isPlain(RequestVariable v);

  // Header fields read beside the variables, for checks that look at a
  // field's whole value: the field's values joined by ",", null without the
  // field. A field that a variable reads too is read once for both (the
  // User-Agent is the variable's value; the Referer is kept whole beside the
  // variable's host part).
  enum class Header : uint8_t { kUserAgent, kAccept, kReferer };
  const std::string* header(Header h);

  // The value and text buffers of one request.
  struct Store;

 private:
  void fillLocation();
  const std::string& fill(RequestVariable v);

  // A buffer is written only when it is filled, so one check there tells
  // the destructor whether any grew past what the thread keeps.
  void noteFilled(const std::string& buffer) { oversized_ = oversized_ || buffer.capacity() > kKeptBufferCapacity; }
  bool hasValue(RequestVariable v) const { return (have_values_ >> static_cast<unsigned>(v)) & 1u; }
  bool hasText(RequestVariable v) const { return (have_texts_ >> static_cast<unsigned>(v)) & 1u; }

  const RequestView& request_;
  const IpLocation* ip_location_;
  // The thread's reusable buffers, or (when another RequestVariables of the
  // thread holds them) buffers of this object's own.
  BufferLease<Store> store_;
  std::string* values_;  // the store's values, by variable
  // Filled on first use; a bit per variable says which are. (The buffers
  // keep the previous request's texts.)
  uint32_t have_values_ = 0;
  uint32_t have_texts_ = 0;
  uint32_t have_plain_ = 0;
  uint32_t plain_ = 0;
  bool location_done_ = false;
  bool oversized_ = false;  // a filled buffer's capacity is past kKeptBufferCapacity
  uint8_t have_headers_ = 0;     // header() fields read, a bit per Header
  uint8_t present_headers_ = 0;  // of those, the fields the request has
};

}  // namespace cdn_common
