#include "common/src/tsext/txn_ext.h"

namespace tsext {

std::string hostOfUrl(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return {};
  std::size_t start = scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return {};
    return authority.substr(1, close - 1);
  }
  auto colon = authority.find(':');
  if (colon != std::string::npos) authority.resize(colon);
  return authority;
}

}  // namespace tsext
