#pragma once
// The background re-spawn of the agent (-daemon).

#include <string>
#include <vector>

#include "pkg/xerrors/error.h"

namespace node {

// Starts `argv[0]` (taken as given, not searched for in PATH) with
// DaemonChildArgs(argv), the same working folder, standard streams and
// environment, in the caller's process group, with a clean signal mask.
// Returns the child's process id.
xerrors::Result<int> SpawnBackground(const std::vector<std::string>& argv);

}  // namespace node
