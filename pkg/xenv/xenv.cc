#include "pkg/xenv/xenv.h"

#include <cstdlib>
#include <string_view>

namespace xenv {

bool Bool(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace xenv
