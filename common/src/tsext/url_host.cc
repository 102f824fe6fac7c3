/*
 * Cuts the port and the IPv6 brackets off an authority by narrowing a view, so the result points
 * into the caller's text.
 */
#include "common/src/tsext/txn_ext.h"

namespace tsext {

std::string_view hostOfAuthority(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    // In "[::1]:80" the bracket closes at index 4, which leaves the 3 characters from index 1.
    return authority.substr(1, close - 1);
  }
  auto colon = authority.find(':');
  if (colon != std::string_view::npos) authority = authority.substr(0, colon);
  return authority;
}

}  // namespace tsext
