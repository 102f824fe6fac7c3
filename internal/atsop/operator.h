#pragma once
// The proxy operator itself (atsop.h has the contract the agent uses). This
// header is for the operator's tests and the wiring: OperatorImpl exposes the
// operations of the keep-running loop and the reload, and Seams holds every
// outside dependency a test swaps (processes, clock, plug-in address, the
// generator's answers, the host paths the operator touches).
//
// Thread safety: every public member may be called from any task.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infrastructure/cron/cron.h"
#include "internal/atsop/atsop.h"
#include "internal/atsop/localctl.h"
#include "internal/atsop/monitor/monitor.h"
#include "internal/atsop/stat_store.h"
#include "pkg/velmarch/supervisor.h"
#include "pkg/xexec/xexec.h"
#include "pkg/xsignal/ch.h"
#include "pkg/xsync/chan.h"
#include "pkg/xsync/clock.h"

namespace atsop {

struct Seams {
  xexec::Runner* runner = &xexec::Default();
  xsync::Clock* clock = &xsync::SystemClock();
  std::string local_base = kLocalBase;
  // Required: Build refuses to work without the generator's answers.
  std::shared_ptr<GeneratorQueries> queries;
  // Where the proxy leaves core files ("core.*" entries are removed).
  std::string core_dir = "/opt/ats";
  // The BBR scripts' files and tools.
  std::string sysctl_conf = "/etc/sysctl.conf";
  std::string sysctl_program = "sysctl";
  std::string bbr_module = "/opt/ats/lib/tcp_kevra.ko";
  std::string script_dir = "/tmp";
  // The running kernel's release (uname -r).
  std::function<std::string()> kernel_release;
  // Environment switches (xenv::Bool).
  std::function<bool(const std::string&)> env_switch;
  // The core-file clean-up's minute ticks (cron::Notify("@every 1m")).
  std::function<std::shared_ptr<cron::Ticks>()> core_ticks;
  // The server text of the last statistics reply (version fallback).
  std::function<std::string()> server_text;
  // First pause before a refused plug-in reload is sent again; doubles up to
  // kMaxResendBackoff.
  xsync::Duration resend_backoff = std::chrono::seconds(5);
};

inline constexpr xsync::Duration kMaxResendBackoff = std::chrono::minutes(5);

class OperatorImpl final : public Operator, public conf::Watcher, public std::enable_shared_from_this<OperatorImpl> {
 public:
  // Use Build.
  OperatorImpl(std::shared_ptr<sqlite::Database> db, logkit::Logger logger, sub::CenterSub& bus,
               std::shared_ptr<conf::Wrapper> wrapper, entity::AtsConfiguration opts, Seams seams);
  ~OperatorImpl() override;

  // Construction in the order the operator's services rely on; registers as
  // a watcher on `wrapper`. A "stats" table that cannot be created is the
  // error.
  static xerrors::Result<std::shared_ptr<OperatorImpl>> Build(std::shared_ptr<sqlite::Database> db,
                                                              logkit::Logger logger, sub::CenterSub& bus,
                                                              std::shared_ptr<conf::Wrapper> wrapper,
                                                              entity::AtsConfiguration opts, Seams seams);

  xerrors::Error Serve(const xsync::Context& ctx) override;

  xerrors::Error StartATS() { return StartTs(true); }
  xerrors::Error StopATS() { return StopTs(true); }
  xerrors::Error StartTs(bool force) override;
  xerrors::Error StartTs2(bool force);
  xerrors::Error StopTs(bool force) override;
  xerrors::Error ClearCatchForSite(const std::string& id, SiteOp op, const std::vector<std::string>& urls) override;
  xerrors::Error ClearCatchForNode(NodeOp op) override;

  bool AtsIsRunning() const override { return ats_is_running_.load() == 1; }
  bool AtsRunnable() const { return ats_runnable_.load() == 1; }
  int32_t ExpectedState() const { return ats_runnable_.load(); }
  std::string StoredFingerprint() const;
  xerrors::Result<std::string> GetAtsVersion() override;
  void AddDependAtsRunningService(std::shared_ptr<velmarch::Service> service) { children_->Add(std::move(service)); }

