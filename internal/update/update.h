#pragma once
// update: update packages and the graceful self-upgrade.
//
// The graceful-upgrade handle (`Upgrader`) is the process's one source of its
// HTTP listening socket: after an upgrade it hands over the socket the old
// process passed on; otherwise it opens a new one. `Ready` writes the pid
// file (when one is configured) once the agent is built and, in a process
// started by an upgrade, tells the old process.
//
// The upgrade, on SIGHUP. Two processes of the agent must never have
// config.db (LMDB) open at once, and the LevelDB store takes one process too;
// yet the listener must keep answering, and an update script that sent the
// SIGHUP may run on for a long time inside a request of the old process.
// The order:
//  1. The handler (`HandleSIGHUP`, on the signal-watching task) makes, for
//     every listening socket, a new member of its port-sharing group for the
//     copy and steers new connections to the old member, then starts the new
//     copy at once (same program, arguments, environment, working folder)
//     with those sockets, a readiness pipe and a stores pipe; then it calls
//     the shutdown. It waits for nothing.
//  2. The old process's services stop, except the HTTP server: it keeps
//     accepting until the upgrade has an outcome. Once the services that use
//     the stores have stopped (each at most the runner's stop limit), a
//     shutdown hook closes LevelDB and config.db explicitly (a running
//     transaction ends first) and says so on the stores pipe
//     (`StoresReleased`). From then on a request of the old process that
//     needs a store gets an error; a request that does not (the running
//     update among them) goes on.
//  3. The copy takes its sockets, waits on the stores pipe (`AwaitStores`:
//     a byte, or the pipe's end when the old process has gone) before it opens
//     any store, builds itself and reports ready (`Ready`).
//  4. On the word "ready" (at most 60 s after the start) the old process
//     steers new connections to the copy's members, waits until its own queue
//     is taken, logs "升级完成" and its HTTP server stops: it answers the
//     requests it has taken (no limit: a running update is finished, its
//     reply sent) and the process ends; a stop signal ends it meanwhile.
//  5. If the copy cannot start, the old process logs "升级可能失败" and goes
//     on serving as it was. If it ends or is not ready in time, it is killed
//     and reaped (so no store is left held), "升级可能失败" is logged, new
//     connections go to the sockets meant for the copy (the old queue is
//     taken first, as in 4), and the old process builds its components again
//     on them, reopening the stores; connections wait there meanwhile.
// So the old process never ends without a ready successor, no connection
// waits on a copy that is still starting, and config.db has one owner at
// every moment: the old process until it closes it, the copy only after.
//
// Thread safety: Listen, AwaitStores and Ready run on the start-up task,
// Begin on the signal-watching task, StoresReleased on a shutdown hook,
// AwaitOutcome anywhere; every member may be called from any thread.

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/logkit/logkit.h"
#include "pkg/app/app.h"
#include "pkg/xerrors/error.h"
#include "pkg/xexec/xexec.h"

namespace update {

class Upgrader {
 public:
  // How an upgrade begun by this process ended.
  enum class Outcome {
    kNone,        // none was begun (or this process was built again after one failed)
    kHandedOver,  // the copy is ready and takes the new connections
    kFailed,      // the copy failed; Listen hands out the sockets meant for it
  };
  // Told once how the upgrade ended: no error when the copy took over.
  using OutcomeFn = std::function<void(const xerrors::Error&)>;

