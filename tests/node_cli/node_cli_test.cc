// Process tests of the node binary: each test starts the built program in a
// temporary folder, as an operator would, and checks what it prints, how it
// ends and what it does to its configuration file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/loopback_port.h"
#include "tests/support/node_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#ifndef NODE_BINARY
#error NODE_BINARY must name the node program
#endif

namespace {

namespace fs = std::filesystem;
using testsupport::FreeLoopbackPort;
using testsupport::ReadText;
using testsupport::WriteText;

constexpr int kWaitMs = 20000;

// Polls until `pred` holds or kWaitMs passes.
template <typename Pred>
bool WaitFor(Pred pred) {
  return testsupport::WaitFor(pred, kWaitMs);
}

// One run of the program in its own temporary folder, standard output and
// error going to files there.
class NodeRun {
 public:
  ~NodeRun() {
    for (pid_t p : {pid_, extra_}) {
      if (p > 0 && ::kill(p, 0) == 0) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    }
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path out_path() const { return dir_ / "stdout"; }
  fs::path err_path() const { return dir_ / "stderr"; }
  std::string Out() const { return ReadText(out_path()); }
  std::string Err() const { return ReadText(err_path()); }
  // The agent's structured log (log.logPrefix of WriteConfig).
  std::string Log() const { return ReadText(dir_ / "node.log"); }

  // A configuration on a free loopback port with every path in the folder.
  fs::path WriteConfig(const std::string& extra_top = "") {
    port_ = FreeLoopbackPort();
    std::string text = "# written by the test\n" + extra_top + "dbPath = \"" + (dir_ / "data.db").string() +
                       "\"\n"
                       "[http]\n"
                       "listenAddr = \"127.0.0.1:" +
                       std::to_string(port_) +
                       "\"\n"
                       "accessLog = \"first\"\n"
                       "accessToken = \"tok-very-secret\"\n"
                       "[log]\n"
                       "logPrefix = \"" +
                       (dir_ / "node.log").string() +
                       "\"\n"
                       "[reportOption]\n"
                       "realFlowPath = \"" +
                       (dir_ / "flow.pipe").string() +
                       "\"\n"
                       "levelDBPath = \"" +
                       (dir_ / "leveldb").string() + "\"\n";
    WriteText(dir_ / "config.toml", text);
    return dir_ / "config.toml";
  }

  void Start(const std::vector<std::string>& args) {
    testsupport::SpawnOptions o;
    o.argv = {NODE_BINARY};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = dir();
    o.stdout_path = out_path();
    o.stderr_path = err_path();
    ASSERT_EQ(testsupport::Spawn(o, &pid_), 0) << NODE_BINARY;
  }

  // The exit status, or nullopt when the process did not end in time (or
  // ended by a signal).
  std::optional<int> Wait(pid_t pid = 0) {
    if (pid == 0) pid = pid_;
    std::optional<int> code;
    if (!testsupport::AwaitExit(pid, kWaitMs, &code)) return std::nullopt;
    if (pid == pid_) pid_ = -1;
    if (pid == extra_) extra_ = -1;
    return code;
  }

  // Waits until the program has printed its start-up lines: from then on its
  // signals are taken by the runner.
  bool AwaitStarted() {
    return WaitFor([&] { return Err().find("built at:") != std::string::npos; });
  }
  // Waits until the program has read its configuration file (it then names
  // the address it listens on): from then on the test may change the file.
  bool AwaitConfigured() {
    return WaitFor([&] { return Err().find("http listen address") != std::string::npos; });
  }

  pid_t pid() const { return pid_; }
  void Adopt(pid_t extra) { extra_ = extra; }
  uint16_t port() const { return port_; }

 private:
  testsupport::TempDir dir_{"node_cli"};
  pid_t pid_ = -1;
  pid_t extra_ = -1;
  uint16_t port_ = 0;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// "YYYY/MM/DD HH:MM:SS text": a line of the plain diagnostic log.
bool IsPlainLine(const std::string& l) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (l.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i]) return false;
  }
  return true;
}

