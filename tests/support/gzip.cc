/*
 * Packs and unpacks whole strings in memory with zlib, each call on its own z_stream. Window bits
 * of 15 + 16 select the gzip wrapper instead of the zlib one. Failures come back as values: an
 * empty string when packing cannot start or finish, a marker text from Gunzip.
 */
#include "tests/support/gzip.h"

#include <zlib.h>

namespace testsupport {

std::string Gzip(const std::string& text) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // With room for the whole result, a single Z_FINISH call can reach the end of the stream.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int ret = deflate(&z, Z_FINISH);
  out.resize(ret == Z_STREAM_END ? z.total_out : 0);
  deflateEnd(&z);
  return out;
}

// One mebibyte compressed with a full flush (which resets the compressor, so
// the same input gives the same bytes again), repeated.
std::string GzipZeros(size_t size) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  const size_t kChunk = size_t{1} << 20;
  std::string in(kChunk, '\0');
  auto pack = [&] {
    std::string out;
    char buf[1 << 16];
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    // A completely filled buffer may mean more output is pending, so the loop runs until deflate
    // leaves space.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, Z_FULL_FLUSH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    return out;
  };
  std::string first = pack();  // the gzip header and the first mebibyte
  const std::string again = pack();
  deflateEnd(&z);
  // Sizes round up to whole chunks: 2.5 MiB gives the first plus two repeats, 3 MiB.
  for (size_t done = kChunk; done < size; done += kChunk) first += again;
  return first;
}

std::string Gunzip(const std::string& packed) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<corrupt gzip stream>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buf[16384];
  int ret = Z_OK;
  // Truncated input also ends the loop, since inflate returns Z_BUF_ERROR once it cannot progress.
  while (ret == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    ret = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return ret == Z_STREAM_END ? out : "<corrupt gzip stream>";
}

}  // namespace testsupport
