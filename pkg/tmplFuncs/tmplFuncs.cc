/*
 * Template lookups that read the process environment afresh on each call.
 */
#include "pkg/tmplFuncs/tmplFuncs.h"

#include <cstdlib>

#include "pkg/xenv/xenv.h"

namespace tmplFuncs {

std::string GetEnv(const std::string& name, const std::string& fallback) {
  const char* v = std::getenv(name.c_str());
  // Copied, since a later setenv may invalidate getenv's pointer.
  return v ? std::string(v) : fallback;
}

std::vector<std::string> EnvArray(const std::string& name) { return xenv::GetEnvArray(name); }

}  // namespace tmplFuncs
