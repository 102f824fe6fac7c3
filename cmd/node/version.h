#pragma once
// The build values of the agent: the version constant, the description of the
// source revision and the build time, both fixed when the program is built.

#include <ostream>
#include <string>

namespace version {

inline constexpr const char kVersion[] = "v2.0.0";

// The source revision ("v2.0.0-77-g005dba5"), also reported by the heartbeat.
const std::string& GitVersion();
// When the program was built; may be empty.
const std::string& BuildTime();

// "Version: ...", "Git Version: ..." and, only with a build time,
// "build at: ...", one line each.
void WriteVersion(std::ostream& out, const std::string& build_time);
// Prints the version lines to standard output and ends the process with 0.
[[noreturn]] void PrintVersion();
// The three start-up lines on the plain diagnostic log.
void Hello();

}  // namespace version
