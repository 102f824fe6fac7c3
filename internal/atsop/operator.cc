/*
 * Keeps the proxy in the state asked for. The wanted state (1 running, 2 stopped) lives in memory
 * and in the database, the monitor reports the real one, and the keep-running loop issues starts
 * or stops until they agree. The monitor's callbacks also start and end the dependent services and
 * send the IP data again. Version reading, core-file removal and BBR set-up stand beside this.
 * Build creates the object before it wires anything, because the services and monitor callbacks
 * hold weak pointers to it.
 */
#include "internal/atsop/operator.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/global/errors.h"
#include "pkg/xenv/xenv.h"
#include "pkg/xfs/xfs.h"
#include "pkg/xstrings/xstrings.h"

namespace atsop {

namespace {

constexpr xsync::Duration kAfterStart = std::chrono::seconds(2);
constexpr xsync::Duration kAfterStop = std::chrono::seconds(1);
constexpr xsync::Duration kProbePause = std::chrono::milliseconds(500);
// When every request times out, a probe takes three times 5 s plus two pauses of 500 ms, 16 s in
// all.
constexpr int kProbeTries = 3;

// For log lines only: arguments are not quoted, so one containing a space can no longer be told
// from two.
std::string Join(const OperatorImpl::CommandLine& c) {
  std::string out = c.program;
  for (const auto& a : c.args) out += " " + a;
  return out;
}

// A configured command line: with several words the first is the program; a
// single word is the whole configured text, untrimmed.
OperatorImpl::CommandLine SplitConfigured(const std::string& text) {
  auto fields = xstrings::SplitSpaceN(text, -1);
  if (fields.size() >= 2) return {fields[0], std::vector<std::string>(fields.begin() + 1, fields.end())};
  return {text, {}};
}

// `pos` moves past the inserted text, so a replacement that contains `from` is not replaced again.
// `from` must not be empty, as an empty search text matches at every position and the loop would
// not end.
std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

// A failed run: "code" (exit status or -1) and "msg" (the output).
xerrors::Error RunFailed(const xerrors::Result<xexec::Outcome>& out, const char* describe) {
  // A run without an outcome carries its cause instead of the two metadata fields.
  if (!out.ok()) return global::ErrorWithDescribe(global::OperationFailed().WithCause(out.error()), describe);
  auto err = global::AppendMetadata(global::OperationFailed(), "code", std::to_string(out->status.code));
  err = global::AppendMetadata(err, "msg", out->output);
  return global::ErrorWithDescribe(err, describe);
}

// The value of a top-level member as text ("ok", "true", "1", ...).
std::string MemberText(const nlohmann::json& v) {
  // dump() would keep the quotes of a string, and the comparison with "ok" in SendIPData would
  // fail.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// The vermagic text of a kernel module file ("6.1.0-18-amd64 SMP ...").
std::string ModuleVermagic(const std::string& path) {
  // An unreadable file or a missing key gives "", which EnableBBR treats as a mismatch. The text
  // ends at the next NUL byte, or at the end of the file when there is none.
  auto data = xfs::ReadFile(path);
  if (!data.ok()) return "";
  static constexpr std::string_view kKey = "vermagic=";
  size_t at = data->find(kKey);
  if (at == std::string::npos) return "";
  at += kKey.size();
  size_t end = data->find('\0', at);
  return data->substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string UnameRelease() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return u.release;
}

// $1 sysctl file, $2 module path ("" when none may be loaded), $3 sysctl tool.
constexpr const char kEnableBBRScript[] = R"SH(conf="$1"; module="$2"; sysctl_bin="$3"
name=bbr
if [ -n "$module" ] && [ -f "$module" ]; then
  name=kevra
  if ! lsmod | awk '{print $1}' | grep -qx tcp_kevra; then
    insmod "$module" || exit 1
  fi
fi
set_option() {
  key="$1"; value="$2"; pattern="^[[:space:]]*$(printf '%s' "$key" | sed 's/\./\\./g')[[:space:]]*="
  if grep -qE "$pattern" "$conf" 2>/dev/null; then
    sed -i -E "s|${pattern}.*|${key}=${value}|" "$conf"
  else
    printf '%s=%s\n' "$key" "$value" >> "$conf"
  fi
  live=$("$sysctl_bin" "$key" 2>/dev/null | awk -F= '{print $2}' | tr -d ' ')
  if [ -n "$live" ] && [ "$live" != "$value" ]; then
    "$sysctl_bin" -p "$conf"
  fi
}
set_option net.core.default_qdisc fq
set_option net.ipv4.tcp_congestion_control "$name"
)SH";

// $1 sysctl file, $3 sysctl tool.
constexpr const char kDisableBBRScript[] = R"SH(conf="$1"; sysctl_bin="$3"
sed -i '/net.ipv4.tcp_congestion_control/d' "$conf"
"$sysctl_bin" -p "$conf"
)SH";

}  // namespace

