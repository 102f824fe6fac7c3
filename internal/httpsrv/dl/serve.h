#pragma once
// Serving a body of known size with the standard answers to conditional and
// range requests: If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since (with a modification time), If-Range, and Range with one
// range (206 and Content-Range) or several (206, multipart/byteranges). An
// unsatisfiable range gets 416 with "bytes */size"; ranges that together ask
// for more than the body, or more than 100 ranges, are ignored and the whole
// body is sent. Bytes are read as they are sent, never all at once.
//
// The route answers ranges itself: cpp-httplib's own range handling (which
// slices a body again) is switched off for the request.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "pkg/xerrors/error.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace dl {

struct Content {
  std::string name;          // guides the content type when none is given
  std::string content_type;  // empty: by the name's extension
  uint64_t size = 0;
  std::string etag;                  // with its quotes; empty: none
  std::optional<std::time_t> modified;  // none: no Last-Modified
  // Copies up to n bytes at `off` into buf; 0 only at the end.
  std::function<xerrors::Result<size_t>(uint64_t off, char* buf, size_t n)> read_at;
};

void ServeContent(const httplib::Request& req, httplib::Response& res, Content content);

// The content type of a file name's extension; "application/octet-stream"
// for one not in the table.
std::string TypeByName(const std::string& name);

}  // namespace dl
