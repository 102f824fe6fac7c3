#pragma once
// update: update packages and the graceful self-upgrade.
//
// The graceful-upgrade handle (`Upgrader`) is the process's one source of its
// HTTP listening socket: after an upgrade it hands over the socket the old
// process passed on; otherwise it opens a new one. `Ready` writes the pid
// file (when one is configured) once the agent is built and, in a process
// started by an upgrade, tells the old process.
//
// The upgrade, on SIGHUP: the handler (`HandleSIGHUP`) makes the sockets for
// the new copy (joined to the listening sockets' port-sharing group, so
// connections queue on them from then on) and shuts the services down; the
// stores (LevelDB, config.db) are closed with them. The start-up then calls
// `FinishUpgrade`: a new copy of the program, with the same arguments,
// environment and working folder, starts on those sockets and reports ready
// over a pipe; this process then ends. If the copy fails or is not ready
// within 60 s, it is killed, and this process builds its components again
// (reopening the stores) and serves on the sockets meant for the copy.
//
// Thread safety: Listen and Ready run on the start-up task, Prepare on the
// signal-watching task, Upgrade on the start-up task after the services
// have stopped; every member may be called from any thread.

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
  virtual ~Upgrader() = default;
  // A listening socket for `addr` ("host:port", host optional) on `network`
  // ("tcp"); the caller owns the descriptor.
  virtual xerrors::Result<int> Listen(const std::string& network, const std::string& addr) = 0;
  // The agent is built: write the pid file and, after an upgrade, tell the
  // previous process.
  virtual xerrors::Error Ready() = 0;
  // Makes the listening sockets for a new copy and marks the upgrade
  // pending; the services may stop after it.
  virtual xerrors::Error Prepare() = 0;
  // Prepare succeeded and Upgrade has not run since.
  virtual bool Pending() const = 0;
  // Starts a new copy of the program on the prepared sockets and waits until
  // it reports ready (at most 60 s; a copy not ready by then is killed). On
  // failure Listen hands out the prepared sockets.
  virtual xerrors::Error Upgrade() = 0;
};

// The process's single handle; `pidfile` empty: no pid file. A second call
// in one process fails.
xerrors::Result<std::shared_ptr<Upgrader>> NewUpgrader(const std::string& pidfile);

// The SIGHUP handler: logs "开始进入升级handle", prepares the upgrade and
// calls `shutdown`; when the sockets cannot be made it logs "升级可能失败"
// (warning, field "error") and the agent goes on serving. Never fails.
app::HandleSingleFn HandleSIGHUP(std::shared_ptr<Upgrader> upgrader, logkit::Logger logger);
// Runs the prepared upgrade once the services have stopped: true and "升级完成"
// (info) when the copy is ready; false and "升级可能失败" (warning, field
// "error") otherwise.
bool FinishUpgrade(Upgrader& upgrader, const logkit::Logger& logger);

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