std::string SiteOpName(SiteOp op) { return model::String(op); }

std::string NodeOpName(NodeOp op) { return model::String(op); }

// `store_` takes the clock from the parameter, while `client_` and `resend_backoff_` read the
// member the parameter was moved into. Members are initialised in the order the class declares
// them, not in the order written here, so that declaration order has to keep `store_` before
// `seams_` and the other two after it.
OperatorImpl::OperatorImpl(std::shared_ptr<sqlite::Database> db, logkit::Logger logger, sub::CenterSub& bus,
                           std::shared_ptr<conf::Wrapper> wrapper, entity::AtsConfiguration opts, Seams seams)
    : logger_(logger.With(logkit::String("SERVER", "ATS_MAIN"))),
      main_(velmarch::Supervisor::New("ATS_MAIN", velmarch::Spec{.failureBackoff = std::chrono::microseconds(500)})),
      children_(
          velmarch::Supervisor::New("ATS_CHILDREN", velmarch::Spec{.failureBackoff = std::chrono::microseconds(500)})),
      store_(std::move(db), *seams.clock),
      conf_(std::move(opts)),
      wrapper_(std::move(wrapper)),
      seams_(std::move(seams)),
      client_(seams_.local_base),
      state_publisher_(bus.TouchTopic<int>("ats-running-expect-state")),
      resend_backoff_(seams_.resend_backoff) {
  // Hooks left empty get their real implementation here, so later calls need no check.
  // `server_text` gets none and is tested where it is used.
  if (!seams_.env_switch) seams_.env_switch = [](const std::string& name) { return xenv::Bool(name); };
  if (!seams_.kernel_release) seams_.kernel_release = UnameRelease;
  if (!seams_.core_ticks) seams_.core_ticks = [] { return cron::Notify("@every 1m"); };
}

OperatorImpl::~OperatorImpl() {
  // A running callback may have restarted the dependent services after the
  // service's own stop ended them.
  BecomeStopped();
  {
    std::lock_guard l(files_mu_);
    resend_timer_.Stop();
  }
  std::unique_lock l(tasks_mu_);
  // Spawned threads are detached and may use members through `this`, so the members must outlive
  // them. A start-before program that is still running holds up this wait until it exits.
  tasks_cv_.wait(l, [&] { return tasks_ == 0; });
}

xerrors::Result<std::shared_ptr<OperatorImpl>> OperatorImpl::Build(std::shared_ptr<sqlite::Database> db,
                                                                   logkit::Logger logger, sub::CenterSub& bus,
                                                                   std::shared_ptr<conf::Wrapper> wrapper,
                                                                   entity::AtsConfiguration opts, Seams seams) {
  if (!seams.queries) return xerrors::Error::Plain("the proxy operator needs the generator's queries");
  if (opts.checkIsRunningInternal < 0) {
    return xerrors::Error::Plain("tsMgrOption.checkIsRunningInternal must not be negative");
  }
  // A period of 0 stands for the default of 5 seconds.
  const int64_t period = opts.checkIsRunningInternal == 0 ? 5 : opts.checkIsRunningInternal;
  auto op = std::make_shared<OperatorImpl>(std::move(db), std::move(logger), bus, wrapper, std::move(opts),
                                           std::move(seams));
  // The bus keeps these handlers, so they take weak pointers: a subscription does not keep the
  // operator alive, and a message after its end is ignored.
  std::weak_ptr<OperatorImpl> weak = op;
  bus.SubscriptTopic("config-flush", [weak](const std::vector<std::string>& files) {
    if (auto self = weak.lock()) self->OnConfigFlush(files);
  });
  bus.SubscriptTopic("notify-bbr", [weak](bool on) {
    if (auto self = weak.lock()) self->EnableBBR(on);
  });
  op->Init(std::chrono::seconds(period));
  // Comes before Load, which reads the table; a failure here ends Build.
  if (auto err = op->store_.Migrate(); err) return err;
  op->Load();
  op->main_->Add(velmarch::AsService([weak](const xsync::Context& ctx) {
    auto self = weak.lock();
    return self ? self->RemoveCoreFile(ctx) : xerrors::Error();
  }, "REMOVE_CORE_FILE"));
  // Committing the current configuration by hand sends its IP data once even if the configuration
  // never changes.
  op->Commit(nullptr, wrapper->Load());
  wrapper->Subscript(op.get());
  op->logger_.Info("ATSOP New Finished");
  return op;
}