  xerrors::Error Verify(const conf::Conf* old, const conf::Conf& proposed) override;
  void Commit(const conf::Conf* old, const conf::Conf& accepted) override;

  // One coalesced reload: at most one pass runs; requests during it share
  // one follow-up pass.
  xerrors::Error ReloadCfg();
  // The running probe (asks the plug-in).
  bool IsRunningProbe();
  // The BBR switch ("notify-bbr").
  void EnableBBR(bool on);
  // Paths written since the plug-in was last told.
  std::vector<std::string> PendingFiles() const;

  // "a/b/x.json" -> "x"; drops non-JSON paths, "localhost" and "127.0.0.1".
  static std::vector<std::string> StripSite(const std::vector<std::string>& paths);

  struct CommandLine {
    std::string program;
    std::vector<std::string> args;
  };
  CommandLine StartCommand() const;   // restart form
  CommandLine StartCommand2() const;  // start form
  CommandLine StopCommand() const;

 private:
  void Init(xsync::Duration period);
  void Load();
  void Flush();
  void NotifyExpectState();
  xerrors::Error RunStartOrStop(bool start, bool force, std::atomic<int32_t>& flag, const CommandLine& cmd,
                                const char* log_text);
  void RunBeforeCommands();
  void OnRunning();
  void BecomeStopped();
  void SendIPData(const std::string& path);
  xerrors::Error KeepRunning(const xsync::Context& ctx);
  xerrors::Error RemoveCoreFile(const xsync::Context& ctx);
  void RemoveCoreFilesOnce();

  void OnConfigFlush(const std::vector<std::string>& files);
  void MergeModifiedFiles(const std::vector<std::string>& files);
  std::vector<std::string> ConsumeModifiedFiles();
  xerrors::Error InnerReloadCfg();
  xerrors::Error ReloadOriginCfg();
  xerrors::Error ReloadExtraConfig2(const std::vector<std::string>& files);
  void ArmResend();
  void Spawn(std::function<void()> fn);
  void ExecShell(const std::string& script, const std::vector<std::string>& args);
  bool Switch(const std::string& name) const;

  logkit::Logger logger_;
  std::shared_ptr<velmarch::Supervisor> main_;
  std::shared_ptr<velmarch::Supervisor> children_;
  xsync::Chan<xerrors::Error> child_exit_ch_{1};
  StatStore store_;
  const entity::AtsConfiguration conf_;
  std::shared_ptr<conf::Wrapper> wrapper_;
  Seams seams_;
  LocalClient client_;

  std::mutex children_ctx_mu_;
  xsync::CancelFunc children_cancel_;

  std::atomic<int32_t> ats_is_running_{0};
  std::shared_ptr<monitor::AtsMonitor> monitor_;
  mutable std::mutex md_mu_;
  std::string un_reloadable_config_md_str_ = kUnknownFingerprint;
  xsignal::Ch ats_stat_signal_;
  std::atomic<int32_t> ats_runnable_{1};
  std::atomic<int32_t> ats_running_state_change_{0};
  std::atomic<int32_t> ats_running_state_change2_{0};
  sub::Topic<int> state_publisher_;

  // Reload coalescing.
  struct Pass {
    bool go = false;
    bool done = false;
    xerrors::Error err;
  };
  std::mutex reload_mu_;
  std::condition_variable reload_cv_;
  bool reload_running_ = false;
  std::shared_ptr<Pass> next_pass_;

  mutable std::mutex files_mu_;  // guards modified_files_ and the resend timer
  std::vector<std::string> modified_files_;
  xsync::Timer resend_timer_;
  xsync::Duration resend_backoff_;

  // Tasks started by the operator (reloads, waits for pre-start commands):
  // the destructor waits for them.
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

}  // namespace atsop
