/*
 * Starts one child process per call with posix_spawn, keeps the first line of its output and waits
 * for it within a time limit. A call looks the program up, prepares a pipe and the child's
 * descriptors and signal state, spawns, drains the pipe, then reaps or kills the child. One
 * deadline covers both the draining and the waiting. Descriptors and spawn structures sit in small
 * owning classes, so every early return releases them. Calls share only the search path and time
 * limit, which run() does not change.
 */
#include "plugins/tavrel/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// The child receives the proxy's own environment through this pointer.
extern char** environ;

namespace tavrel {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Owns one descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Setting fd_ to -1 makes a second reset, or the destructor after it, do nothing. Closing the
  // same number twice could close a descriptor that another thread has opened meanwhile.
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Child attributes: empty signal mask, every signal at its default action.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr_, &all);
    // posix_spawn applies the mask and the default set only when these flags are present. The
    // default set matters for signals the proxy ignores, because an ignored signal stays ignored
    // across exec.
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Owns the list of descriptor changes, which the child carries out in the order they were added.
// The list has to live until posix_spawn has returned.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// Folds the wait result into one number: 0 to 255 is the exit status, -1 means killed by a signal
// or a failed wait, and -2 means still running, which occurs only with WNOHANG.
int waitChild(pid_t pid, int options) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return -2;  // still running (WNOHANG)
  return r == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Words are joined without quoting, so {"a b"} and {"a", "b"} give the same text. It is meant for
// reading, not for being split or run again.
std::string commandText(const CommandLine& argv) {
  std::string text;
  for (const std::string& word : argv) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

ProcessRunner::ProcessRunner(std::vector<std::string> search_path, std::chrono::milliseconds time_limit)
    : search_path_(std::move(search_path)), time_limit_(time_limit) {}

// Directories are tried in order and the first one with an executable entry wins. An empty result
// means not found, which run() reports as not started. A name with a slash is not checked here, so
// a bad one shows up when the spawn fails.
std::string ProcessRunner::locate(const std::string& program) const {
  if (program.find('/') != std::string::npos) return program;
  for (const std::string& dir : search_path_) {
    std::string path = dir + "/" + program;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

// The result starts as not started with exit status -1, so each early return below already carries
// the right failure.
CommandResult ProcessRunner::run(const CommandLine& argv) {
  CommandResult result;
  if (argv.empty()) return result;
  const std::string path = locate(argv[0]);
  if (path.empty()) return result;

  int out[2];
  // Close-on-exec keeps both ends out of children that other threads start at the same time. One
  // that inherited the write end would hold the pipe open, and reading here would not end with our
  // own child.
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  UniqueFd read_end(out[0]);
  UniqueFd write_end(out[1]);
  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 does not carry the close-on-exec flag, so standard output survives the
  // exec while the original write end is closed by it.
  posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers lead into argv's own strings, which outlive the call. The cast only satisfies the
  // char* signature; the list must end with a null pointer.
  for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  SpawnAttributes attributes;
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), args.data(), environ) != 0) return result;
  result.started = true;
  // Only the child holds the write end now, so reading ends when it does.
  write_end.reset();

  // The steady clock is not moved by changes of the system time, so the limit stays a real
  // duration.
  const auto deadline = SteadyClock::now() + time_limit_;
  auto msLeft = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  };
  bool first_line_done = false;
  char buffer[4096];
  // Reading goes on after the first line is complete, since a child writing more than the pipe
  // holds would otherwise block and never exit.
  while (msLeft() > 0) {
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(msLeft()));
    if (ready <= 0) continue;  // interrupted, or the deadline (checked above)
    const ssize_t n = read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that every copy of the write end is closed; a negative value here is a real read
    // error, as interruptions were handled above.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !first_line_done; ++i) {
      // A line may be spread over several reads, so the flag and the text carry over between them.
      // The 128th character finds 127 stored and ends the line without being added.
      if (buffer[i] == '\n' || result.first_line.size() >= kFirstLineMax) {
        first_line_done = true;
      } else {
        result.first_line += buffer[i];
      }
    }
  }
  // The output is closed (or the time is up): reap the child within the
  // time that is left, else kill it.
  while (true) {
    // The child is asked at least once even when the time is used up, so one that has just ended
    // still reports its own status.
    const int status = waitChild(pid, WNOHANG);
    if (status != -2) {
      result.exit_status = status;
      return result;
    }
    if (msLeft() <= 0) {
      kill(pid, SIGKILL);
      // After SIGKILL a blocking wait is enough, and it is needed so that the dead child does not
      // remain as a zombie.
      waitChild(pid, 0);
      result.exit_status = -1;
      return result;
    }
    // With no descriptors, poll is a plain sleep of 2 ms between two looks at the child.
    poll(nullptr, 0, 2);
  }
}

}  // namespace tavrel
