#pragma once
// Owned handles of the proxy's HTTP header and URL objects, on the C API.
//
// HttpHeader holds one header (buffer and location) of a transaction or of
// a cached object and releases the location when it goes; Url does the same
// for a URL inside such a buffer (a header's URL or a transaction's pristine
// URL). A handle that the proxy could not give is empty (valid() false);
// every getter of an empty handle returns the empty value and every setter
// does nothing, so callers check once where it matters.
//
// Texts returned as std::string_view point into the proxy's buffer: they
// stay valid while the handle lives and the header is not changed.
//
// Thread safety: like the transaction they belong to, one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <ts/ts.h>

namespace tsext {

// A location inside one of the proxy's buffers, released when the handle
// goes; movable, not copyable.
class MLocHandle {
 public:
  MLocHandle() = default;
  // Takes over `loc`.
  MLocHandle(TSMBuffer buf, TSMLoc loc) : buf_(buf), loc_(loc) {}
  ~MLocHandle() { reset(); }
  MLocHandle(MLocHandle&& other) noexcept : buf_(other.buf_), loc_(other.loc_) { other.loc_ = nullptr; }
  MLocHandle& operator=(MLocHandle&& other) noexcept;
  MLocHandle(const MLocHandle&) = delete;
  MLocHandle& operator=(const MLocHandle&) = delete;

  bool valid() const { return loc_ != nullptr; }
  TSMBuffer buffer() const { return buf_; }
  TSMLoc location() const { return loc_; }

 protected:
  void reset();

  TSMBuffer buf_ = nullptr;
  TSMLoc loc_ = nullptr;
};

class Url : public MLocHandle {
 public:
  using MLocHandle::MLocHandle;

  std::string_view scheme() const;
  std::string_view host() const;
  // Without the leading "/".
  std::string_view path() const;
  // Without the "?".
  std::string_view query() const;
  int port() const;
  // The whole URL as the proxy prints it.
  std::string string() const;
  // Appends string()'s text to `out` without asking the proxy to print it
  // (no allocation once `out` has room): put together from the URL's parts
  // when they give the length the proxy reports for its text, else taken
  // from string().
  void appendString(std::string& out) const;
  // The part-by-part form alone: appends it and returns true when its length
  // is the proxy's; otherwise leaves `out` as it was and returns false.
  bool appendFromParts(std::string& out) const;

  bool setHost(std::string_view host);
  bool setPath(std::string_view path);
  bool setQuery(std::string_view query);

 private:
  using PartGetter = const char* (*)(TSMBuffer, TSMLoc, int*);
  std::string_view part(PartGetter get) const;
};

class HttpHeader : public MLocHandle {
 public:
  using MLocHandle::MLocHandle;

  // Requests.
  std::string_view method() const;
  Url url() const;
  // Major * 10 + minor version digits as the proxy keeps them (11 for
  // HTTP/1.1), 0 when unknown.
  int version() const;

  // Responses.
  int status() const;
  void setStatus(int status);
  void setReason(std::string_view reason);

  // The first field of that name (case-insensitive): all its values joined
  // by `join`; nullopt when there is no such field.
  std::optional<std::string> fieldValues(std::string_view name, std::string_view join = ",") const;
  // The same appended to `out`; false, with nothing appended, without the field.
  bool appendFieldValues(std::string_view name, std::string_view join, std::string& out) const;
  // Every field of that name, in order: all their values joined by `join`;
  // nullopt when there is none.
  std::optional<std::string> allFieldValues(std::string_view name, std::string_view join = ",") const;
  // The first comma-separated value of the first field of that name, or "".
  std::string firstValue(std::string_view name) const;
  bool hasField(std::string_view name) const;
  // Gives the first field of that name the one value `value` (appending the
  // field when absent); later fields of the name stay.
  void setField(std::string_view name, std::string_view value);
  // Appends a field, whatever fields of that name exist.
  void appendField(std::string_view name, std::string_view value);
  // Erases the first field of that name; true when there was one.
  bool eraseField(std::string_view name);
};

}  // namespace tsext
