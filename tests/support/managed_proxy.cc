/*
 * Writes two bash scripts that launch and query a traffic_manager, and reads back the pid files
 * and logs that result. Test code and scripts share their state through files in `dir` and the
 * server.lock in `runtime_dir`, so the scripts have to be written before the accessors have
 * anything to read. The manager outlives the script that started it; a test that wants to reap it
 * calls becomeSubreaper before the launch, and killProxy can then wait for it.
 */
#include "tests/support/managed_proxy.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>

#include "tests/support/temp_dir.h"

namespace proxytest {
namespace {

using testsupport::ReadText;

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadText(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Single quotes around `value` for bash.
std::string quoted(const std::string& value) {
  // An inner quote closes the string, adds an escaped quote and opens the string again: it's
  // becomes 'it'\''s'.
  std::string out = "'";
  for (char c : value) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string writeScript(const std::string& path, const std::string& body) {
  testsupport::WriteText(path, "#!/bin/bash\n" + body);
  if (::chmod(path.c_str(), 0755) != 0) return "chmod " + path + ": " + std::strerror(errno);
  return "";
}

// Reaps `pid` if it is a child of this process; waits a little for it to end.
void reap(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    // ECHILD means the process is not a child of ours or was reaped already, so waiting longer
    // would achieve nothing.
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

pid_t pidIn(const std::string& path) {
  std::istringstream in(ReadText(path));
  // Stays 0 when the text is empty or does not start with a number; killProxy skips such a pid.
  pid_t pid = 0;
  in >> pid;
  return pid;
}

std::vector<std::string> ManagedProxyScripts::launches() const { return linesOf(dir + "/launch.log"); }
std::vector<std::string> ManagedProxyScripts::ctlCalls() const { return linesOf(dir + "/ctl.log"); }
pid_t ManagedProxyScripts::managerPid() const { return pidIn(dir + "/manager.pid"); }
pid_t ManagedProxyScripts::serverPid() const { return pidIn(runtime_dir + "/server.lock"); }
std::string ManagedProxyScripts::managerOutput() const { return ReadText(dir + "/manager.out"); }

// Returns an empty string on success, else the error text. `*out` is assigned last, so a failure
// leaves the caller's value as it was.
std::string writeManagedProxyScripts(const std::string& dir, const std::string& runtime_dir, const std::string& bindir,
                                     const std::vector<std::pair<std::string, std::string>>& env,
                                     ManagedProxyScripts* out) {
  ManagedProxyScripts s{dir, runtime_dir, dir + "/launch.sh", dir + "/ctl.sh"};
  std::string exports;
  for (const auto& [name, value] : env) exports += "export " + name + "=" + quoted(value) + "\n";
  const std::string pidfile = dir + "/manager.pid";
  const std::string lock = runtime_dir + "/server.lock";
  // The lock on descriptor 9 lasts until the script exits; 9>&- keeps the manager from inheriting
  // it, or the next launch would block while the proxy runs. halt waits up to 100 rounds of 0.1 s,
  // about ten seconds, for manager and server to go, then removes the pid file so that the begin
  // of a restart does not find the old pid.
  if (auto err = writeScript(
          s.launch,
          exports +
              // One run at a time, as with an init script: the agent may ask for a
              // start while a restart or stop of its own runs.
              "exec 9>>" + dir + "/launch.lock\nflock 9\n"
              "echo \"$1\" >>" + dir + "/launch.log\n"
          // A zombie is gone for this purpose.
          "alive() { [ -n \"$1\" ] && [ -r /proc/$1/stat ] && [ \"$(awk '{print $3}' /proc/$1/stat)\" != Z ]; }\n"
          "halt() {\n"
          "  m=$(cat " + pidfile + " 2>/dev/null); s=$(cat " + lock + " 2>/dev/null)\n"
          "  [ -n \"$m\" ] && kill -TERM $m 2>/dev/null\n"
          "  for i in $(seq 100); do alive $m || alive $s || break; sleep 0.1; done\n"
          "  rm -f " + pidfile + "\n"
          "}\n"
          // Like an init script, \"start\" leaves a running proxy alone.
          "begin() {\n"
          "  alive $(cat " + pidfile + " 2>/dev/null) && return 0\n"
          "  setsid " + bindir + "/traffic_manager --nosyslog >>" + dir + "/manager.out 2>&1 </dev/null 9>&- &\n"
          "  echo $! >" + pidfile + "\n"
          "}\n"
          "case \"$1\" in start) begin;; restart) halt; begin;; stop) halt;; *) exit 2;; esac\n");
      !err.empty()) {
    return err;
  }
  // The exec replaces the shell, so the caller sees traffic_ctl's own exit status.
  if (auto err = writeScript(s.ctl, exports + "echo \"$*\" >>" + dir + "/ctl.log\nexec " + bindir +
                                        "/traffic_ctl \"$@\"\n");
      !err.empty()) {
    return err;
  }
  *out = s;
  return "";
}

std::string becomeSubreaper() {
  // Orphaned descendants now get this process as their parent, which is what lets waitpid collect
  // a manager whose script has exited.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::string("PR_SET_CHILD_SUBREAPER: ") + std::strerror(errno);
  return "";
}

void killProxy(const ManagedProxyScripts& scripts) {
  const pid_t manager = scripts.managerPid();
  const pid_t server = scripts.serverPid();
  for (pid_t pid : {manager, server}) {
    // A pid of 0 would signal the caller's own process group, hence the check. Both are signalled
    // before either is waited for.
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  for (pid_t pid : {manager, server}) {
    if (pid > 0) reap(pid);
  }
}

void reapEnded() {
  // Takes the status of whichever child has ended, so nothing else may still want to wait for one.
  // Stops at 0 (children still running) or -1 (none left).
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace proxytest
