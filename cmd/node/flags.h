#pragma once
// The command line of the node agent.
//
// Each flag may be written with one or two leading hyphens; a text flag takes
// its value from the next argument or after "="; a truth-value flag alone
// means true and takes a value only after "=". Parsing stops at the first
// argument that is not a flag, or after "--".

#include <string>
#include <vector>

#include "pkg/xerrors/error.h"

namespace node {

struct Flags {
  bool version = false;
  std::string c = "./config.toml";  // configuration file
  bool daemon = false;
  std::string pidfile;  // pid file of the upgrade handle; empty: none
};

struct ParseResult {
  Flags flags;
  bool help = false;    // -h or -help: print the usage and stop
  xerrors::Error err;   // a bad command line
};

// `args` excludes the program path.
ParseResult ParseFlags(const std::vector<std::string>& args);
// The usage text for `program`.
std::string Usage(const std::string& program);
// The argument list of the background copy: `argv` (program path first)
// without every argument that sets the daemon flag.
std::vector<std::string> DaemonChildArgs(const std::vector<std::string>& argv);

}  // namespace node
