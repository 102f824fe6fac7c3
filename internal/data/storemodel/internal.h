#pragma once
// Helpers shared by the engine's sources; not part of its interface.

#include <string_view>

namespace storemodel::internal {

// Writes "proto unmarshal failed id: <id> err: <decoder error>" as a line on
// standard error and raises a fatal stop with the same text.
[[noreturn]] void UnmarshalStop(std::string_view id);

// Whether a "$meta" value (as stored) already holds `ref` in a way that
// upgradeMdRc would leave unchanged; false when unsure.
bool rcHolds(std::string_view metaBytes, std::string_view ref);

}  // namespace storemodel::internal
