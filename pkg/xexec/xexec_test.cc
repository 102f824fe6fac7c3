#include "pkg/xexec/xexec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

namespace xexec {
namespace {

Outcome MustRun(const Command& cmd) {
  auto r = Default().Run(cmd);
  EXPECT_TRUE(r.ok()) << r.error().ToString();
  return r.ok() ? *r : Outcome{};
}

Command Bash(const std::string& script) { return Command{.path = "/bin/bash", .args = {"-c", script}}; }

TEST(RunTest, CollectsBothStreamsInOrderAndTheExitStatus) {
  std::ostringstream tee;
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
  Outcome out = MustRun(Bash("kill -KILL $$"));
  EXPECT_EQ(out.status.code, -1);
  EXPECT_EQ(out.status.signal, SIGKILL);
  EXPECT_EQ(out.status.String(), "signal: Killed");
}

TEST(RunTest, DirectoryEnvironmentAndACleanSignalState) {
  std::string dir = std::filesystem::temp_directory_path().string();
  Command cmd = Bash("pwd; echo $ONLY; grep -E '^(SigBlk|SigIgn)' /proc/self/status");
  cmd.dir = dir;
  cmd.env = std::vector<std::string>{"ONLY=here", "PATH=/usr/bin:/bin"};
  // The agent blocks its signals and ignores SIGPIPE; the child must not
  // inherit either.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto prev = ::signal(SIGPIPE, SIG_IGN);
  Outcome out = MustRun(cmd);
  ::signal(SIGPIPE, prev);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(out.output.substr(0, out.output.find('\n')), std::filesystem::canonical(dir).string());
  EXPECT_NE(out.output.find("\nhere\n"), std::string::npos) << out.output;
  EXPECT_NE(out.output.find("SigBlk:\t0000000000000000"), std::string::npos) << out.output;
  // SIGPIPE is signal 13: bit 12 of the ignored set.
  auto ign = out.output.find("SigIgn:\t");
  ASSERT_NE(ign, std::string::npos);
  unsigned long long mask = std::stoull(out.output.substr(ign + 8, 16), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << out.output;
}

TEST(RunTest, OutputBeyondTheLimitIsCountedNotKept) {
  Command cmd = Bash("head -c 10000 /dev/zero");
  cmd.max_output = 100;
  std::ostringstream tee;
  cmd.tee = &tee;
  Outcome out = MustRun(cmd);
  EXPECT_EQ(out.output.size(), 100u);
  EXPECT_EQ(out.dropped, 9900u);
  EXPECT_EQ(tee.str().size(), 10000u);
}

TEST(RunTest, ABackgroundGrandchildDoesNotHoldTheRunOpen) {
  Outcome out = MustRun(Bash("echo started; sleep 30 & echo done"));
  EXPECT_EQ(out.status.code, 0);
  EXPECT_NE(out.output.find("done"), std::string::npos);
  EXPECT_LT(out.elapsed, std::chrono::seconds(20));
}

TEST(RunTest, AProgramThatCannotStartIsAnError) {
  auto r = Default().Run(Command{.path = "/nonexistent/prog"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().ToString().find("/nonexistent/prog"), std::string::npos);
}

TEST(StartTest, PassesOnlyTheGivenDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(stray, 0);
  Command cmd = Bash("echo -n fd3-ok >&3; if test -e /proc/self/fd/" + std::to_string(stray) +
                     "; then echo -n leak >&3; fi");
  cmd.files = {fds[1]};
  auto p = Default().Start(cmd);
  ASSERT_TRUE(p.ok()) << p.error().ToString();
  ::close(fds[1]);
  EXPECT_EQ((*p)->Wait().code, 0);
  char buf[64] = {};
  ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "fd3-ok");
  ::close(fds[0]);
  ::close(stray);
}

TEST(StartTest, TryWaitAndSignal) {
  auto p = Default().Start(Bash("sleep 30"));
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE((*p)->TryWait().has_value());
  (*p)->Signal(SIGTERM);
  ExitStatus st = (*p)->Wait();
  EXPECT_EQ(st.signal, SIGTERM);
  EXPECT_EQ((*p)->TryWait()->signal, SIGTERM);
}

}  // namespace
}  // namespace xexec
