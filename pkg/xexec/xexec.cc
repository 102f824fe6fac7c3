/*
 * Starts programs with posix_spawn and reports how they ended. Spawner resolves the program, lists
 * the steps the child takes before exec and makes the call; OsProcess then owns the pid and reaps
 * it once. Run joins the two with a pipe and reads until end of file or until the child has ended,
 * while Start hands the process straight to the caller. Failures to start come back as errors, a
 * bad exit only as a status.
 */
#include "pkg/xexec/xexec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "pkg/app/app.h"
#include "pkg/xsync/clock.h"

extern char** environ;

namespace xexec {

namespace {

// Descriptors to hand over are first copied above this, so that placing
// files[i] on 3 + i never overwrites another one still to be placed.
constexpr int kHighFd = 100;
// While the child runs, its end is checked this often.
constexpr int kPollMs = 50;

// A status that is neither an exit nor a signal keeps the defaults, code -1 and signal 0, and so
// never counts as success.
ExitStatus FromWaitStatus(int ws) {
  ExitStatus st;
  if (WIFEXITED(ws)) {
    st.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    st.code = -1;
    st.signal = WTERMSIG(ws);
  }
  return st;
}

// Setting -1 makes a second call on the same variable harmless; the number may belong to another
// file by then.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Everything posix_spawn needs, released on every way out.
class Spawner {
 public:
  Spawner() {
    posix_spawn_file_actions_init(&fa_);
    posix_spawnattr_init(&attr_);
  }
  ~Spawner() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&attr_);
    for (int& fd : high_) CloseFd(fd);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  // `out` receives standard output and error; -1: /dev/null, -2: inherit.
  xerrors::Result<pid_t> Spawn(const Command& cmd, int out) {
    // Resolved in the agent before anything is set up, so an unknown bare name fails here without
    // a spawn.
    auto program = LookPath(cmd.path, cmd.env);
    if (!program.ok()) return program.error();
    sigset_t mask = app::ChildSignalMask();
    posix_spawnattr_setsigmask(&attr_, &mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Exec resets handled signals to their default but leaves ignored ones ignored, so SIGPIPE has
    // to be named.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The child performs the file actions in the order they are added, so the order below matters.
    posix_spawn_file_actions_addopen(&fa_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out >= 0) {
      // Placed before the files: `out` may itself be number 3, which the first file would
      // overwrite. The duplicates lose close-on-exec and so survive into the program.
      posix_spawn_file_actions_adddup2(&fa_, out, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&fa_, out, STDERR_FILENO);
    } else if (out == -1) {
      posix_spawn_file_actions_addopen(&fa_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&fa_, STDOUT_FILENO, STDERR_FILENO);
    }
    for (size_t i = 0; i < cmd.files.size(); ++i) {
      // With files {4, 3}, placing 4 on 3 directly would destroy the 3 still needed for slot 4.
      // Copies at 100 and above avoid that, and high_ keeps them open until the spawn is over.
      int high = ::fcntl(cmd.files[i], F_DUPFD_CLOEXEC, kHighFd);
      if (high < 0) return xerrors::Error::FromErrno("xexec: pass descriptor", errno);
      high_.push_back(high);
      posix_spawn_file_actions_adddup2(&fa_, high, 3 + static_cast<int>(i));
    }
    // Nothing else of the agent's reaches the child, whatever was opened
    // without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&fa_, 3 + static_cast<int>(cmd.files.size()));
    // Takes effect before the program is loaded, so a relative path with a slash is resolved from
    // cmd.dir.
    if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa_, cmd.dir.c_str());

    std::vector<std::string> argv_s;
    argv_s.push_back(cmd.path);
    argv_s.insert(argv_s.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_s is complete, since a later insertion could move the
    // strings. The list must end in a null pointer, as must envp.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    std::vector<char*> envp;
    if (cmd.env) {
      env_s = *cmd.env;
      for (auto& e : env_s) envp.push_back(e.data());
      envp.push_back(nullptr);
    }
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, program->c_str(), &fa_, &attr_, argv.data(), cmd.env ? envp.data() : environ);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0) return xerrors::Error::FromErrno("fork/exec " + cmd.path, rc);
    return pid;
  }

 private:
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
  std::vector<int> high_;
};

class OsProcess final : public Process {
 public:
  explicit OsProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const override { return pid_; }
  std::optional<ExitStatus> TryWait() override {
    // Once reaped, the pid may be given to a new process, so the stored status answers from here
    // on.
    if (done_) return status_;
    int ws = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &ws, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return std::nullopt;
    // Also set when waitpid fails for good; status_ then keeps its defaults, code -1 and signal 0.
    done_ = true;
    if (r == pid_) status_ = FromWaitStatus(ws);
    return status_;
  }
  ExitStatus Wait() override {
    if (done_) return status_;
    int ws = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &ws, 0)) < 0 && errno == EINTR) {
    }
    done_ = true;
    if (r == pid_) status_ = FromWaitStatus(ws);
    return status_;
  }
  void Signal(int sig) override {
    // After reaping, the number could name an unrelated process, so nothing is sent.
    if (!done_) ::kill(pid_, sig);
  }

 private:
  pid_t pid_;
  bool done_ = false;
  ExitStatus status_;
};