  virtual ~Upgrader() = default;
  // A listening socket for `addr` ("host:port", host optional) on `network`
  // ("tcp"); the caller owns the descriptor.
  virtual xerrors::Result<int> Listen(const std::string& network, const std::string& addr) = 0;
  // In a copy started by an upgrade: waits until the previous process has
  // closed its stores, or has ended. At once otherwise. Call before opening
  // a store.
  virtual void AwaitStores() = 0;
  // The agent is built: write the pid file and, after an upgrade, tell the
  // previous process.
  virtual xerrors::Error Ready() = 0;
  // Makes the sockets for a new copy and starts it; a task of the handle
  // waits for its readiness and hands over (or not), then calls
  // `on_outcome`. An error: nothing was started, this process serves on.
  virtual xerrors::Error Begin(OutcomeFn on_outcome) = 0;
  // This process's stores are closed: the copy may open them. Does nothing
  // when no upgrade is under way.
  virtual void StoresReleased() = 0;
  // Begin succeeded and the outcome is not known yet.
  virtual bool Pending() const = 0;
  // Waits until an upgrade begun has its outcome (kNone at once when none
  // is under way).
  virtual Outcome AwaitOutcome() = 0;
};

// The process's single handle; `pidfile` empty: no pid file. A second call
// in one process fails.
xerrors::Result<std::shared_ptr<Upgrader>> NewUpgrader(const std::string& pidfile);

// The SIGHUP handler: logs "开始进入升级handle", begins the upgrade and calls
// `shutdown`; when the copy cannot be started it logs "升级可能失败"
// (warning, field "error") and the agent goes on serving. The outcome is
// logged when it is known: "升级完成" (info) or "升级可能失败" (warning,
// field "error"). Never fails, never waits.
app::HandleSingleFn HandleSIGHUP(std::shared_ptr<Upgrader> upgrader, logkit::Logger logger);

// A new TCP listening socket on `addr` (close-on-exec, address and port
// reuse on); an empty host listens on every address.
xerrors::Result<int> ListenTCP(const std::string& addr);
// "127.0.0.1:18800" / "[::1]:18800" of a bound socket; empty when unknown.
std::string LocalAddress(int fd);
// Writes the pid in decimal without a line end, through a temporary file in
// the same folder renamed over `path`.
xerrors::Error WritePidFile(const std::string& path, long pid);

// Settings of one update-package run.
struct Option {
  std::ostream* Output = nullptr;  // also receives the script's output
  bool DetailInfo = false;         // run the script traced
};
using OptionFn = std::function<void(Option&)>;
OptionFn WithOutput(std::ostream* out);
OptionFn WithDetailInfo(bool detail);

// Unpacks an update package (a gzip tar holding "update.sh" and
// "exit-code-composition.txt.toml") into a new 0700 folder under TMPDIR (else
// /tmp), runs "/bin/bash update.sh" there with the agent's environment plus
// `env` ("NAME=value"; a request entry overrides the agent's), waits for it
// without a time limit, and removes the folder on every way out. Logged: the
// package's SHA-256 and the names (never the values) of `env` before the
// script runs, its exit status and duration after. Errors: OperationFailed
// "创建临时目录失败", "解压更新包失败", "执行更新shell失败" (with "code" = the
// exit status, "-1" for a signal, when the script ran); the errors of
// checkUpdatePackage.
xerrors::Error Update(std::istream& package, const std::vector<std::string>& env,
                      const std::vector<OptionFn>& options = {});

// "update.sh" must be a regular file of the package (not a link) and
// "exit-code-composition.txt.toml" an existing entry that is not a folder:
// RequestBodyInvalid "更新包中不存在update.sh脚本" / "更新包中不存在状态码描述文件";
// OperationFailed "检查更新包内容出错" when an entry cannot be looked up.
xerrors::Error checkUpdatePackage(const std::string& folder);
// The exit-code texts of the package's description file: every
// issue.<name>.codes table, keys that read as 32-bit integers (decimal, 0x,
// 0o, 0b, leading 0 for octal), string values. A file that cannot be read or
// parsed is logged ("加载退出状态码失败") and gives an empty table.
std::map<int32_t, std::string> loadExitCodeDesc(const std::string& folder, const logkit::Logger& logger);
// Runs `command` ("-x" first with DetailInfo), its output also into
// Output; returns the collected output and the run's error (none for status
// 0). `status`, when given, receives how it ended.
std::pair<std::string, xerrors::Error> startCommandWithOption(xexec::Command command, const Option& option,
                                                              xexec::ExitStatus* status, xexec::Runner& runner);

}  // namespace update
