#pragma once
// The request as the common library sees it. Rule expressions and request
// variables read the client request through this interface, never through the
// proxy's API, so they run unchanged in unit tests. The plug-ins pass a
// TsRequestView (ts_request_view.h) built over the transaction.
//
// Thread safety: a view belongs to one transaction and is used by one thread
// at a time.

#include <optional>
#include <string>
#include <string_view>

namespace cdn_common {

// The request method as a number; the values are part of the rule
// expressions' request variables.
enum class HttpMethod : int {
  kUnknown = 0,
  kGet = 1,
  kPost = 2,
  kHead = 3,
  kConnect = 4,
  kDelete = 5,
  kOptions = 6,
  kPurge = 7,
  kPut = 8,
  kTrace = 9,
  kPush = 10,
};

// The HTTP version as a number, likewise fixed for the request variables.
enum class HttpVersion : int {
  kUnknown = 0,
  kHttp09 = 1,
  kHttp10 = 2,
  kHttp11 = 3,
  kHttp2 = 4,
  kHttp3 = 5,
};

class RequestView {
 public:
  virtual ~RequestView() = default;

  // Parts of the pristine URL (the client request's URL before remapping).
  virtual std::string pristineScheme() const = 0;
  virtual std::string pristineHost() const = 0;
  // Path as the proxy gives it: without the leading "/".
  virtual std::string pristinePath() const = 0;
  // Query without the "?".
  virtual std::string pristineQuery() const = 0;
  // The whole pristine URL as one string (scheme, host, path and query).
  virtual std::string pristineUrl() const = 0;

  // Raw enumeration values; values outside the enums above are passed as they are.
  virtual int method() const = 0;
  virtual int httpVersion() const = 0;

  // The first client-request header field of that name (compared without
  // regard to case), its values joined by "," with no blank; nullopt when the
  // request has no such field.
  virtual std::optional<std::string> header(std::string_view name) const = 0;

  // The client's address in standard text form (dotted decimal or IPv6 colon form).
  virtual std::string clientAddress() const = 0;

  // Append forms of the reads above: each appends to `out` what its read
  // gives (appendHeader: the field's joined values, false and nothing
  // appended without the field). Views that read in place override them, so
  // that a caller reusing `out` allocates nothing.
  virtual void appendPristineHost(std::string& out) const { out.append(pristineHost()); }
  virtual void appendPristinePath(std::string& out) const { out.append(pristinePath()); }
  virtual void appendPristineQuery(std::string& out) const { out.append(pristineQuery()); }
  virtual void appendPristineUrl(std::string& out) const { out.append(pristineUrl()); }
  virtual bool appendHeader(std::string_view name, std::string& out) const {
    std::optional<std::string> value = header(name);
    if (value) out.append(*value);
    return value.has_value();
  }

  // The pristine host and path without a copy where the view can lend them
  // in place: such a text stays valid while the view lives and the client
  // request is not changed (a write to its URL or fields may move the
  // proxy's header strings), so read it again after such a write. A view
  // that cannot lend them copies into `scratch` and returns a view of that.
  virtual std::string_view pristineHostView(std::string& scratch) const {
    scratch.clear();
    appendPristineHost(scratch);
    return scratch;
  }
  virtual std::string_view pristinePathView(std::string& scratch) const {
    scratch.clear();
    appendPristinePath(scratch);
    return scratch;
  }
};

}  // namespace cdn_common
