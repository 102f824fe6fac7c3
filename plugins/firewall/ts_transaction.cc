/*
 * Reads the client request through the proxy's C API. The header is fetched on first need and
 * kept, and the path, query and field walks all work on that one copy of the handle. Both walks
 * release each field handle they obtain, and both treat an invalid header as a request without
 * fields.
 */
#include "plugins/firewall/ts_transaction.h"

namespace firewall {

const tsext::HttpHeader& TsTransaction::request() const {
  if (!request_fetched_) {
    request_ = transaction_.clientRequest();
    request_fetched_ = true;
  }
  return request_;
}

std::string TsTransaction::path() const { return std::string(request().url().path()); }

std::string TsTransaction::query() const { return std::string(request().url().query()); }

void TsTransaction::appendPath(std::string& out) const { out.append(request().url().path()); }

void TsTransaction::appendQuery(std::string& out) const { out.append(request().url().query()); }

std::vector<std::pair<std::string, std::string>> TsTransaction::headerFields() const {
  std::vector<std::pair<std::string, std::string>> fields;
  const tsext::HttpHeader& header = request();
  if (!header.valid()) return fields;
  TSMBuffer buf = header.buffer();
  TSMLoc hdr = header.location();
  for (TSMLoc field = TSMimeHdrFieldGet(buf, hdr, 0); field != TS_NULL_MLOC;) {
    int name_length = 0;
    const char* name = TSMimeHdrFieldNameGet(buf, hdr, field, &name_length);
    std::string values;
    const int count = TSMimeHdrFieldValuesCount(buf, hdr, field);
    for (int i = 0; i < count; ++i) {
      int length = 0;
      const char* value = TSMimeHdrFieldValueStringGet(buf, hdr, field, i, &length);
      // The comma depends on the index alone, so values "a" and "b" give "a,b" and a null second
      // value still leaves "a,".
      if (i > 0) values += ',';
      if (value != nullptr) values.append(value, static_cast<size_t>(length));
    }
    fields.emplace_back(std::string(name, static_cast<size_t>(name_length)), std::move(values));
    // The next field is found from the current one, so the current handle can be released only
    // after this call.
    TSMLoc next = TSMimeHdrFieldNext(buf, hdr, field);
    TSHandleMLocRelease(buf, hdr, field);
    field = next;
  }
  return fields;
}

bool TsTransaction::anyFieldValue(ValueTest test, const void* context) const {
  const tsext::HttpHeader& header = request();
  if (!header.valid()) return false;
  TSMBuffer buf = header.buffer();
  TSMLoc hdr = header.location();
  bool found = false;
  for (TSMLoc field = TSMimeHdrFieldGet(buf, hdr, 0); field != TS_NULL_MLOC;) {
    const int count = TSMimeHdrFieldValuesCount(buf, hdr, field);
    for (int i = 0; i < count && !found; ++i) {
      int length = 0;
      const char* value = TSMimeHdrFieldValueStringGet(buf, hdr, field, i, &length);
      // A null value is tested as an empty text, not skipped.
      found = test(context, value == nullptr ? std::string_view()
                                             : std::string_view(value, static_cast<size_t>(length)));
    }
    // After a hit the null location ends the walk, yet the current handle is still released below.
    TSMLoc next = found ? TS_NULL_MLOC : TSMimeHdrFieldNext(buf, hdr, field);
    TSHandleMLocRelease(buf, hdr, field);
    field = next;
  }
  return found;
}

int TsTransaction::serverResponseStatus() const {
  // Fetched on each call, unlike the client request, so a response that arrives after an earlier
  // call is seen.
  tsext::HttpHeader response = transaction_.serverResponse();
  return response.valid() ? response.status() : 0;
}

void TsTransaction::block(int status) {
  // The status must be in place before error() hands the transaction back, as the proxy goes on
  // with its answer from there.
  transaction_.setStatusCode(status);
  transaction_.error();
}

}  // namespace firewall
