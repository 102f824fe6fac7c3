#pragma once
// xdb: 64-bit counters in the agent's LevelDB store, kept as 8 bytes,
// big-endian, two's complement (the uploader's pack counter "incrID").
//
// Thread safety: pure functions; the backend is safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/xdb/xleveldb/backend/backend.h"
#include "pkg/xerrors/error.h"

namespace xdb {

std::string Int64ToBytes(int64_t value);
// The first 8 bytes of `bytes`; an end-of-data error when there are fewer.
xerrors::Result<int64_t> BytesToInt64(std::string_view bytes);

xerrors::Error PutInt64(backend::Backend& db, std::string_view key, int64_t value);
// The backend's error (not found included) or the decoding error.
xerrors::Result<int64_t> GetInt64(backend::Backend& db, std::string_view key);

}  // namespace xdb
