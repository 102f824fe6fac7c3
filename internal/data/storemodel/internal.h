#pragma once
// Helpers shared by the engine's sources; not part of its interface.

#include <string_view>

namespace storemodel::internal {

// Writes "proto unmarshal failed id: <id> err: <decoder error>" as a line on
// standard error and raises a fatal stop with the same text.
[[noreturn]] void UnmarshalStop(std::string_view id);

}  // namespace storemodel::internal
