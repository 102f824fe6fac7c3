#pragma once
// Helpers shared by the engine's sources; not part of its interface.

#include <cstdint>
#include <string_view>

#include "internal/data/kv/kv.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/context.h"

namespace storemodel::internal {

// Writes "proto unmarshal failed id: <id> err: <decoder error>" as a line on
// standard error and raises a fatal stop with the same text.
[[noreturn]] void UnmarshalStop(std::string_view id);

// Whether a "$meta" value (as stored) already holds `ref` in a way that
// upgradeMdRc would leave unchanged; false when unsure.
bool rcHolds(std::string_view metaBytes, std::string_view ref);

// Every write and removal of a "$meta" entry goes through these two: a
// transaction remembers which entries its touches found marked (see
// buildTouch), and a change of an entry must drop that memory.
xerrors::Error PutMeta(const xsync::Context& ctx, const kv::Bucket& meta, std::string_view id,
                       std::string_view bytes);
xerrors::Error DeleteMeta(const xsync::Context& ctx, const kv::Bucket& meta, std::string_view id);

// How many of the transaction's writes were made by touches (buildTouch).
// A touch only marks an entry of its own model: it removes no mark, no
// reference, no key of any bucket and no record.
uint64_t TouchWrites(kv::Txn& tx);

}  // namespace storemodel::internal
