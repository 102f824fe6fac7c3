#pragma once
// Environment switches. Every switch of the agent is read through Bool at its
// point of use, so changing the environment takes effect without a restart.
//
// Thread safety: safe from any thread as long as nobody calls setenv at the
// same time (the C library's rule).

#include <string>
#include <vector>

namespace xenv {

// True only when the variable `name` is set to "1", "t", "T", "TRUE", "true"
// or "True"; any other text and an unset variable are false.
bool Bool(const std::string& name);

// The variable `name` as a list: unset or empty gives no items. The value is
// split at every comma not directly preceded by a backslash; "\\," inside an
// item stands for a comma. Pieces of length zero (a leading comma, two
// adjacent separators, a trailing comma) are skipped; every other piece is
// trimmed of white space and kept, even when that leaves it empty.
std::vector<std::string> GetEnvArray(const std::string& name);

}  // namespace xenv