// Registers the monitor's callbacks and adds the services to main_. The monitor calls each list in
// registration order, and the steps below depend on that order.
void OperatorImpl::Init(xsync::Duration period) {
  std::weak_ptr<OperatorImpl> weak = weak_from_this();
  auto with = [weak](void (OperatorImpl::*fn)()) {
    return [weak, fn] {
      if (auto self = weak.lock()) ((*self).*fn)();
    };
  };
  monitor_ = monitor::New(conf_.ctlShellPath, period, logger_, [weak] {
    auto self = weak.lock();
    return self ? self->IsRunningProbe() : false;
  }, *seams_.runner);
  monitor_->OnRunning(with(&OperatorImpl::OnRunning));
  // The flag is set before the signal in the next callback: KeepRunning wakes on the signal and
  // reads the flag, and would otherwise act on the old state. The stopped callbacks keep the same
  // order.
  monitor_->OnRunning([weak] {
    if (auto self = weak.lock()) self->ats_is_running_.exchange(1);
  });
  monitor_->OnRunning([weak] {
    if (auto self = weak.lock()) self->ats_stat_signal_.Signal();
  });
  monitor_->OnRunning([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->NotifyExpectState();
    // The plug-in's IP database is empty after every start of the proxy.
    const std::string path = self->wrapper_->Load().confOption.IPResourcePath;
    if (!path.empty()) self->SendIPData(path);
  });
  monitor_->BecomeStopped(with(&OperatorImpl::BecomeStopped));
  monitor_->BecomeStopped([weak] {
    if (auto self = weak.lock()) self->ats_is_running_.exchange(0);
  });
  monitor_->BecomeStopped([weak] {
    if (auto self = weak.lock()) self->ats_stat_signal_.Signal();
  });

  main_->Add(velmarch::AsService([weak](const xsync::Context& ctx) -> xerrors::Error {
    auto self = weak.lock();
    if (!self) return {};
    // OnRunning first waits for the result of the previous children. This empty result stands in
    // for the run that never was; without it the first OnRunning would block for good.
    self->child_exit_ch_.TrySend(xerrors::Error());
    // The service idles until it is stopped, and dropping the strong pointer keeps that wait from
    // holding the operator alive.
    self.reset();
    xsync::Select(ctx.clock(), {&ctx.Done()});
    return {};
  }, "ON_START"));
  main_->Add(monitor_);
  main_->Add(velmarch::AsService([weak](const xsync::Context& ctx) {
    auto self = weak.lock();
    return self ? self->KeepRunning(ctx) : xerrors::Error();
  }, "KEEP_RUNNING"));
  main_->Add(velmarch::AsService([weak](const xsync::Context& ctx) -> xerrors::Error {
    xsync::Select(ctx.clock(), {&ctx.Done()});
    // The children run on a context of their own that the end of main_ does not reach, so they are
    // cancelled here.
    if (auto self = weak.lock()) self->BecomeStopped();
    return {};
  }, "ON_STOP"));
}

xerrors::Error OperatorImpl::Serve(const xsync::Context& ctx) { return main_->Serve(ctx); }

// Expected state.

