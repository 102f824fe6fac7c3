// Process tests of the control services: uploads and update packages over
// HTTP, and the graceful upgrade on SIGHUP. Each test starts the built node
// program with a configuration of its own (every path in a temporary folder,
// the API on a free loopback port).

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/xcompress/testing.h"
#include "tests/support/loopback_port.h"
#include "tests/support/node_process.h"
#include "tests/support/node_update.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#ifndef NODE_BINARY
#error NODE_BINARY must name the node program
#endif
#ifndef FENNICK_BINARY
#error FENNICK_BINARY must name the fennick program
#endif

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadText;
using testsupport::WriteText;
using nodeapi::UpdatePackage;
using xcompress::testing::TarGz;

constexpr int kWaitMs = 30000;
constexpr const char kToken[] = "tok-ctl";

std::string Sha256Hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The process has a file open whose path ends with `suffix`.
bool HoldsOpen(pid_t pid, const std::string& suffix) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string p = fs::read_symlink(e.path(), ec).string();
    if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
  }
  return false;
}

// The agent in a folder of its own; the program may be a copy in that folder
// (so a test can replace it on disk).
class Agent {
 public:
  Agent() : port_(testsupport::FreeLoopbackPort()) {
    fs::create_directories(dir() / "tmp");
    WriteText(dir() / "config.toml", nodeapi::ConfigText(dir(), port_, kToken));
  }
  ~Agent() {
    for (pid_t pid : {pid_, adopted_}) {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path pidfile() const { return dir() / "node.pid"; }
  std::string Log() const { return ReadText(dir() / "log" / "node.log"); }
  std::string Err() const { return ReadText(dir() / "stderr"); }
  pid_t pid() const { return pid_; }

  // `path`, when given, becomes the agent's PATH.
  void Start(const std::string& program = NODE_BINARY, const std::optional<std::string>& path = std::nullopt) {
    testsupport::SpawnOptions o;
    o.argv = {program, "-c", (dir() / "config.toml").string(), "-pidfile", pidfile().string()};
    o.env = testsupport::EnvironmentWithout({"TMPDIR", "PATH"});
    o.env->push_back("TMPDIR=" + (dir() / "tmp").string());
    if (const char* inherited = std::getenv("PATH"); path || inherited) o.env->push_back("PATH=" + path.value_or(inherited));
    o.dir = dir();
    o.stdout_path = dir() / "stdout";
    o.stderr_path = dir() / "stderr";
    ASSERT_EQ(testsupport::Spawn(o, &pid_), 0);
  }
  bool AwaitServing() const {
    return testsupport::WaitFor([&] { return ReadText(pidfile()) == std::to_string(pid_); }, kWaitMs) &&
           testsupport::WaitFor([&] { return Get("/").status == 404; }, kWaitMs);
  }
  // The process the pid file names, once it is not `old`.
  pid_t AwaitNewPid(pid_t old) {
    pid_t now = 0;
    testsupport::WaitFor([&] {
      std::string text = ReadText(pidfile());
      now = text.empty() ? 0 : std::stoi(text);
      return now > 0 && now != old;
    }, kWaitMs);
    return now;
  }
  std::optional<int> Wait() {
    std::optional<int> code;
    if (!testsupport::AwaitExit(pid_, kWaitMs, &code)) return std::nullopt;
    pid_ = -1;
    return code;
  }
  void Adopt(pid_t pid) { adopted_ = pid; }
  std::optional<int> StopAdopted() {
    ::kill(adopted_, SIGTERM);
    std::optional<int> code;
    if (!testsupport::AwaitExit(adopted_, kWaitMs, &code)) return std::nullopt;
    adopted_ = -1;
    return code;
  }

  using Reply = nodeapi::Reply;
  // `timeout_s` bounds the connection, the sending and the wait for the
  // answer each.
  Reply Get(const std::string& path, int timeout_s = 0) const {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_connection_timeout(timeout_s ? timeout_s : 5);
    cli.set_read_timeout(timeout_s ? timeout_s : 30);
    if (timeout_s) cli.set_write_timeout(timeout_s);
    auto r = cli.Get(path.c_str());
    if (!r) return Reply{-1, httplib::to_string(r.error())};
    return Reply{r->status, r->body};
  }
  Reply Upload(const std::string& content) const { return nodeapi::UploadPackage(port_, content, 30); }
  Reply Update(const std::string& id, const std::vector<std::string>& env = {}) const {
    return nodeapi::RunUpdate(port_, kToken, id, env, 60);
  }
  // Uploads the package and runs it.
  Reply Run(const std::string& package, const std::vector<std::string>& env = {}) const {
    Reply up = Upload(package);
    EXPECT_EQ(up.status, 200) << up.body;
    return Update(up.Json().value("id", ""), env);
  }

 private:
  testsupport::TempDir dir_{"node_control"};
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  pid_t adopted_ = -1;
};

TEST(NodeControlTest, AnUploadWithoutTokenThenUpdateRunsThePackage) {
  Agent agent;
  agent.Start();
  ASSERT_TRUE(agent.AwaitServing()) << agent.Err();

  const std::string pkg =
      UpdatePackage("echo \"hello $WHO\"; cat note.txt\n", {{.name = "note.txt", .data = "from the package\n"}});
  Agent::Reply up = agent.Upload(pkg);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id = up.Json().value("id", "");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(up.Json().value("url", ""), "file/" + id + "/pkg.tar.gz");

  Agent::Reply done = agent.Update(id, {"WHO=edge-secret-value"});
  ASSERT_EQ(done.status, 200) << done.body;
  const std::string output = done.Json().value("output", "");
  EXPECT_NE(output.find("hello edge-secret-value\n"), std::string::npos) << output;
  EXPECT_NE(output.find("from the package\n"), std::string::npos) << output;
  EXPECT_NE(output.find("+ echo"), std::string::npos) << output;  // traced
  // Handed over once.
  Agent::Reply again = agent.Update(id);
  EXPECT_EQ(again.Json()["metadata"]["describe"], "上传资源id失效或者错误") << again.body;

  std::string log = agent.Log();
  EXPECT_NE(log.find(Sha256Hex(pkg)), std::string::npos);
  EXPECT_NE(log.find("\"WHO\""), std::string::npos);
  EXPECT_EQ(log.find("edge-secret-value"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(agent.dir() / "tmp"));

  // The upload log writes one whole line per request, a long path cut.
  EXPECT_EQ(agent.Get("/dl/" + std::string(3000, 'p')).status, 404);
  EXPECT_EQ(agent.Get("/dl/after").status, 404);
  std::string access = ReadText(agent.dir() / "log" / "access.log");
  std::vector<std::string> lines;
  for (size_t pos = 0, end; (end = access.find('\n', pos)) != std::string::npos; pos = end + 1) {
    lines.push_back(access.substr(pos, end - pos));
  }
  ASSERT_GE(lines.size(), 3u) << access;
  EXPECT_NE(lines.back().find("\"/after\""), std::string::npos) << lines.back();
  EXPECT_EQ(lines.back().rfind("[UPLOAD] ", 0), 0u) << lines.back();
  EXPECT_LT(lines[lines.size() - 2].size(), 1000u);

  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
}

TEST(NodeControlTest, FailingAndHostilePackages) {
  Agent agent;
  agent.Start();
  ASSERT_TRUE(agent.AwaitServing()) << agent.Err();
  const std::string outside = (agent.dir() / "outside").string();
  fs::create_directories(outside);

  Agent::Reply three = agent.Run(UpdatePackage("echo before the failure \"$TOKEN\"; exit 3\n"), {"TOKEN=tok-in-env-1"});
  EXPECT_EQ(three.status, 500) << three.body;
  EXPECT_EQ(three.Json()["reason"], "OperationFailed");
  EXPECT_EQ(three.Json()["metadata"]["code"], "3") << three.body;
  EXPECT_EQ(three.Json()["metadata"]["describe"], "执行更新shell失败");
  EXPECT_NE(three.Json()["metadata"].value("output", "").find("before the failure tok-in-env-1"), std::string::npos);
  // The failure and its output are logged, the value given in env is not.
  EXPECT_NE(agent.Log().find("shell exec failed"), std::string::npos);
  EXPECT_EQ(agent.Log().find("tok-in-env-1"), std::string::npos);

  struct Case {
    const char* what;
    std::string pkg;
    int status;
    std::string describe;
  };
  const std::vector<Case> cases = {
      {"symlinked update.sh",
       TarGz({{.name = "real.sh", .data = "touch " + outside + "/ran"},
              {.name = "update.sh", .type = '2', .link = "real.sh"},
              {.name = "exit-code-composition.txt.toml", .data = ""}}),
       400, "更新包中不存在update.sh脚本"},
      {"dot-dot entry", UpdatePackage("true", {{.name = "../../outside/evil", .data = "x"}}), 500, "解压更新包失败"},
      {"link leading outside",
       UpdatePackage("true", {{.name = "out", .type = '2', .link = outside}, {.name = "out/evil", .data = "x"}}), 500,
       "解压更新包失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Agent::Reply r = agent.Run(c.pkg);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Json()["metadata"]["describe"], c.describe) << r.body;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_empty(agent.dir() / "tmp"));
  }
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
}

// Requests on fresh connections, one after another (or one per period),
// until told to stop; every failure is kept, a request that outlasts the
// time-out among them.
struct ProbePace {
  std::chrono::milliseconds period{0};  // between the starts of two requests
  int timeout_s = 0;                    // per request; 0: the client's usual limits
};
class Prober {
 public:
  explicit Prober(const Agent& agent, ProbePace pace = ProbePace()) : agent_(agent), pace_(pace), thread_([this] { Loop(); }) {}
  ~Prober() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int count() const { return count_; }
  std::vector<std::string> failures() const {
    std::lock_guard l(mu_);
    return failures_;
  }

 private:
  void Loop() {
    while (!stop_) {
      const auto next = std::chrono::steady_clock::now() + pace_.period;
      const auto t0 = std::chrono::steady_clock::now();
      Agent::Reply r = agent_.Get("/probe", pace_.timeout_s);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      ++count_;
      std::this_thread::sleep_until(next);
      if (r.status != 404) {
        std::lock_guard l(mu_);
        failures_.push_back(std::to_string(r.status) + " " + r.body + " after " + std::to_string(ms) + " ms");
      }
    }
  }
  const Agent& agent_;
  const ProbePace pace_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  mutable std::mutex mu_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

TEST(NodeControlTest, SighupHandsTheListenerToANewCopyWithoutLosingAConnection) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the copy becomes ours to reap
  Agent agent;
  agent.Start();
  ASSERT_TRUE(agent.AwaitServing()) << agent.Err();
  const pid_t old = agent.pid();

  Prober prober(agent);
  ASSERT_TRUE(testsupport::WaitFor([&] { return prober.count() > 20; }, kWaitMs));
  ASSERT_EQ(::kill(old, SIGHUP), 0);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();  // the old one ends once the copy is ready
  const pid_t fresh = agent.AwaitNewPid(old);
  ASSERT_GT(fresh, 0);
  agent.Adopt(fresh);
  const int at_handover = prober.count();
  ASSERT_TRUE(testsupport::WaitFor([&] { return prober.count() > at_handover + 20; }, kWaitMs));
  prober.Stop();
  EXPECT_TRUE(prober.failures().empty()) << prober.failures().size() << " failed, first: " << prober.failures()[0];

  // The copy has the stores open.
  EXPECT_TRUE(HoldsOpen(fresh, "/leveldb/LOCK"));
  std::string log = agent.Log();
  // Both builds got past opening config.db (a build waits for its lock) and
  // reported ready.
  size_t ready = 0;
  for (size_t pos = 0; (pos = log.find("upgrade READY", pos)) != std::string::npos; ++pos) ++ready;
  EXPECT_EQ(ready, 2u);
  EXPECT_NE(log.find("开始进入升级handle"), std::string::npos);
  EXPECT_NE(log.find("升级完成"), std::string::npos);
  EXPECT_EQ(agent.StopAdopted(), 0);
}

// An update script asks for the upgrade and runs on: the new copy takes over
// while the script still runs, the API answers throughout, and the old
// process finishes the script and sends its reply before it ends.
TEST(NodeControlTest, SighupFromARunningUpdateScriptHandsOverAtOnce) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // the copy becomes ours to reap
  Agent agent;
  agent.Start();
  ASSERT_TRUE(agent.AwaitServing()) << agent.Err();
  const pid_t old = agent.pid();

  ASSERT_TRUE(HoldsOpen(old, "/store/config.db"));

  // A probe every 200 ms; one that is not answered within 2 s fails.
  Prober prober(agent, {.period = std::chrono::milliseconds(200), .timeout_s = 2});
  ASSERT_TRUE(testsupport::WaitFor([&] { return prober.count() > 3; }, kWaitMs));
  std::atomic<bool> answered{false};
  Agent::Reply reply;
  std::thread update([&] {
    reply = agent.Run(UpdatePackage("kill -HUP $PPID\nfor i in $(seq 15); do sleep 1; done\necho script finished\n"));
    answered = true;
  });
  const pid_t fresh = agent.AwaitNewPid(old);
  const bool script_still_running = !answered;
  // The copy is ready while the old process still runs the script: the old
  // one has let go of the stores.
  for (const char* store : {"/store/config.db", "/store/config.db-lock", "/leveldb/LOCK"}) {
    EXPECT_FALSE(HoldsOpen(old, store)) << store;
  }
  update.join();
  ASSERT_GT(fresh, 0) << agent.Err();
  agent.Adopt(fresh);
  EXPECT_TRUE(script_still_running) << "the copy reported ready only after the script";
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.Json().value("output", "").find("script finished"), std::string::npos) << reply.body;
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();  // the old process ends once it has answered

  const int after_old = prober.count();
  ASSERT_TRUE(testsupport::WaitFor([&] { return prober.count() > after_old + 5; }, kWaitMs));
  prober.Stop();
  EXPECT_TRUE(prober.failures().empty()) << prober.failures().size() << " failed, first: " << prober.failures()[0];
  EXPECT_TRUE(Alive(fresh));
  EXPECT_EQ(agent.Get("/").status, 404);

  // The copy holds both stores: the old process released them.
  EXPECT_TRUE(HoldsOpen(fresh, "/leveldb/LOCK"));
  EXPECT_TRUE(HoldsOpen(fresh, "/store/config.db"));
  const std::string log = agent.Log();
  EXPECT_NE(log.find("开始进入升级handle"), std::string::npos);
  EXPECT_NE(log.find("升级完成"), std::string::npos);
  EXPECT_EQ(log.find("升级可能失败"), std::string::npos) << log;
  EXPECT_EQ(agent.StopAdopted(), 0);
  // Neither process tripped the sanitizers of the test build.
  const std::string err = agent.Err();
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
}

TEST(NodeControlTest, ACopyThatExitsAtStartLeavesTheOldProcessServing) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Agent agent;
  const fs::path program = agent.dir() / "node";
  fs::copy_file(NODE_BINARY, program);
  fs::permissions(program, fs::perms::owner_all);
  agent.Start(program.string());
  ASSERT_TRUE(agent.AwaitServing()) << agent.Err();

  // A broken program is installed, then the upgrade is asked for.
  WriteText(agent.dir() / "broken", "#!/bin/sh\necho broken copy >&2\nexit 1\n");
  fs::permissions(agent.dir() / "broken", fs::perms::owner_all);
  fs::rename(agent.dir() / "broken", program);
  Prober prober(agent);
  ASSERT_EQ(::kill(agent.pid(), SIGHUP), 0);
  ASSERT_TRUE(testsupport::WaitFor([&] { return agent.Log().find("升级可能失败") != std::string::npos; }, kWaitMs))
      << "alive: " << Alive(agent.pid()) << "\nstderr:\n" << agent.Err() << "\nlog:\n" << agent.Log();
  const int at_failure = prober.count();
  ASSERT_TRUE(testsupport::WaitFor([&] { return prober.count() > at_failure + 20; }, kWaitMs));
  prober.Stop();
  EXPECT_TRUE(prober.failures().empty()) << prober.failures().size() << " failed, first: " << prober.failures()[0];
  EXPECT_TRUE(Alive(agent.pid()));
  EXPECT_EQ(ReadText(agent.pidfile()), std::to_string(agent.pid()));
  EXPECT_NE(agent.Err().find("broken copy"), std::string::npos);
  EXPECT_NE(agent.Log().find("the new process ended before it was ready: exit status 1"), std::string::npos);

  // Rebuilt, with its stores open again: orders still work.
  Agent::Reply r = agent.Run(UpdatePackage("echo still here\n"));
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  EXPECT_EQ(agent.Wait(), 0) << agent.Err();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (size_t end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) lines.push_back(text.substr(pos, end - pos));
  if (pos < text.size()) lines.push_back(text.substr(pos));
  return lines;
}

// An update script edits the node's files with fennick, called by name: it is
// found on the PATH the script runs with, the agent's own or the one the
// update request sets, and nowhere else.
TEST(NodeControlTest, AnUpdateScriptCallsFennickByName) {
  const std::string fennick_dir = fs::path(FENNICK_BINARY).parent_path().string();
  const std::string system_path = "/usr/bin:/bin";
  const std::string pkg = UpdatePackage(R"sh(set -e
echo "found $(command -v fennick)"
fennick toml set "$CONF" heartOption.internal 10
echo "internal $(fennick toml get "$CONF" heartOption.internal)"
if fennick env bool SWITCH; then echo "switch on"; else echo "switch off"; fi
)sh");
  const std::string before = "[heartOption]\ninternal = 5\n";
  struct Case {
    const char* what;
    std::string agent_path;
    std::vector<std::string> env;  // besides CONF
    int status;
    std::vector<std::string> lines;  // output lines that must be there (the trace aside)
    std::string after;               // the configuration file afterwards
  };
  const std::vector<Case> cases = {
      {"on the agent's PATH", fennick_dir + ":" + system_path, {"SWITCH=TRUE"}, 200,
       {"found " + std::string(FENNICK_BINARY), "internal 10", "switch on"}, "[heartOption]\ninternal = 10\n"},
      {"on the PATH of the request", system_path, {"PATH=" + fennick_dir + ":" + system_path, "SWITCH=yes"}, 200,
       {"found " + std::string(FENNICK_BINARY), "internal 10", "switch off"}, "[heartOption]\ninternal = 10\n"},
      {"on neither", system_path, {"SWITCH=TRUE"}, 500, {"found "}, before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Agent agent;
    agent.Start(NODE_BINARY, c.agent_path);
    ASSERT_TRUE(agent.AwaitServing()) << agent.Err();
    const fs::path conf = agent.dir() / "edge.toml";
    WriteText(conf, before);
    std::vector<std::string> env = c.env;
    env.push_back("CONF=" + conf.string());

    Agent::Reply r = agent.Run(pkg, env);
    ASSERT_EQ(r.status, c.status) << r.body;
    const json reply = r.Json();
    const std::string output = c.status == 200 ? reply.value("output", "") : reply["metadata"].value("output", "");
    const std::vector<std::string> got = Lines(output);
    for (const auto& want : c.lines) {
      EXPECT_NE(std::find(got.begin(), got.end(), want), got.end()) << want << " in:\n" << output;
    }
    if (c.status != 200) {
      // The script stops at the first call, with the shell's status for a
      // command it cannot find.
      EXPECT_EQ(reply["metadata"]["code"], "127") << r.body;
      EXPECT_NE(output.find("fennick: command not found"), std::string::npos) << output;
    }
    EXPECT_EQ(ReadText(conf), c.after);
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    EXPECT_EQ(agent.Wait(), 0) << agent.Err();
  }
}

}  // namespace
