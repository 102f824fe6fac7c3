/*
 * Runs real programs through the default runner, mostly short bash scripts, and checks what comes
 * back: output, exit status, signal state, search path and descriptors. Some tests change the
 * state of the test process itself (signal mask, SIGPIPE, PATH) to imitate the agent, and put it
 * back afterwards. They rely on Linux details such as /proc and on /bin/bash being present.
 */
#include "pkg/xexec/xexec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "tests/support/temp_dir.h"

namespace xexec {
namespace {

// EXPECT and not ASSERT, because ASSERT can only be used in functions returning void. After a
// failed start the caller gets a default Outcome, whose code -1 fails later status checks too.
Outcome MustRun(const Command& cmd) {
  auto r = Default().Run(cmd);
  EXPECT_TRUE(r.ok()) << r.error().ToString();
  return r.ok() ? *r : Outcome{};
}

Command Bash(const std::string& script) { return Command{.path = "/bin/bash", .args = {"-c", script}}; }

TEST(RunTest, CollectsBothStreamsInOrderAndTheExitStatus) {
  std::ostringstream tee;
  // Both streams are the same pipe, so the text arrives in the order it was written.
  Command cmd = Bash("echo one; echo two >&2; echo three; exit 3");
  cmd.tee = &tee;
  Outcome out = MustRun(cmd);
  EXPECT_EQ(out.output, "one\ntwo\nthree\n");
  EXPECT_EQ(tee.str(), out.output);
  EXPECT_EQ(out.status.code, 3);
  EXPECT_EQ(out.status.String(), "exit status 3");
  EXPECT_EQ(ExitError(out.status).ToString(), "exit status 3");
  EXPECT_FALSE(ExitError(MustRun(Bash("true")).status));
}

TEST(RunTest, ASignalEndsWithCodeMinusOne) {
  // $$ is the shell's own pid, so the direct child is what the signal ends.
  Outcome out = MustRun(Bash("kill -KILL $$"));
  EXPECT_EQ(out.status.code, -1);
  EXPECT_EQ(out.status.signal, SIGKILL);
  EXPECT_EQ(out.status.String(), "signal: Killed");
}

TEST(RunTest, DirectoryEnvironmentAndACleanSignalState) {
  std::string dir = std::filesystem::temp_directory_path().string();
  Command cmd = Bash("pwd; echo $ONLY; grep -E '^(SigBlk|SigIgn)' /proc/self/status");
  cmd.dir = dir;
  // With a command's own environment the agent's is not added, so the script needs a PATH here to
  // find grep.
  cmd.env = std::vector<std::string>{"ONLY=here", "PATH=/usr/bin:/bin"};
  // The agent blocks its signals and ignores SIGPIPE; the child must not
  // inherit either.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  // Blocks SIGTERM in this thread just for the run. Nothing between here and the restore can leave
  // the test early, so later tests get the old mask back.
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto prev = ::signal(SIGPIPE, SIG_IGN);
  Outcome out = MustRun(cmd);
  ::signal(SIGPIPE, prev);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The temporary folder may be reached through a link. With no PWD in its environment the shell
  // prints the resolved path, hence canonical.
  EXPECT_EQ(out.output.substr(0, out.output.find('\n')), std::filesystem::canonical(dir).string());
  // The leading newline ends the pwd line, so "here" must be a line of its own.
  EXPECT_NE(out.output.find("\nhere\n"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("SigBlk:\t0000000000000000"), std::string::npos) << out.output;
  // SIGPIPE is signal 13: bit 12 of the ignored set.
  auto ign = out.output.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  // "SigIgn:\t" is 8 characters long and 16 hexadecimal digits follow. The bit tested is 1 << 12,
  // or 0x1000. Only this bit is checked, as other signals may be ignored for reasons outside this
  // test.
  unsigned long long mask = std::stoull(out.output.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out.output;
}

TEST(RunTest, OutputBeyondTheLimitIsCountedNotKept) {
  Command cmd = Bash("head -c 10000 /dev/zero");
  cmd.max_output = 100;
  std::ostringstream tee;
  cmd.tee = &tee;
  Outcome out = MustRun(cmd);
  // 100 kept and 9900 dropped add up to the 10000 bytes that tee receives in full, however the
  // reads divide them.
  EXPECT_EQ(out.output.size(), 100u);
  EXPECT_EQ(out.dropped, 9900u);
  EXPECT_EQ(tee.str().size(), 10000u);
}

TEST(RunTest, ABackgroundGrandchildDoesNotHoldTheRunOpen) {
  // The sleep inherits the pipe and keeps it open for 30 seconds after the shell has ended.
  // Waiting for end of file would therefore take about 30, well past the limit of 20 checked
  // below.
  Outcome out = MustRun(Bash("echo started; sleep 30 & echo done"));
  EXPECT_EQ(out.status.code, 0);
  EXPECT_NE(out.output.find("done"), std::string::npos);
  EXPECT_LT(out.elapsed, std::chrono::seconds(20));
}

TEST(RunTest, AProgramThatCannotStartIsAnError) {
  // A path with a slash skips the search, so this error comes from the spawn itself and names the
  // path.
  auto r = Default().Run(Command{.path = "/nonexistent/prog"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().ToString().find("/nonexistent/prog"), std::string::npos);
}

// Sets the agent's PATH for one test and puts the old one back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    // An unset PATH and an empty one are different states; the optional keeps them apart for the
    // destructor.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (old_) {
      ::setenv("PATH", old_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

void WriteProgram(const std::filesystem::path& p, const std::string& body, std::filesystem::perms perms) {
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // mode is set and the program is run.
  std::ofstream(p) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(p, perms);
}

// A program named without a folder is looked up as a shell would: in the
// folders of the child's PATH when the command sets one, else the agent's.
TEST(LookPathTest, BareNamesAreFoundInTheFoldersOfPath) {
  namespace fs = std::filesystem;
  testsupport::TempDir dir("xexec_path");
  for (const char* d : {"a", "b", "child", "rel"}) fs::create_directories(dir / d);
  const fs::perms exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  // This file comes first in the search order, so finding b's copy proves that a file without an
  // execute bit is passed over.
  WriteProgram(dir / "a" / "tool", "echo a\n", fs::perms::owner_read | fs::perms::owner_write);  // no execute bit
  WriteProgram(dir / "b" / "tool", "echo \"b $1\"\n", exec);
  WriteProgram(dir / "child" / "tool", "echo child\n", exec);
  WriteProgram(dir / "rel" / "only-relative", "echo rel\n", exec);
  // Folders normally carry execute bits, so only the test for a regular file rules this one out.
  fs::create_directories(dir / "a" / "folder-tool");  // a folder of that name is no program
  WriteProgram(dir / "b" / "folder-tool", "echo b-folder\n", exec);

  const std::string a = (dir / "a").string(), b = (dir / "b").string(), child = (dir / "child").string();
  // The empty entry in the middle and the slash at the end are deliberate: the first must be
  // skipped, the second must not give "//tool" in the result.
  ScopedPath agent_path(a + "::" + b + "/");
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::vector<std::string>> env;
    std::string found;  // empty: not found
  };
  const std::vector<Case> cases = {
      {"first executable match wins", "tool", std::nullopt, b + "/tool"},
      {"a folder is skipped", "folder-tool", std::nullopt, b + "/folder-tool"},
      {"the child's PATH replaces the agent's", "tool", std::vector<std::string>{"X=1", "PATH=" + child}, child + "/tool"},
      {"the last PATH entry of the child counts", "tool",
       std::vector<std::string>{"PATH=" + child, "PATH=" + a + ":" + b}, b + "/tool"},
      {"a child environment without PATH uses the agent's", "tool", std::vector<std::string>{"X=1"}, b + "/tool"},
      {"an empty child PATH finds nothing", "tool", std::vector<std::string>{"PATH="}, ""},
      {"relative folders are not searched", "only-relative", std::vector<std::string>{"PATH=rel:.:" + a}, ""},
      {"unknown", "no-such-tool-anywhere", std::nullopt, ""},
      {"a name with a slash is taken as it is", "./tool", std::nullopt, "./tool"},
      {"an absolute path is taken as it is", "/no/such/prog", std::nullopt, "/no/such/prog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = LookPath(c.name, c.env);
    if (c.found.empty()) {
      // The streamed value is evaluated only when the assertion fails, which is when `got` holds a
      // path, so the dereference is valid. The ASSERT_TRUE below reads the error in the same way.
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().ToString(), "exec: \"" + c.name + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(got.ok()) << got.error().ToString();
      EXPECT_EQ(*got, c.found);
    }
  }

  // Run and Start start the program found.
  Outcome out = MustRun(Command{.path = "tool", .args = {"arg"}});
  EXPECT_EQ(out.output, "b arg\n");
  // The one folder in this PATH is enough, since the script names /bin/sh in full and echo is
  // built into the shell.
  EXPECT_EQ(MustRun(Command{.path = "tool", .env = std::vector<std::string>{"PATH=" + child}}).output, "child\n");
  auto started = Default().Start(Command{.path = "tool"});
  ASSERT_TRUE(started.ok()) << started.error().ToString();
  // Start sends the output to /dev/null by default, so the exit status is all there is to check.
  EXPECT_EQ((*started)->Wait().code, 0);
  auto missing = Default().Run(Command{.path = "only-relative"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().ToString(), "exec: \"only-relative\": executable file not found in $PATH");
  // An empty name is refused before the search, with an error of its own.
  EXPECT_FALSE(Default().Start(Command{.path = ""}).ok());
}

TEST(StartTest, PassesOnlyTheGivenDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Exec alone would leave this one open in the child, so it tests the closing of everything above
  // the given files.
  int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(stray, 0);
  Command cmd = Bash("echo -n fd3-ok >&3; if test -e /proc/self/fd/" + std::to_string(stray) +
                     "; then echo -n leak >&3; fi");
  // One file, so it becomes descriptor 3, the number the script writes to. The pipe's own
  // close-on-exec flag does not matter, as the child gets a duplicate.
  cmd.files = {fds[1]};
  auto p = Default().Start(cmd);
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  ::close(fds[1]);
  // Waiting before reading cannot block the child, as its few bytes fit in the pipe's buffer.
  EXPECT_EQ((*p)->Wait().code, 0);
  char buf[64] = {};
  // The test's write end is closed by now, so a child that wrote nothing gives 0 here and not a
  // hang.
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  // A surviving stray descriptor would make this "fd3-okleak".
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "fd3-ok");
  ::close(fds[0]);
  ::close(stray);
}

TEST(StartTest, TryWaitAndSignal) {
  auto p = Default().Start(Bash("sleep 30"));
  ASSERT_TRUE(p.ok());
  // The child sleeps for 30 seconds, so it is still running and there is no status yet.
  EXPECT_FALSE((*p)->TryWait().has_value());
  (*p)->Signal(SIGTERM);
  ExitStatus st = (*p)->Wait();
  EXPECT_EQ(st.signal, SIGTERM);
  // The child is already reaped, so this must come from the stored status; asking the kernel again
  // would find no such child.
  EXPECT_EQ((*p)->TryWait()->signal, SIGTERM);
}

}  // namespace
}  // namespace xexec