void OperatorImpl::Load() {
  auto row = store_.Read();
  if (row.ok()) {
    ats_runnable_.exchange(row->IsRunning);
    std::lock_guard l(md_mu_);
    un_reloadable_config_md_str_ = row->UnReloadableConfigMdStr;
  } else {
    // A missing row is normal on a first start and is not logged. Any other read error is, but
    // both cases go on with "running" as the wanted state and an unknown fingerprint, and write
    // them at once.
    if (!sqlite::IsRecordNotFound(row.error())) logger_.Error("读取stats 表失败", logkit::Error(row.error()));
    ats_runnable_.exchange(1);
    {
      // The lock must end with this block, because Flush takes md_mu_ again through
      // StoredFingerprint.
      std::lock_guard l(md_mu_);
      un_reloadable_config_md_str_ = kUnknownFingerprint;
    }
    Flush();
  }
  NotifyExpectState();
}

void OperatorImpl::Flush() {
  // A failed write is only logged; the state in memory stays in force and is still published.
  if (auto err = store_.Write(Stat{ats_runnable_.load(), StoredFingerprint()}); err) {
    logger_.Error("更新stats 表失败", logkit::Error(err));
  }
  NotifyExpectState();
}

void OperatorImpl::NotifyExpectState() {
  const int32_t state = ats_runnable_.load();
  // Any other number, such as one read from the table, is not published; KeepRunning takes no
  // action on it either.
  if (state == 1 || state == 2) state_publisher_.Publish(state);
}

std::string OperatorImpl::StoredFingerprint() const {
  std::lock_guard l(md_mu_);
  return un_reloadable_config_md_str_;
}

bool OperatorImpl::Switch(const std::string& name) const { return seams_.env_switch(name); }

// Start and stop.

OperatorImpl::CommandLine OperatorImpl::StartCommand() const {
  if (conf_.launchShellCommand.empty()) return {conf_.launchShellPath, {"restart"}};
  return SplitConfigured(conf_.launchShellCommand);
}

OperatorImpl::CommandLine OperatorImpl::StartCommand2() const {
  if (conf_.launchShellCommand.empty()) return {conf_.launchShellPath, {"start"}};
  // The start command is derived from the configured restart command: "/opt/ctl restart" becomes
  // "/opt/ctl start".
  return SplitConfigured(ReplaceAll(conf_.launchShellCommand, "restart", "start"));
}

OperatorImpl::CommandLine OperatorImpl::StopCommand() const {
  if (conf_.stopShellCommand.empty()) return {conf_.launchShellPath, {"stop"}};
  return SplitConfigured(conf_.stopShellCommand);
}

xerrors::Error OperatorImpl::StartTs(bool force) {
  return RunStartOrStop(true, force, ats_running_state_change_, StartCommand(), "restart ats server");
}

// Used by the keep-running loop. It has its own in-progress flag, so only another StartTs2 makes
// it fail as a conflict, whereas StartTs and StopTs share a flag and reject each other.
xerrors::Error OperatorImpl::StartTs2(bool force) {
  return RunStartOrStop(true, force, ats_running_state_change2_, StartCommand2(), "start ats server");
}

xerrors::Error OperatorImpl::StopTs(bool force) {
  return RunStartOrStop(false, force, ats_running_state_change_, StopCommand(), "stop ats server");
}

// Claims the flag, checks or sets the wanted state, runs the command, and then lets a probe
// decide. An exit status of 0 alone is not success: the proxy must really be in the new state
// after the pause.
xerrors::Error OperatorImpl::RunStartOrStop(bool start, bool force, std::atomic<int32_t>& flag,
                                            const CommandLine& cmd, const char* log_text) {
  int32_t expected = 0;
  if (!flag.compare_exchange_strong(expected, 1)) {
    return global::ErrorWithDescribe(global::OperationReject(), "ats正在启动，冲突");
  }
  // Declared only after the flag is won, so a rejected caller cannot clear the flag of the one at
  // work, and each later return gives it back.
  struct Release {
    std::atomic<int32_t>& f;
    ~Release() { f.store(0); }
  } release{flag};

  const int32_t want = start ? 1 : 2;
  const char* failed = start ? "启动ats失败" : "停止ats失败";
  if (!force) {
    // An unforced call only carries out what is already wanted. If the wanted state changes after
    // KeepRunning has read it, the call is rejected here and the loop reads it again.
    if (ats_runnable_.load() != want) {
      return global::ErrorWithDescribe(global::OperationReject(), start ? "现在不能够被启动" : "现在不能够被停止");
    }
  } else {
    // The new wanted state is stored before the command runs, so it stands even when the command
    // fails, and the keep-running loop works towards it.
    ats_runnable_.exchange(want);
    Flush();
  }
  if (start) RunBeforeCommands();

  logger_.Info(log_text, logkit::String("command", Join(cmd)));
  auto out = seams_.runner->Run(xexec::Command{.path = cmd.program, .args = cmd.args});
  if (!out.ok() || !out->status.Success()) return RunFailed(out, failed);

  seams_.clock->SleepFor(start ? kAfterStart : kAfterStop);
  // Makes the monitor check now instead of at its next tick, so the callbacks follow promptly. The
  // probe below is separate and only decides this call's result.
  monitor_->ManualSignal();
  const bool running = IsRunningProbe();
  if (running != start) return global::ErrorWithDescribe(global::OperationFailed(), failed);
  return {};
}