TEST(NodeCliTest, VersionPrintsTwoLinesWithoutReadingTheConfiguration) {
  for (const char* flag : {"-version", "--version"}) {
    NodeRun run;
    // No configuration file exists in the folder: -version must not need one.
    run.Start({flag, "-c", "missing.toml"});
    ASSERT_EQ(run.Wait(), 0);
    auto lines = Lines(run.Out());
    ASSERT_EQ(lines.size(), 2u) << run.Out();
    EXPECT_EQ(lines[0], "Version: v2.0.0");
    EXPECT_EQ(lines[1].rfind("Git Version: v", 0), 0u) << lines[1];
    EXPECT_EQ(run.Err().find("加载配置文件失败"), std::string::npos);
  }
}

TEST(NodeCliTest, BadFlagsExitWithStatusTwoAndTheUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{"-nope"}, {"-c"}, {"-daemon=perhaps"}}) {
    NodeRun run;
    run.Start(args);
    ASSERT_EQ(run.Wait(), 2) << args[0];
    EXPECT_NE(run.Err().find("Usage of "), std::string::npos) << run.Err();
  }
  NodeRun run;
  run.Start({"--nope"});
  ASSERT_EQ(run.Wait(), 2);
  EXPECT_NE(run.Err().find("flag provided but not defined: -nope"), std::string::npos) << run.Err();
}

TEST(NodeCliTest, MissingOrBrokenConfigurationIsFatal) {
  {
    NodeRun run;
    run.Start({"-c", "missing.toml"});
    ASSERT_EQ(run.Wait(), 1);
    auto lines = Lines(run.Err());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(IsPlainLine(lines.back())) << lines.back();
    EXPECT_NE(lines.back().find(" 加载配置文件失败 open missing.toml: No such file or directory"), std::string::npos)
        << lines.back();
    EXPECT_FALSE(fs::exists(run.dir() / "missing.toml"));
  }
  {
    NodeRun run;
    WriteText(run.dir() / "config.toml", "[http]\naccessToken = \"tok-very-secret\nlistenAddr = 1\n");
    run.Start({});  // the default path ./config.toml
    ASSERT_EQ(run.Wait(), 1);
    std::string err = run.Err();
    EXPECT_NE(err.find("加载配置文件失败 toml: ./config.toml:"), std::string::npos) << err;
    EXPECT_EQ(err.find("tok-very-secret"), std::string::npos) << err;
  }
  {
    NodeRun run;
    WriteText(run.dir() / "config.toml", "[http]\nlistenAddr = 8080\n");
    run.Start({"--c=config.toml"});
    ASSERT_EQ(run.Wait(), 1);
    EXPECT_NE(run.Err().find("加载配置文件失败 toml: config.toml:2:"), std::string::npos) << run.Err();
  }
}

TEST(NodeCliTest, StopSignalsEndWithExitAndStatusZero) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(sig);
    NodeRun run;
    run.WriteConfig();
    run.Start({"-c", "config.toml"});
    ASSERT_TRUE(run.AwaitStarted()) << run.Err();
    ASSERT_EQ(::kill(run.pid(), sig), 0);
    ASSERT_EQ(run.Wait(), 0) << run.Err();
    auto lines = Lines(run.Err());
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(IsPlainLine(lines.back()));
    EXPECT_EQ(lines.back().substr(20), "exit") << run.Err();
    // The hello lines came first.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(20), "version: v2.0.0");
    EXPECT_EQ(lines[1].substr(20, 13), "git version: ");
    EXPECT_EQ(lines[2].substr(20, 9), "built at:");
  }
}

