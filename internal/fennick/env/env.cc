/*
 * Reads switches: Bool leaves the text rules to xenv, Exists asks getenv directly.
 */
#include "internal/fennick/env/env.h"

#include <cstdlib>

#include "pkg/xenv/xenv.h"

namespace fennick::env {

bool Bool(const std::string& name) { return xenv::Bool(name); }

bool Exists(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

}  // namespace fennick::env
