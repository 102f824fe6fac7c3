/*
 * Wraps the proxy's C calls on URLs and headers so that callers work with strings and handles are
 * released without their help. Reads give an empty or zero result, or nullopt, when the handle is
 * invalid, and writes then do nothing. Field access looks the field up by name for each call
 * through the Field holder, while allFieldValues() walks the duplicates and releases each handle
 * itself. URL parts and the method come back as views into the proxy's memory, so they must not
 * outlive the header or be kept across changes to it.
 */
#include "common/src/tsext/http_header.h"

#include <charconv>

namespace tsext {
namespace {

// Turns the proxy's pointer and length into a view; null or a length of zero or less becomes an
// empty view.
std::string_view view(const char* text, int length) {
  if (text == nullptr || length <= 0) return {};
  return {text, static_cast<std::size_t>(length)};
}

int size(std::string_view text) { return static_cast<int>(text.size()); }

// The first field of that name, released when the holder goes.
class Field {
 public:
  // A null header skips the lookup, so callers need only test the holder and not valid() first.
  Field(TSMBuffer buf, TSMLoc hdr, std::string_view name)
      : buf_(buf), hdr_(hdr), loc_(hdr != nullptr ? TSMimeHdrFieldFind(buf, hdr, name.data(), size(name)) : nullptr) {}
  // Field handles are released against the header they belong to, unlike those in
  // MLocHandle::reset(), which name no parent.
  ~Field() {
    if (loc_ != TS_NULL_MLOC) TSHandleMLocRelease(buf_, hdr_, loc_);
  }
  Field(const Field&) = delete;
  Field& operator=(const Field&) = delete;

  explicit operator bool() const { return loc_ != TS_NULL_MLOC; }
  TSMLoc loc() const { return loc_; }

