#pragma once
// Request bodies as the routes take them: read through cpp-httplib's content
// reader, unpacked here when the client compressed them ("gzip" or
// "deflate"), and cut off as soon as the unpacked size passes the limit, so a
// small compressed body cannot expand into gigabytes of memory.
//
// Thread safety: stateless functions.

#include <httplib.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace httpsrv {

enum class BodyStatus {
  kOk,
  kTooLarge,     // more than the limit, unpacked
  kBadEncoding,  // the compressed stream is corrupt
  kReadFailed,   // the client stopped sending or broke the framing
};

// Whether a Content-Encoding value is one ReadBody unpacks ("" is none).
bool IsSupportedEncoding(std::string_view encoding);

// Reads the whole body with `reader` into `out`, unpacking `encoding`. `res`
// is the reply of the same request: the library records there (413) that the
// body on the wire alone passed its own limit.
BodyStatus ReadBody(const httplib::ContentReader& reader, const httplib::Response& res, std::string_view encoding,
                    size_t max, std::string* out);

}  // namespace httpsrv
