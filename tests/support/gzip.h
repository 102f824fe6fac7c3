#pragma once
// Compressed bodies for tests of servers: a gzip stream of a text, the start
// of one that unpacks to far more than it weighs, and the text of a reply's
// gzip body.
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

// What one whole gzip stream unpacks to; "<corrupt gzip stream>" when
// `packed` is not one.
std::string Gunzip(const std::string& packed);

}  // namespace testsupport
