#pragma once
// URL normalisation: one canonical form for the effective URL's path and
// query, so equivalent URLs reach URL rewriting, page rules, the cache and
// the origin alike. Escapes of characters that need none are decoded, the
// other escapes get upper-case digits, characters that must be escaped are
// escaped, dot segments are removed and runs of slashes merged.
//
// Dot segments are recognised after escapes of unreserved characters are
// decoded, so "%2E%2E" is a dot segment like ".." and never reaches the
// origin as "..". A "%" with two characters after it that are not both hex
// digits is copied as it is.
//
// Runs only for a host whose url_normalization switch is on; no key of the
// host files sets it, so in service it is off for every host.
//
// Thread safety: pure functions; normalize() reads the host's switch under
// the configuration lock.

#include <string>
#include <string_view>
#include <vector>

#include "plugins/tavrel/edge_transaction.h"

namespace tavrel {

// A set of byte values that may stand unescaped in a component.
class LutChars {
 public:
  constexpr explicit LutChars(std::string_view members) {
    for (char c : members) add(static_cast<unsigned char>(c));
  }
  constexpr LutChars with(std::string_view more) const {
    LutChars out = *this;
    for (char c : more) out.add(static_cast<unsigned char>(c));
    return out;
  }
  constexpr bool contains(unsigned char c) const { return (bits_[c % 4] >> (c >> 2)) & 1u; }

 private:
  constexpr void add(unsigned char c) { bits_[c % 4] |= uint64_t{1} << (c >> 2); }
  uint64_t bits_[4] = {0, 0, 0, 0};
};

int hexdigValue(char c);
std::string urlDecode(std::string_view text, const LutChars& keep_plain);
std::string urlEncode(std::string_view text, const LutChars& plain);
std::vector<std::string> getPathSegments(std::string_view path);
// `drop_leading_parent`: ".." with nothing before it is dropped (else kept).
std::string removeDotSegments(std::string_view path, bool drop_leading_parent);
std::string normalizePath(std::string_view path);
std::string normalizeQuery(std::string_view query);

void normalize(EdgeTransaction& txn, bool enabled);
void normalize(EdgeTransaction& txn);

}  // namespace tavrel
