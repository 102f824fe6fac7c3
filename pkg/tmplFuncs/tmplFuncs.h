#pragma once
// The functions that configuration templates call besides the language's
// built-ins: "env" (GetEnv) and "envArray" (EnvArray). Both read the
// environment at the moment of the call.
//
// Thread safety: as pkg/xenv (no concurrent setenv).

#include <string>
#include <vector>

namespace tmplFuncs {

// The variable's value when it is set, even to the empty text; otherwise
// `fallback`.
std::string GetEnv(const std::string& name, const std::string& fallback);

// The variable as a list of items (xenv::GetEnvArray).
std::vector<std::string> EnvArray(const std::string& name);

}  // namespace tmplFuncs