void OperatorImpl::RunBeforeCommands() {
  for (const auto& entry : conf_.AtsStartBeforeCommands) {
    // A blank entry gives one empty piece, which cannot be started.
    auto fields = xstrings::SplitSpaceN(entry, -1);
    // Only an entry that is a bare program name is started; one with several words is passed over.
    if (fields.size() != 1) continue;
    const std::string& program = fields[0];
    // Started without waiting for its end, so it may still be running when the proxy starts. A
    // failure is logged and does not stop the start.
    auto proc = seams_.runner->Start(xexec::Command{.path = program});
    if (!proc.ok()) {
      logger_.Warn("运行ats启动前置命令失败", logkit::String("command", entry), logkit::Error(proc.error()));
      continue;
    }
    std::shared_ptr<xexec::Process> p = std::move(*proc);
    Spawn([p] { p->Wait(); });
  }
}

void OperatorImpl::Spawn(std::function<void()> fn) {
  {
    // Counted before the thread exists; otherwise the destructor could see 0 while a task is about
    // to begin.
    std::lock_guard l(tasks_mu_);
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard l(tasks_mu_);
    // Notifying under the lock keeps the destructor from leaving its wait and destroying the
    // condition variable during this call.
    if (--tasks_ == 0) tasks_cv_.notify_all();
  }).detach();
}

// Version.

xerrors::Result<std::string> OperatorImpl::GetAtsVersion() {
  auto out = seams_.runner->Run(xexec::Command{.path = conf_.ctlShellPath, .args = {"-V"}});
  if (!out.ok()) return out.error();
  if (auto err = xexec::ExitError(out->status); err) return err;
  // The output is cut at each " - " and the third piece is the version: "a - b - 9.1 - c" gives
  // "9.1". With fewer pieces the answer comes from the `server_text` hook, or is empty without
  // one.
  std::vector<std::string> pieces;
  const std::string& s = out->output;
  for (size_t pos = 0;;) {
    size_t next = s.find(" - ", pos);
    pieces.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 3;
  }
  if (pieces.size() >= 3) return pieces[2];
  return seams_.server_text ? seams_.server_text() : std::string();
}

// Running probe.

bool OperatorImpl::IsRunningProbe() {
  if (Switch("corvane_qx_enable_fake_ats_running_state")) return true;
  for (int attempt = 1;; ++attempt) {
    auto reply = client_.Get("/_get_proxy_stats", {}, kProbeTimeout);
    // Any HTTP reply settles the question, so a 503 means "not running" at once. Only requests
    // that got no reply are tried again.
    if (reply.ok()) return reply->Ok();
    // A refused request is expected while the proxy is meant to be stopped, so the warning is kept
    // for when it should run.
    if (!Switch("corvane_qx_ignore_ats_r_check") && ats_runnable_.load() == 1) {
      logger_.Warn("调用ats检查是否运行接口失败", logkit::String("err", reply.error().Text()));
    }
    if (attempt == kProbeTries) return false;
    seams_.clock->SleepFor(kProbePause);
  }
}

// Dependent services.