 private:
  TSMBuffer buf_;
  TSMLoc hdr_;
  TSMLoc loc_;
};

}  // namespace

MLocHandle& MLocHandle::operator=(MLocHandle&& other) noexcept {
  if (this != &other) {
    // The handle held so far is released before it is overwritten, or it would leak. Clearing
    // `other` afterwards leaves one owner, so the handle is released once.
    reset();
    buf_ = other.buf_;
    loc_ = other.loc_;
    other.loc_ = nullptr;
  }
  return *this;
}

// Shared by the URL getters, which have the same signature: the proxy returns a pointer that is
// not null-terminated and reports the length separately.
std::string_view Url::part(PartGetter get) const {
  if (!valid()) return {};
  int length = 0;
  const char* text = get(buf_, loc_, &length);
  return view(text, length);
}

void MLocHandle::reset() {
  if (loc_ != nullptr) TSHandleMLocRelease(buf_, TS_NULL_MLOC, loc_);
  // Cleared so that a second reset() or the assignment operator finds nothing to release.
  loc_ = nullptr;
}

std::string_view Url::scheme() const { return part(&TSUrlSchemeGet); }

std::string_view Url::host() const { return part(&TSUrlHostGet); }

std::string_view Url::path() const { return part(&TSUrlPathGet); }

std::string_view Url::query() const { return part(&TSUrlHttpQueryGet); }

// Gives the scheme's default port when the URL names none, unlike the raw port that
// appendFromParts() prints.
int Url::port() const { return valid() ? TSUrlPortGet(buf_, loc_) : 0; }

std::string Url::string() const {
  if (!valid()) return {};
  int length = 0;
  char* text = TSUrlStringGet(buf_, loc_, &length);
  if (text == nullptr) return {};
  std::string result(text, static_cast<std::size_t>(length));
  // The proxy allocates this string for the caller, so it is copied and then freed with TSfree.
  TSfree(text);
  return result;
}

// Prints the URL straight into `out`, which spares the temporary allocation that string() needs.
// The result is kept only if its length agrees with the proxy's own count; otherwise `out` is
// restored and false is returned.
bool Url::appendFromParts(std::string& out) const {
  if (!valid()) return false;
  const size_t start = out.size();
  // The proxy's printed form: scheme "://" [user [":" password] "@"] host
  // [":" port] "/" path [";" params] ["?" query] ["#" fragment], an IPv6
  // host in brackets, the port only when the URL spells one out.
  const std::string_view scheme = part(&TSUrlSchemeGet);
  const std::string_view user = part(&TSUrlUserGet);
  const std::string_view host = part(&TSUrlHostGet);
  out.append(scheme);
  if (!user.empty() || !host.empty()) {
    if (!scheme.empty()) out.append("://");
    if (!user.empty()) {
      out.append(user);
      const std::string_view password = part(&TSUrlPasswordGet);
      if (!password.empty()) out.append(":").append(password);
      out.push_back('@');
    }
    // A colon among the first five bytes marks an IPv6 address.
    const bool bracket = !host.empty() && host.front() != '[' &&
                         host.substr(0, 5).find(':') != std::string_view::npos;
    // For "2001:db8::1" the colon at index 4 is found and brackets are added; "example.com" has
    // none, and a host that already starts with a bracket is left alone.
    if (bracket) out.push_back('[');
    out.append(host);
    if (bracket) out.push_back(']');
    const int port = TSUrlRawPortGet(buf_, loc_);
    if (port > 0) {
      char digits[16];
      const char* end = std::to_chars(digits, digits + sizeof digits, port).ptr;
      out.push_back(':');
      out.append(digits, static_cast<size_t>(end - digits));
    }
  }
  out.push_back('/');
  out.append(part(&TSUrlPathGet));
  const std::string_view params = part(&TSUrlHttpParamsGet);
  if (!params.empty()) out.append(";").append(params);
  const std::string_view query = part(&TSUrlHttpQueryGet);
  if (!query.empty()) out.append("?").append(query);
  const std::string_view fragment = part(&TSUrlHttpFragmentGet);
  if (!fragment.empty()) out.append("#").append(fragment);
  if (out.size() - start == static_cast<size_t>(TSUrlLengthGet(buf_, loc_))) return true;
  // Cuts off only what was added here; the caller's earlier text stays.
  out.resize(start);
  return false;
}

void Url::appendString(std::string& out) const {
  // appendFromParts() has restored `out` on failure, so the proxy's own string can be appended
  // without duplicating anything.
  if (!appendFromParts(out)) out.append(string());
}

bool Url::setHost(std::string_view host) {
  return valid() && TSUrlHostSet(buf_, loc_, host.data(), size(host)) == TS_SUCCESS;
}

bool Url::setPath(std::string_view path) {
  return valid() && TSUrlPathSet(buf_, loc_, path.data(), size(path)) == TS_SUCCESS;
}

bool Url::setQuery(std::string_view query) {
  return valid() && TSUrlHttpQuerySet(buf_, loc_, query.data(), size(query)) == TS_SUCCESS;
}

std::string_view HttpHeader::method() const {
  if (!valid()) return {};
  int length = 0;
  const char* text = TSHttpHdrMethodGet(buf_, loc_, &length);
  return view(text, length);
}

// The returned Url takes over the handle obtained here.
Url HttpHeader::url() const {
  if (!valid()) return {};
  TSMLoc url = nullptr;
  if (TSHttpHdrUrlGet(buf_, loc_, &url) != TS_SUCCESS) return {};
  return Url(buf_, url);
}

int HttpHeader::version() const {
  if (!valid()) return 0;
  const int v = TSHttpHdrVersionGet(buf_, loc_);
  // HTTP/1.1 gives 1 * 10 + 1 = 11.
  return TS_HTTP_MAJOR(v) * 10 + TS_HTTP_MINOR(v);
}

int HttpHeader::status() const { return valid() ? static_cast<int>(TSHttpHdrStatusGet(buf_, loc_)) : 0; }

void HttpHeader::setStatus(int status) {
  if (valid()) TSHttpHdrStatusSet(buf_, loc_, static_cast<TSHttpStatus>(status));
}

void HttpHeader::setReason(std::string_view reason) {
  if (valid()) TSHttpHdrReasonSet(buf_, loc_, reason.data(), size(reason));
}

std::optional<std::string> HttpHeader::fieldValues(std::string_view name, std::string_view join) const {
  std::string joined;
  if (!appendFieldValues(name, join, joined)) return std::nullopt;
  return joined;
}

namespace {

// The values of the field at `field`, joined by `join`, appended to `out`.
void appendValuesOf(TSMBuffer buf, TSMLoc hdr, TSMLoc field, std::string_view join, std::string& out) {
  // A field without values has count 0 and appends nothing; three values a, b and c joined by ","
  // give "a,b,c".
  const int count = TSMimeHdrFieldValuesCount(buf, hdr, field);
  for (int i = 0; i < count; ++i) {
    int length = 0;
    const char* text = TSMimeHdrFieldValueStringGet(buf, hdr, field, i, &length);
    if (i > 0) out += join;
    out += view(text, length);
  }
}

}  // namespace

// Reads the first field of that name only; allFieldValues() covers repeated ones. True with
// nothing appended means the field is there but empty.
bool HttpHeader::appendFieldValues(std::string_view name, std::string_view join, std::string& out) const {
  Field field(buf_, loc_, name);
  if (!field) return false;
  appendValuesOf(buf_, loc_, field.loc(), join, out);
  return true;
}

std::optional<std::string> HttpHeader::allFieldValues(std::string_view name, std::string_view join) const {
  if (!valid()) return std::nullopt;
  TSMLoc field = TSMimeHdrFieldFind(buf_, loc_, name.data(), size(name));
  if (field == TS_NULL_MLOC) return std::nullopt;
  std::string joined;
  for (bool first = true; field != TS_NULL_MLOC; first = false) {
    // The join text also goes between fields, so two fields "a,b" and "c" joined by "," give
    // "a,b,c".
    if (!first) joined += join;
    appendValuesOf(buf_, loc_, field, join, joined);
    // The next duplicate is looked up from the current handle, so this must come before the
    // release.
    const TSMLoc next = TSMimeHdrFieldNextDup(buf_, loc_, field);
    TSHandleMLocRelease(buf_, loc_, field);
    field = next;
  }
  return joined;
}

std::string HttpHeader::firstValue(std::string_view name) const {
  Field field(buf_, loc_, name);
  if (!field) return {};
  int length = 0;
  // Index 0 picks the first comma-separated value: "a, b" gives "a".
  const char* text = TSMimeHdrFieldValueStringGet(buf_, loc_, field.loc(), 0, &length);
  return std::string(view(text, length));
}

bool HttpHeader::hasField(std::string_view name) const { return static_cast<bool>(Field(buf_, loc_, name)); }

// Replaces the value of the first field of that name, or adds the field when there is none. Later
// duplicates keep their values.
void HttpHeader::setField(std::string_view name, std::string_view value) {
  if (!valid()) return;
  Field field(buf_, loc_, name);
  if (!field) {
    appendField(name, value);
    return;
  }
  // Index -1 replaces the whole value: no pass over its comma-separated
  // members as clearing and inserting one makes.
  TSMimeHdrFieldValueStringSet(buf_, loc_, field.loc(), -1, value.data(), size(value));
}

void HttpHeader::appendField(std::string_view name, std::string_view value) {
  if (!valid()) return;
  TSMLoc field = nullptr;
  if (TSMimeHdrFieldCreateNamed(buf_, loc_, name.data(), size(name), &field) != TS_SUCCESS) return;
  // The value is set before the field is attached to the header, and the handle is released last
  // because both calls need it.
  TSMimeHdrFieldValueStringSet(buf_, loc_, field, -1, value.data(), size(value));
  TSMimeHdrFieldAppend(buf_, loc_, field);
  TSHandleMLocRelease(buf_, loc_, field);
}

bool HttpHeader::eraseField(std::string_view name) {
  Field field(buf_, loc_, name);
  if (!field) return false;
  // Destroying the field doesn't release its handle; the holder does that on return. One call
  // removes one field, so duplicates need further calls.
  return TSMimeHdrFieldDestroy(buf_, loc_, field.loc()) == TS_SUCCESS;
}

}  // namespace tsext
