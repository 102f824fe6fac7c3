#pragma once
// Environment switches for update scripts ("fennick env bool|exists NAME").
// The boolean texts are the agent's own (pkg/xenv), so a script and the agent
// read a switch alike.
//
// Thread safety: as pkg/xenv.

#include <string>

namespace fennick::env {

// The variable read as a boolean text: true for "1", "t", "T", "TRUE", "true"
// and "True"; any other text and an unset variable are false.
bool Bool(const std::string& name);

// Whether the variable is set, even to the empty text.
bool Exists(const std::string& name);

}  // namespace fennick::env