void OperatorImpl::OnRunning() {
  // Replaces the dependent services: cancel the old run, wait for its result, start a new one.
  // Waiting for the result means that children_ is never served twice at the same time.
  std::lock_guard l(children_ctx_mu_);
  if (children_cancel_) children_cancel_();
  logger_.Info("等待上一个children 结束");
  // This wait has no time-out; it ends when the cancelled run, or ON_START, has put a result into
  // the channel.
  auto last = child_exit_ch_.Recv(xsync::Context::Background());
  if (last && *last) logger_.Warn("上次children 退出错误", logkit::Error(*last));
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(*seams_.clock));
  children_cancel_ = cancel;
  logger_.Info("启动ts children");
  Spawn([this, ctx = ctx] { child_exit_ch_.TrySend(children_->Serve(ctx)); });
}

void OperatorImpl::BecomeStopped() {
  // Cancels without waiting; the next OnRunning, or the destructor, waits for the run to end.
  // Clearing the function makes a second call do nothing.
  std::lock_guard l(children_ctx_mu_);
  if (children_cancel_) {
    logger_.Info("停止ts children");
    children_cancel_();
    children_cancel_ = nullptr;
  }
}

// Keep-running loop.

xerrors::Error OperatorImpl::KeepRunning(const xsync::Context& ctx) {
  for (;;) {
    int which = xsync::Select(ctx.clock(), {&ctx.Done(), &ats_stat_signal_.RawChan()});
    if (which == 0) return {};
    // The loop does not poll: it sleeps until the monitor reports a change, and then works until
    // the wanted and real states agree or an attempt succeeds.
    if (!ats_stat_signal_.IsReady()) continue;
    if (Switch("corvane-qx-disable-keep-running")) continue;
    // Both states are read after this pause, so a change made within that second is taken into
    // account.
    if (!ctx.Sleep(std::chrono::seconds(1))) return {};
    int64_t failed = 0;
    for (;;) {
      // Read again on every round, so a new order given between two failed attempts replaces the
      // old one.
      const int32_t want = ats_runnable_.load();
      const bool running = ats_is_running_.load() == 1;
      logger_.Info("开始状态维护",
                   logkit::String("期望状态", want == 1 ? "running" : want == 2 ? "stopped" : "unknown"),
                   logkit::String("现在状态", running ? "running" : "stopped"));
      if (want == 1) {
        if (running) break;
        auto err = StartTs2(false);
        // Success ends the round without another look at ats_is_running_, which may lag: StartTs2
        // has already probed the proxy itself.
        if (!err) break;
        ++failed;
        logger_.Error("ats 状态维护，尝试启动失败", logkit::Error(err), logkit::Int("failed_times", failed));
        // The wait grows with the failures but stays between 3 and 9 s: failures 1 to 3 wait 3 s,
        // the fifth 5 s, the ninth and later ones 9 s.
        if (!ctx.Sleep(std::chrono::seconds(std::clamp<int64_t>(failed, 3, 9)))) return {};
      } else if (want == 2) {
        if (!running) break;
        auto err = StopTs(false);
        if (!err) break;
        ++failed;
        logger_.Error("ats 状态维护，尝试停止失败", logkit::Error(err), logkit::Int("failed_times", failed));
        if (!ctx.Sleep(std::chrono::seconds(2))) return {};
      } else {
        break;
      }
    }
  }
}

// Core files.

xerrors::Error OperatorImpl::RemoveCoreFile(const xsync::Context& ctx) {
  auto ticks = seams_.core_ticks();
  struct CloseTicks {
    std::shared_ptr<cron::Ticks>& t;
    ~CloseTicks() { t->Close(); }
  } closer{ticks};
  while (ticks->Wait(ctx)) RemoveCoreFilesOnce();
  return {};
}

void OperatorImpl::RemoveCoreFilesOnce() {
  DIR* dir = opendir(seams_.core_dir.c_str());
  if (!dir) return;
  std::vector<std::string> matches;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // The prefix includes the dot: "core.123" is taken, "core" and "score.1" are not. Names are
    // collected first, so nothing is removed while the directory is being read.
    if (name.rfind("core.", 0) == 0) matches.push_back(seams_.core_dir + "/" + name);
  }
  closedir(dir);
  std::sort(matches.begin(), matches.end());
  for (const auto& path : matches) {
    // A file that has already gone is no failure, and one that cannot be removed does not stop the
    // rest.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logger_.Error("删除core文件失败", logkit::Error(xfs::PathError("remove", path, errno)));
    }
  }
}

