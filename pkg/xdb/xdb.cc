/*
 * Converts signed 64-bit integers to fixed eight-byte strings and back, and moves them in and out
 * of a key-value backend.
 */
#include "pkg/xdb/xdb.h"

namespace xdb {

std::string Int64ToBytes(int64_t value) {
  auto u = static_cast<uint64_t>(value);
  std::string out(8, '\0');
  // Filled from the back, lowest byte first: 258 becomes six zero bytes, then 1 and 2.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  return out;
}

xerrors::Result<int64_t> BytesToInt64(std::string_view bytes) {
  if (bytes.size() < 8) return xerrors::Error::Plain("unexpected EOF");
  uint64_t u = 0;
  // Without the unsigned cast, bytes from 0x80 up could be sign-extended and spoil the higher
  // bits.
  for (size_t i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(bytes[i]);
  return static_cast<int64_t>(u);
}

xerrors::Error PutInt64(backend::Backend& db, std::string_view key, int64_t value) {
  return db.Put(key, Int64ToBytes(value));
}

xerrors::Result<int64_t> GetInt64(backend::Backend& db, std::string_view key) {
  auto raw = db.Get(key);
  if (!raw.ok()) return raw.error();
  return BytesToInt64(*raw);
}

}  // namespace xdb
