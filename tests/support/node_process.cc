/*
 * Starts programs with posix_spawn and collects them later by polling waitpid. The pid that Spawn
 * stores goes to AwaitExit, which reaps it, and a list from EnvironmentWithout can serve as the
 * child's environment. No state is kept between calls.
 */
#include "tests/support/node_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/wait.h"

extern char** environ;

namespace testsupport {

int Spawn(const SpawnOptions& options, pid_t* pid) {
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envs;
  std::vector<char*> envp;
  if (options.env) {
    envs = *options.env;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // File actions run in the order added: relative output paths resolve against the parent's
  // folder, a relative argv[0] against the new one.
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.dir.c_str());
  int rc = posix_spawn(pid, argv[0], &fa, nullptr, argv.data(), options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& drop) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool dropped = false;
    // The "=" makes the match exact: dropping FOO keeps FOOBAR=1.
    for (const auto& name : drop) dropped = dropped || kv.rfind(name + "=", 0) == 0;
    if (!dropped) out.push_back(kv);
  }
  return out;
}

bool AwaitExit(pid_t pid, int timeout_ms, std::optional<int>* code) {
  int status = 0;
  // A waitpid that fails gives -1, so a pid reaped elsewhere waits out the whole time-out.
  if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms)) return false;
  *code = WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  return true;
}

}  // namespace testsupport
