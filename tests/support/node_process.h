#pragma once
// Running a built program as a child process in a test: standard input from
// /dev/null, standard output and error into files, a working folder of its
// own, and waiting for it to end with a time-out.
//
// Thread safety: plain functions.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct SpawnOptions {
  // argv[0] is the program's path.
  std::vector<std::string> argv;
  // "KEY=value" entries; nullopt passes this process's environment on.
  std::optional<std::vector<std::string>> env;
  std::filesystem::path dir;
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
};

// Starts the program; 0 and its pid in `*pid`, or the posix_spawn error.
int Spawn(const SpawnOptions& options, pid_t* pid);

// This process's environment without the variables named in `drop`.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& drop);

// Waits up to `timeout_ms` for `pid` to end and reaps it. False when it did
// not end in time; otherwise true with its exit status in `*code` (nullopt
// when a signal ended it).
bool AwaitExit(pid_t pid, int timeout_ms, std::optional<int>* code);

}  // namespace testsupport