class OsRunner final : public Runner {
 public:
  xerrors::Result<Outcome> Run(const Command& cmd) override {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return xerrors::Error::FromErrno("xexec: pipe", errno);
    int rd = fds[0], wr = fds[1];
    xsync::Clock& clock = xsync::SystemClock();
    const auto start = clock.Now();
    // Only a placeholder, as Result has no default constructor; the block below replaces it.
    xerrors::Result<pid_t> pid = xerrors::Error();
    {
      // The inner scope closes the high copies of cmd.files right after the spawn, so the agent
      // does not hold them open during the run.
      Spawner s;
      pid = s.Spawn(cmd, wr);
    }
    // The agent's own write end must go, or read would never report end of file.
    CloseFd(wr);
    if (!pid.ok()) {
      CloseFd(rd);
      return pid.error();
    }
    OsProcess proc(*pid);
    Outcome out;
    char buf[16384];
    auto take = [&](size_t n) {
      if (cmd.tee) cmd.tee->write(buf, static_cast<std::streamsize>(n));
      // With max_output 100, a first read of 10000 bytes keeps 100 and drops 9900; later reads
      // find no room and are dropped whole.
      size_t room = cmd.max_output > out.output.size() ? cmd.max_output - out.output.size() : 0;
      size_t keep = std::min(room, n);
      out.output.append(buf, keep);
      out.dropped += n - keep;
    };
    std::optional<ExitStatus> ended;
    bool eof = false;
    while (!eof) {
      pollfd p{rd, POLLIN, 0};
      int r = ::poll(&p, 1, kPollMs);
      if (r < 0 && errno != EINTR) break;
      // A closed write end also wakes poll, and the read then returns 0. Output is taken before
      // the child's state is looked at, so a busy pipe is drained first.
      if (r > 0) {
        ssize_t n = ::read(rd, buf, sizeof buf);
        if (n > 0) {
          take(static_cast<size_t>(n));
          continue;
        }
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) eof = true;
        continue;
      }
      // Quiet for a moment: has the child ended? A grandchild left running
      // in the background may keep the pipe open for ever; what is already
      // written is taken, and waiting ends with the child.
      if ((ended = proc.TryWait())) {
        // Where a grandchild holds the write end, a blocking read on the emptied pipe would hang.
        // The flag affects the read end only, not the writers.
        int flags = ::fcntl(rd, F_GETFL);
        ::fcntl(rd, F_SETFL, flags | O_NONBLOCK);
        ssize_t n;
        while ((n = ::read(rd, buf, sizeof buf)) > 0) take(static_cast<size_t>(n));
        break;
      }
    }
    CloseFd(rd);
    // End of file can come before the exit, since a child may close its output early; Wait then
    // blocks until it really ends.
    out.status = ended ? *ended : proc.Wait();
    out.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now() - start);
    if (cmd.tee) cmd.tee->flush();
    return out;
  }

  xerrors::Result<std::unique_ptr<Process>> Start(const Command& cmd) override {
    Spawner s;
    auto pid = s.Spawn(cmd, cmd.inherit_output ? -2 : -1);
    if (!pid.ok()) return pid.error();
    return std::unique_ptr<Process>(std::make_unique<OsProcess>(*pid));
  }
};

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  // stat follows links, and one execute bit of owner, group or others is enough.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

xerrors::Result<std::string> LookPath(const std::string& name, const std::optional<std::vector<std::string>>& env) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return xerrors::Error::Plain("exec: no command");
  std::optional<std::string> search;
  if (env) {
    constexpr std::string_view kPrefix = "PATH=";
    for (const auto& e : *env) {
      // No break here, so a later entry replaces an earlier one. "PATH=" sets an empty search
      // list, which is not the same as no entry: the agent's PATH is then not consulted.
      if (std::string_view(e).substr(0, kPrefix.size()) == kPrefix) search = e.substr(kPrefix.size());
    }
  }
  if (!search) {
    const char* own = std::getenv("PATH");
    search = own ? own : "";
  }
  std::string_view rest = *search;
  // Takes one folder per turn: "/a::/b/" gives "/a", then an empty entry that is skipped, then
  // "/b/", whose final slash is not doubled.
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return xerrors::Error::Plain("exec: \"" + name + "\": executable file not found in $PATH");
}

std::string ExitStatus::String() const {
  if (signal != 0) {
    // Null for a number without a description; the number itself is printed then.
    const char* desc = ::sigdescr_np(signal);
    return "signal: " + (desc ? std::string(desc) : std::to_string(signal));
  }
  return "exit status " + std::to_string(code);
}

Runner& Default() {
  // Built on the first call, and sharing it between threads is fine because the runner has no
  // fields.
  static OsRunner runner;
  return runner;
}

xerrors::Error ExitError(const ExitStatus& status) {
  if (status.Success()) return {};
  return xerrors::Error::Plain(status.String());
}

}  // namespace xexec
