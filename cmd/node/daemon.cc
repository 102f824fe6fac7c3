/*
 * Builds the argument list without the daemon flag, launches the program again through posix_spawn
 * with its signal state reset, and returns the new process id without waiting for that process.
 */
#include "cmd/node/daemon.h"

#include <signal.h>
#include <spawn.h>

#include "cmd/node/flags.h"
#include "pkg/app/app.h"

extern char** environ;

namespace node {

xerrors::Result<int> SpawnBackground(const std::vector<std::string>& argv) {
  if (argv.empty()) return xerrors::Error::Plain("no program path");
  std::vector<std::string> args = DaemonChildArgs(argv);
  std::vector<char*> cargs;
  // These pointers refer to the strings in args, which must stay alive and unchanged until
  // posix_spawn returns.
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The agent blocks its signals and ignores SIGPIPE; the copy starts clean.
  sigset_t mask = app::ChildSignalMask();
  posix_spawnattr_setsigmask(&attr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), nullptr, &attr, cargs.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, so rc is what gets reported.
  if (rc != 0) return xerrors::Error::FromErrno("fork/exec " + argv[0], rc);
  return static_cast<int>(pid);
}

}  // namespace node
