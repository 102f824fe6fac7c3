#pragma once
// Compressed request bodies for tests of servers: a gzip stream of a text,
// and the start of one that unpacks to far more than it weighs.
//
// Thread safety: pure functions.

#include <cstddef>
#include <string>

namespace testsupport {

// `text` as one whole gzip stream.
std::string Gzip(const std::string& text);

// The start of a gzip stream of at least `size` zero bytes, about a
// thousandth of that on the wire. The stream has no end: a reader must give
// up before it would need one.
std::string GzipZeros(size_t size);

}  // namespace testsupport
