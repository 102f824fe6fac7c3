#pragma once
// How tavrel_plugin runs an outside program (the traffic-control tool `tc`):
// without a shell, one argument per word, so a value that holds blanks or
// shell characters reaches the program as one argument and nothing else.
//
// CommandRunner is the seam: the bandwidth limiter is given one, the proxy
// build uses ProcessRunner, tests record the argument vectors instead.
//
// Thread safety: ProcessRunner::run may be called from several threads at
// once; each call starts and reaps its own child.

#include <chrono>
#include <string>
#include <vector>

namespace tavrel {

// The outcome of one command.
struct CommandResult {
  bool started = false;   // false: the program could not be started
  int exit_status = -1;   // the child's exit status; -1 when it did not exit normally
  std::string first_line;  // the first line of its standard output, without the line feed
  bool succeeded() const { return started && exit_status == 0; }
};

using CommandLine = std::vector<std::string>;

// The command line as one text, for log lines ("tc class add dev eth0 ...").
std::string commandText(const CommandLine& argv);

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] with the arguments argv[1...] and waits for it to end.
  virtual CommandResult run(const CommandLine& argv) = 0;
};

// Starts the program found at the first existing path of `search_path`
// for argv[0] (an argv[0] with a "/" is used as it is). The child gets an
// empty signal mask, default signal actions, /dev/null as standard input and
// error, and a pipe as standard output, of which the first line (at most
// kFirstLineMax characters) is kept and the rest read and dropped. A child
// still running after `time_limit` is killed and counts as failed.
class ProcessRunner : public CommandRunner {
 public:
  static constexpr size_t kFirstLineMax = 127;

  explicit ProcessRunner(std::vector<std::string> search_path = {"/usr/sbin", "/sbin", "/usr/bin", "/bin"},
                         std::chrono::milliseconds time_limit = std::chrono::seconds(10));
  CommandResult run(const CommandLine& argv) override;

 private:
  std::string locate(const std::string& program) const;

  std::vector<std::string> search_path_;
  std::chrono::milliseconds time_limit_;
};

}  // namespace tavrel
