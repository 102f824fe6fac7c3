#pragma once
// The proxy operator's small value types: the purge kinds and the kind of an
// access-list item, one byte each, with their name tables (value to name and
// name to value). A value without a name prints as "NodeOp(9)", "SiteOp(9)"
// or "ACLKind(9)".
//
// Thread safety: constant tables and pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace atsop::model {

// What a node-wide purge clears.
enum class NodeOp : uint8_t { Mem = 1, Disk = 2, All = 3 };
// How a site purge selects what it removes.
enum class SiteOp : uint8_t { File = 1, Dir = 2, Suffix = 3, All = 4 };
// The kind of an access-list item.
enum class ACLKind : uint8_t { BlackItem = 1, WhiteItem = 2 };

// One enumeration's names, in value order.
template <typename E, size_t N>
struct NameTable {
  std::string_view type;
  std::array<std::pair<E, std::string_view>, N> entries;

  std::optional<std::string_view> Name(E value) const {
    for (const auto& [v, name] : entries)
      if (v == value) return name;
    return std::nullopt;
  }
  // Exact, case-sensitive match.
  std::optional<E> Value(std::string_view name) const {
    for (const auto& [v, n] : entries)
      if (n == name) return v;
    return std::nullopt;
  }
  // The name, or the type with the number: "NodeOp(9)".
  std::string String(E value) const {
    if (auto name = Name(value)) return std::string(*name);
    return std::string(type) + "(" + std::to_string(static_cast<unsigned>(value)) + ")";
  }
};

inline constexpr NameTable<NodeOp, 3> kNodeOpNames{
    "NodeOp", {{{NodeOp::Mem, "Mem"}, {NodeOp::Disk, "Disk"}, {NodeOp::All, "All"}}}};
inline constexpr NameTable<SiteOp, 4> kSiteOpNames{
    "SiteOp", {{{SiteOp::File, "File"}, {SiteOp::Dir, "Dir"}, {SiteOp::Suffix, "Suffix"}, {SiteOp::All, "All"}}}};
inline constexpr NameTable<ACLKind, 2> kACLKindNames{
    "ACLKind", {{{ACLKind::BlackItem, "BlackItem"}, {ACLKind::WhiteItem, "WhiteItem"}}}};

inline std::string String(NodeOp v) { return kNodeOpNames.String(v); }
inline std::string String(SiteOp v) { return kSiteOpNames.String(v); }
inline std::string String(ACLKind v) { return kACLKindNames.String(v); }

}  // namespace atsop::model
