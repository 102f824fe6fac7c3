#pragma once
// Every occurrence of many patterns in one text, in one pass over the text
// (Aho-Corasick). Rule compilation uses it to place the conditions of an
// expression in time linear in the expression rather than in conditions x
// expression.
//
// Thread safety: a free function over its arguments.

#include <cstddef>
#include <string_view>
#include <vector>

namespace cdn_common {

// Fills `starts[i]` with the start offset of every occurrence of
// `patterns[i]` in `text` (overlapping ones included), ascending. Patterns
// must be distinct and non-empty. Returns false, with `starts` unspecified,
// once more than `max_total` occurrences have been found.
bool findAllOccurrences(std::string_view text, const std::vector<std::string_view>& patterns, size_t max_total,
                        std::vector<std::vector<size_t>>& starts);

}  // namespace cdn_common