TEST(NodeCliTest, SigusrOneReloadsAndAppliesTheChangedFile) {
  NodeRun run;
  auto path = run.WriteConfig();
  run.Start({"-c", "config.toml"});
  ASSERT_TRUE(run.AwaitConfigured()) << run.Err();

  // The operator edits the file (new value, comment) and asks for a reload:
  // the agent applies it and writes the file back in its canonical layout.
  std::string edited = ReadText(path);
  edited.replace(edited.find("\"first\""), 7, "\"second\"");
  edited += "# an operator's note\n";
  WriteText(path, edited);
  ASSERT_EQ(::kill(run.pid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadText(path).rfind("dbPath = ", 0) == 0; }))
      << ReadText(path) << "\nstderr:\n" << run.Err() << "\nlog:\n" << run.Log();
  std::string text = ReadText(path);
  EXPECT_NE(text.find("\n[http]\n  accessLog = \"second\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  reservedPort = [" + std::to_string(run.port()) + "]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("#"), std::string::npos);
  EXPECT_NE(run.Log().find("收到SIGUSR1信号"), std::string::npos);

  // A file that no longer parses leaves the running agent and the file alone.
  WriteText(path, "[http\n");
  ASSERT_EQ(::kill(run.pid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitFor([&] { return run.Log().find("读取修改后的配置文件失败") != std::string::npos; }))
      << run.Log();
  EXPECT_EQ(ReadText(path), "[http\n");

  // A good file again is applied again.
  WriteText(path, edited);
  ASSERT_EQ(::kill(run.pid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadText(path).rfind("dbPath = ", 0) == 0; }));
  EXPECT_EQ(run.Err().find("tok-very-secret"), std::string::npos);
  EXPECT_EQ(run.Log().find("tok-very-secret"), std::string::npos);

  ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
  EXPECT_EQ(run.Wait(), 0);
}

TEST(NodeCliTest, SighupHandsOverToANewCopyAndTheOldOneEnds) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the copy becomes ours to reap
  NodeRun run;
  run.WriteConfig();
  const std::string pidfile = (run.dir() / "node.pid").string();
  run.Start({"-c", "config.toml", "-pidfile", pidfile});
  ASSERT_TRUE(WaitFor([&] { return ReadText(pidfile) == std::to_string(run.pid()); })) << run.Err();
  const pid_t old = run.pid();
  ASSERT_EQ(::kill(old, SIGHUP), 0);
  ASSERT_EQ(run.Wait(), 0) << run.Err();
  EXPECT_EQ(Lines(run.Err()).back().substr(20), "exit");
  // The copy wrote its pid before the old one ended.
  const pid_t copy = std::stoi(ReadText(pidfile));
  ASSERT_NE(copy, old);
  run.Adopt(copy);
  std::string log = run.Log();
  EXPECT_NE(log.find("开始进入升级handle"), std::string::npos) << log;
  EXPECT_NE(log.find("升级完成"), std::string::npos) << log;
  ASSERT_EQ(::kill(copy, SIGTERM), 0);
  EXPECT_EQ(run.Wait(copy), 0);
}

TEST(NodeCliTest, DaemonRespawnsWithoutTheFlagAndReturns) {
  // Become the reaper of orphaned descendants, so the background copy can be
  // waited for here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const char* form : {"-daemon", "--daemon", "-daemon=true", "--daemon=1"}) {
    SCOPED_TRACE(form);
    NodeRun run;
    run.WriteConfig();
    run.Start({form, "-c", "config.toml"});
    ASSERT_EQ(run.Wait(), 0) << run.Err();
    // The pid line goes to standard error, as a line of its own; standard
    // output stays empty.
    EXPECT_EQ(run.Out(), "");
    const std::string err = run.Err();
    const size_t at = err.find("\ndaemon pid:");
    ASSERT_NE(at, std::string::npos) << err;
    ASSERT_NE(err.find('\n', at + 1), std::string::npos) << err;
    pid_t child = std::stoi(err.substr(at + 12));
    ASSERT_GT(child, 0);
    run.Adopt(child);
    // The logged child argument list has no daemon flag.
    EXPECT_NE(run.Err().find(std::string(" [") + NODE_BINARY + " -c config.toml]"), std::string::npos) << run.Err();

    // The copy runs with the same arguments minus the flag, in the same folder.
    std::string cmdline = ReadText("/proc/" + std::to_string(child) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_EQ(cmdline, std::string(NODE_BINARY) + " -c config.toml ");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/cwd"), run.dir());
    ASSERT_TRUE(run.AwaitStarted()) << run.Err();
    ASSERT_EQ(::kill(child, SIGTERM), 0);
    EXPECT_EQ(run.Wait(child), 0) << run.Err();
    EXPECT_EQ(Lines(run.Err()).back().substr(20), "exit");
  }
}

}  // namespace