// BBR.

void OperatorImpl::EnableBBR(bool on) {
  // The switch blocks both directions, so settings already in place stay untouched.
  if (Switch("corvane-qx-disable-bbr")) {
    logger_.Info("跳过bbr启用或停止");
    return;
  }
  if (!on) {
    // The empty second argument keeps the sysctl tool at $3, where both scripts expect it.
    ExecShell(kDisableBBRScript, {seams_.sysctl_conf, "", seams_.sysctl_program});
    return;
  }
  std::string module;
  if (::access(seams_.bbr_module.c_str(), F_OK) == 0) {
    const std::string vermagic = ModuleVermagic(seams_.bbr_module);
    const std::string release = seams_.kernel_release();
    // The first word is the kernel release: "6.1.0-18-amd64 SMP" gives "6.1.0-18-amd64". Without a
    // space the whole text is used.
    const std::string built_for = vermagic.substr(0, vermagic.find(' '));
    // The test for an empty release matters: with no vermagic and no release, two empty strings
    // would compare equal and the module would be loaded.
    if (!release.empty() && built_for == release) {
      module = seams_.bbr_module;
    } else {
      // Loading a module built for another kernel can take the host down.
      logger_.Error("bbr模块与内核版本不一致，不加载", logkit::String("module", seams_.bbr_module),
                    logkit::String("vermagic", vermagic), logkit::String("kernel", release));
    }
  }
  // With `module` empty the script loads nothing and sets the plain "bbr" algorithm.
  ExecShell(kEnableBBRScript, {seams_.sysctl_conf, module, seams_.sysctl_program});
}

void OperatorImpl::ExecShell(const std::string& script, const std::vector<std::string>& args) {
  std::string path = seams_.script_dir + "/shellXXXXXX.sh";
  // The 3 is the length of the ".sh" suffix. mkstemps replaces the six X in place, so `path` then
  // holds the real file name.
  int fd = mkstemps(path.data(), 3);
  if (fd < 0) {
    logger_.Error("创建临时脚本文件失败", logkit::Error(xfs::PathError("create", path, errno)));
    return;
  }
  // Declared once the file exists, so that it is removed on each return from here on, after bash
  // has finished with it.
  struct Remove {
    const std::string& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{path};
  const int written = xfs::WriteAll(fd, script);
  ::close(fd);
  if (written != 0) {
    logger_.Error("写入临时脚本文件失败", logkit::Error(xfs::PathError("write", path, written)));
    return;
  }
  // The script path comes first, so bash passes the remaining entries as $1, $2 and $3.
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = seams_.runner->Run(xexec::Command{.path = "/bin/bash", .args = argv});
  if (!out.ok() || !out->status.Success()) {
    logger_.Error("执行shell失败", logkit::String("msg", out.ok() ? out->output : out.error().Text()));
  }
}

// Configuration watcher.

xerrors::Error OperatorImpl::Verify(const conf::Conf*, const conf::Conf&) { return {}; }

// The previous configuration is not compared, so each commit with a path sends the data again,
// even for an unchanged path.
void OperatorImpl::Commit(const conf::Conf*, const conf::Conf& accepted) {
  const std::string& path = accepted.confOption.IPResourcePath;
  if (!path.empty()) SendIPData(path);
}

void OperatorImpl::SendIPData(const std::string& path) {
  // The client sends values as given, so the path is escaped here: "/a b" goes out as "%2Fa%20b".
  auto reply = client_.Get("/_update_ip_data", {{"file", Escape(path)}}, kIPDataTimeout);
  if (!reply.ok()) {
    logger_.Warn("请求更新ip文件接口失败", logkit::Error(reply.error()));
    return;
  }
  // Parsing without exceptions turns a malformed body into a value that is not an object, which
  // ends in the warning below. Success needs both a 2xx status and a "status" member of "ok".
  auto doc = nlohmann::json::parse(reply->body, nullptr, false);
  const bool ok = reply->Ok() && doc.is_object() && doc.contains("status") && MemberText(doc["status"]) == "ok";
  if (!ok) logger_.Warn("请求更新ip文件接口失败", logkit::String("msg", reply->body));
}

}  // namespace atsop
