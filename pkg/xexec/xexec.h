#pragma once
// xexec: the agent's one way of running other programs (update scripts, the
// proxy's launch script and control tool, BBR and keep-alive commands, a new
// copy of the agent itself).
//
// A child starts with an empty signal mask and default SIGPIPE (the agent
// blocks its signals and ignores SIGPIPE), standard input from /dev/null and
// no descriptor of the agent except those it is given in `Command::files`
// (Go's ExtraFiles: files[i] becomes descriptor 3 + i in the child).
//
// A program named without a slash ("traffic_ctl", "systemctl") is looked up
// as a shell would: in the folders of PATH, the child's PATH when the command
// sets one and the agent's otherwise (see LookPath). The child's argv[0] is
// the name as given.
//
// Components take a `Runner&` (usually `Default()`) so tests can swap in a
// fake that records commands and plays back results.
//
// Thread safety: every member may be called from any thread; a Process is
// owned by one task.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/xerrors/error.h"

namespace xexec {

// Captured output kept by Run unless a command says otherwise: a runaway
// script cannot fill the agent's memory.
inline constexpr size_t kDefaultMaxOutput = size_t{16} << 20;

struct Command {
  std::string path;               // the program; without a slash: looked up in PATH
  std::vector<std::string> args;  // after the program's own name
  std::string dir;                // working folder; empty: the agent's
  // "NAME=value" entries; nullopt: the agent's environment.
  std::optional<std::vector<std::string>> env;
  // Descriptors handed to the child as 3, 4, ...; the caller keeps its own.
  std::vector<int> files;
  // Run: also receives the output as it arrives (standard output and
  // standard error interleaved).
  std::ostream* tee = nullptr;
  // Run: bytes of output kept in `Outcome::output`; the rest still reaches
  // `tee` and is counted as dropped.
  size_t max_output = kDefaultMaxOutput;
  // Start: the child writes to the agent's standard output and error
  // (otherwise both go to /dev/null).
  bool inherit_output = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;    // exit status; -1 when a signal ended it
  int signal = 0;   // the ending signal, 0 when it exited
  bool Success() const { return code == 0; }
  // "exit status 3" / "signal: killed".
  std::string String() const;
};

struct Outcome {
  std::string output;
  size_t dropped = 0;  // output bytes beyond max_output
  ExitStatus status;
  std::chrono::nanoseconds elapsed{0};
};

// A started child that the caller waits for (or leaves running).
class Process {
 public:
  virtual ~Process() = default;
  virtual pid_t pid() const = 0;
  // Reaps the child if it has ended; nullopt while it runs.
  virtual std::optional<ExitStatus> TryWait() = 0;
  // Waits until it ends.
  virtual ExitStatus Wait() = 0;
  virtual void Signal(int sig) = 0;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs `cmd` to its end, collecting its output. An error only when it
  // cannot be started; a non-zero exit is in `Outcome::status`. No time
  // limit: the caller decides how long it may take (and may run it on a
  // task of its own). Waiting stops when the child ends, even if a
  // background grandchild still holds the output open.
  virtual xerrors::Result<Outcome> Run(const Command& cmd) = 0;
  // Starts `cmd` and returns at once.
  virtual xerrors::Result<std::unique_ptr<Process>> Start(const Command& cmd) = 0;
};

// The real runner.
Runner& Default();

// The file `name` starts: `name` itself when it holds a slash; otherwise the
// first regular file with an execute bit named `name` in the folders of PATH,
// taken from `env` when it has a PATH entry (the last one wins) and from the
// agent's environment otherwise. Relative folders (also the empty entry that
// a shell reads as the working folder) are skipped: a program is never taken
// from wherever the agent happens to run. Error: `exec: "name": executable
// file not found in $PATH`.
xerrors::Result<std::string> LookPath(const std::string& name,
                                      const std::optional<std::vector<std::string>>& env = std::nullopt);

// The error for a finished run that did not succeed: "exit status N" or
// "signal: <name>"; no error on success.
xerrors::Error ExitError(const ExitStatus& status);

}  // namespace xexec
