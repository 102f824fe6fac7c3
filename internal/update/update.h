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
// yet the listener must keep answering, no order may fail for want of a
// store, and an update script that sent the SIGHUP may run on for a long
// time inside a request of the old process. The order:
//  1. The handler (`HandleSIGHUP`, on the signal-watching task) makes, for
//     every listening socket, a new member of its port-sharing group for the
//     copy and steers new connections to the old member, then starts the new
//     copy at once (same program, arguments, environment, working folder)
//     with those sockets, a readiness pipe and a stores pipe. It waits for
//     nothing, and stops nothing: the old process serves on, stores and all.
//  2. The copy takes its sockets, reads its configuration and, before it
//     opens any store (`AwaitStores`), asks for the stores on the readiness
//     pipe. A copy that fails before (a broken program, a configuration file
//     that does not load or that the components' rules refuse) costs
//     nothing: it is reaped, "升级可能失败" is logged, and the old process
//     goes on as if no upgrade had been asked.
//  3. On the copy's request the old process is shut down: its services
//     stop, the HTTP server aside. Once those that use the stores have
//     stopped (at most the runner's stop limit), a shutdown hook steers new
//     connections to the copy's members (`Divert`: they wait in the kernel
//     for the copy), has the old server take what its own socket queued and
//     close it, waits until the requests it holds that may use a store have
//     been answered (bounded by the same limit; a running update does not
//     use one and is not waited for), closes LevelDB and config.db and says
//     so on the stores pipe (`StoresReleased`). The old server answers the
//     requests it holds and takes no new one.
//  4. The copy opens the stores, builds itself and reports ready (`Ready`);
//     the old process logs "升级完成", answers its last requests (no limit:
//     a running update is finished, its reply sent) and ends.
//  5. A copy that ends, or is not ready within 60 s of its start, after it
//     asked for the stores is killed and reaped (so no store is left held),
//     "升级可能失败" is logged, and the old process builds itself again at
//     once, from the configuration it was running (not from the file, which
//     may be what made the copy fail), on the sockets meant for the copy,
//     where the connections wait; the old build's server finishes its
//     requests beside the new one, and the old build is then freed. A build
//     that fails (a store it cannot open) hands its sockets back
//     (`GiveBack`): the next attempt serves the connections waiting there as
//     soon as it succeeds (the agent's main tries each second, for a bounded
//     time, then ends the process with a failure status).
// A stop signal (SIGTERM, SIGINT, SIGQUIT) is honoured at every moment: the
// old process ends within the stop limit. During a hand-over it leaves the
// copy alone: the copy was started by the operator's SIGHUP and is left to
// become the node's agent if it gets ready. The old process stops its
// services, diverts new connections to the copy's sockets, releases the
// stores to the copy as in 3 and ends without waiting for the copy; after
// the hand-over it ends at once, cutting the requests it still answers.
// Killing the copy instead would leave the node without an agent; the stop
// is addressed to one process, and the copy, once ready, is named by the pid
// file for its own stop.
// So the old process never ends because its copy failed (only when its own
// agent cannot be built again), no connection waits on a copy that is still
// starting, and config.db has one owner at every moment: the old process
// until it closes it, the copy only after.
//
// Thread safety: Listen, AwaitStores and Ready run on the start-up task,
// Begin on the signal-watching task, Divert and StoresReleased on a shutdown
// hook, AwaitOutcome anywhere; every member may be called from any thread.

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/logkit/logkit.h"
#include "pkg/app/app.h"
#include "pkg/xerrors/error.h"
#include "pkg/xexec/xexec.h"
#include "pkg/xsync/waitable.h"

namespace update {

class Upgrader {
 public:
  // How an upgrade begun by this process ended.
  enum class Outcome {
    kNone,        // none was begun, or the copy failed before this process gave anything up
    kHandedOver,  // the copy is ready and takes the new connections
    kFailed,      // the copy failed after this process gave its stores up; Listen hands out the sockets meant for it
  };
  // Told once how the upgrade ended: no error when the copy took over.
  using OutcomeFn = std::function<void(const xerrors::Error&)>;

  virtual ~Upgrader() = default;
  // A listening socket for `addr` ("host:port", host optional) on `network`
  // ("tcp"); the caller owns the descriptor.
  virtual xerrors::Result<int> Listen(const std::string& network, const std::string& addr) = 0;
  // A build that failed after Listen hands its sockets back: those handed
  // out since the last Ready are taken again by the next Listen for their
  // address (the caller closes its own descriptors). So the next build
  // serves the connections that wait on them, where binding the address
  // anew would fail.
  virtual void GiveBack() = 0;
  // In a copy started by an upgrade: waits until the previous process has
  // closed its stores, or has ended. At once otherwise. Call before opening
  // a store.
  virtual void AwaitStores() = 0;
  // The agent is built: write the pid file and, after an upgrade, tell the
  // previous process.
  virtual xerrors::Error Ready() = 0;
  // Makes the sockets for a new copy and starts it; a task of the handle
  // calls `release` once, when this process must give its stores up (the
  // copy asks for them), waits for the copy's readiness and hands over (or
  // not), then calls `on_outcome`. An error: nothing was started, this
  // process serves on.
  virtual xerrors::Error Begin(std::function<void()> release, OutcomeFn on_outcome) = 0;
  // For the shutdown of a build that may be giving its listener up: when an
  // upgrade was begun, new connections go to the sockets meant for the copy
  // from now on (the copy takes them, or this process's next build) and the
  // handle's own view of this build's sockets is closed: true, and the
  // server must take what its socket queued and close it. False when no
  // upgrade was begun: nothing changed.
  virtual bool Divert() = 0;
  // This process's stores are closed: the copy may open them. Does nothing
  // when no upgrade is under way.
  virtual void StoresReleased() = 0;
  // Begin succeeded and the outcome is not known yet.
  virtual bool Pending() const = 0;
  // Waits until an upgrade begun has its outcome (kNone at once when none
  // is under way).
  virtual Outcome AwaitOutcome() = 0;
  // The same, or nullopt as soon as `stop` is ready.
  virtual std::optional<Outcome> AwaitOutcomeOr(const xsync::Waitable& stop) = 0;
};

// The process's single handle; `pidfile` empty: no pid file. A second call
// in one process fails.
xerrors::Result<std::shared_ptr<Upgrader>> NewUpgrader(const std::string& pidfile);

// The SIGHUP handler: logs "开始进入升级handle" and begins the upgrade, with
// `shutdown` as its release; when the copy cannot be started it logs
// "升级可能失败" (warning, field "error") and the agent goes on serving. The
// outcome is logged when it is known: "升级完成" (info) or "升级可能失败"
// (warning, field "error"). Never fails, never waits.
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
