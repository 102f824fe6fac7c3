/*
 * Adapts a proxy transaction to the RequestView interface by translating the proxy's method text
 * and version number into that interface's values and by reading URL parts and header fields on
 * demand. Each URL accessor goes through pristine(), and each accessor of the method, version or
 * fields through request(); these two fill their mutable members on the first call and return the
 * same object afterwards. The client address alone is read from the transaction on each call. The
 * by-value accessors copy, the append forms write into the caller's string, and the view forms
 * hand out the proxy's own bytes.
 */
#include "common/src/ts_request_view.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <utility>

#include "common/src/socket_address.h"
#include "common/src/tsext/transaction.h"

namespace cdn_common {

// Scans the table for an exact, case-sensitive match: "GET" gives kGet, while "get" or an empty
// method ends at kUnknown.
int requestMethodValue(std::string_view method) {
  static constexpr std::array<std::pair<std::string_view, HttpMethod>, 10> kMethods = {{
      {"GET", HttpMethod::kGet},
      {"POST", HttpMethod::kPost},
      {"HEAD", HttpMethod::kHead},
      {"CONNECT", HttpMethod::kConnect},
      {"DELETE", HttpMethod::kDelete},
      {"OPTIONS", HttpMethod::kOptions},
      {"PURGE", HttpMethod::kPurge},
      {"PUT", HttpMethod::kPut},
      {"TRACE", HttpMethod::kTrace},
      {"PUSH", HttpMethod::kPush},
  }};
  for (const auto& [name, value] : kMethods) {
    if (name == method) return static_cast<int>(value);
  }
  return static_cast<int>(HttpMethod::kUnknown);
}

// Input is major * 10 + minor, so HTTP/1.1 arrives as 11 and HTTP/2 as 20; a missing header
// arrives as 0 and gives kUnknown.
int requestVersionValue(int version) {
  switch (version) {
    case 9:
      return static_cast<int>(HttpVersion::kHttp09);
    case 10:
      return static_cast<int>(HttpVersion::kHttp10);
    case 11:
      return static_cast<int>(HttpVersion::kHttp11);
    case 20:
      return static_cast<int>(HttpVersion::kHttp2);
    case 30:
      return static_cast<int>(HttpVersion::kHttp3);
    default:
      return static_cast<int>(HttpVersion::kUnknown);
  }
}

// The separate flag, not the URL's validity, records the fetch, so a URL that could not be had is
// not asked for again on each accessor call.
const tsext::Url& TsRequestView::pristine() const {
  if (!pristine_fetched_) {
    pristine_ = tsext::Transaction(txn_).pristineUrl();
    pristine_fetched_ = true;
  }
  return pristine_;
}

const tsext::HttpHeader& TsRequestView::request() const {
  if (!request_fetched_) {
    request_ = tsext::Transaction(txn_).clientRequest();
    request_fetched_ = true;
  }
  return request_;
}

std::string TsRequestView::pristineScheme() const { return std::string(pristine().scheme()); }
std::string TsRequestView::pristineHost() const { return std::string(pristine().host()); }
std::string TsRequestView::pristinePath() const { return std::string(pristine().path()); }
std::string TsRequestView::pristineQuery() const { return std::string(pristine().query()); }
std::string TsRequestView::pristineUrl() const { return pristine().string(); }

int TsRequestView::method() const { return requestMethodValue(request().method()); }
int TsRequestView::httpVersion() const { return requestVersionValue(request().version()); }

// Joins the values with a bare comma: a field sent as "a, b" comes back as "a,b". An absent field
// gives nullopt, a present but empty one an empty string.
std::optional<std::string> TsRequestView::header(std::string_view name) const {
  return request().fieldValues(name, ",");
}

std::string TsRequestView::clientAddress() const { return socketAddressText(TSHttpTxnClientAddrGet(txn_)); }

void TsRequestView::appendPristineHost(std::string& out) const { out.append(pristine().host()); }
void TsRequestView::appendPristinePath(std::string& out) const { out.append(pristine().path()); }
void TsRequestView::appendPristineQuery(std::string& out) const { out.append(pristine().query()); }
void TsRequestView::appendPristineUrl(std::string& out) const { pristine().appendString(out); }
// False means the field is absent, and `out` is then left as it was.
bool TsRequestView::appendHeader(std::string_view name, std::string& out) const {
  return request().appendFieldValues(name, ",", out);
}

// Views into the pristine URL's strings, which live in the client request's
// header heap.
std::string_view TsRequestView::pristineHostView(std::string&) const { return pristine().host(); }
std::string_view TsRequestView::pristinePathView(std::string&) const { return pristine().path(); }

}  // namespace cdn_common
