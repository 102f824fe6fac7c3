#pragma once
// Environment switches. Every switch of the agent is read through Bool at its
// point of use, so changing the environment takes effect without a restart.
//
// Thread safety: safe from any thread as long as nobody calls setenv at the
// same time (the C library's rule).

#include <string>

namespace xenv {

// True only when the variable `name` is set to "1", "t", "T", "TRUE", "true"
// or "True"; any other text and an unset variable are false.
bool Bool(const std::string& name);

}  // namespace xenv
