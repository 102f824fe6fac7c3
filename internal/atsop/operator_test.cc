#include "internal/atsop/operator.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "internal/atsop/fake_plugin_testing.h"
#include "internal/global/errors.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace atsop {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testing::FakePlugin;

// The answers are public fields a test sets directly. Where a method has a matching error field, a
// set error wins over the value.
class FakeQueries final : public GeneratorQueries {
 public:
  xerrors::Result<std::vector<std::string>> GetDomains() override {
    if (domains_err) return domains_err;
    return std::vector<std::string>{"a.example"};
  }
  xerrors::Result<std::string> CalculateUnReloadableMd5() override {
    std::lock_guard l(mu);
    if (md5_err) return md5_err;
    return md5;
  }
  xerrors::Result<bool> GetParentSourceIsHTTPS(const std::string&) override {
    if (https_err) return https_err;
    return https;
  }
  xerrors::Result<int32_t> GetSiteCacheLevel(const std::string& id) override {
    if (id == "missing") return global::ResourceNotFound();
    return level;
  }
  xerrors::Result<std::vector<std::string>> GetParentsByDomainID(const std::string&) override { return parents; }
  xerrors::Result<std::string> GetParentBySubdomain(const std::string&, const std::string& host) override {
    auto it = parent_of.find(host);
    if (it == parent_of.end()) return global::ErrorWithDescribe(global::ResourceNotFound(), "没有查找到对应的remap记录");
    return it->second;
  }

  std::mutex mu;
  std::string md5 = "0123456789abcdef0123456789abcdef";
  xerrors::Error md5_err;
  xerrors::Error domains_err;
  bool https = false;
  xerrors::Error https_err;
  int32_t level = kCacheLevelStandard;
  std::vector<std::string> parents;
  std::map<std::string, std::string> parent_of;
};

void WriteScript(const fs::path& p, const std::string& body) {
  // The operator runs the file as a program, so it needs both the interpreter line and, below, the
  // execute permission.
  testsupport::WriteText(p, "#!/bin/bash\n" + body);
  ::chmod(p.c_str(), 0755);
}

// A script that logs its arguments to <name>.log, prints <name>.out and
// exits with the next line of <name>.codes (0 when none is left).
void WriteFakeTool(const fs::path& dir, const std::string& name) {
  // The script body holds the absolute folder and the tool's first name. A script that is renamed
  // or moved later still logs to the same file, which the PATH test relies on.
  const std::string d = dir.string();
  // "$*" joins the arguments with spaces, so each run adds one line and tests count lines to count
  // runs. Codes "1\n1\n0\n" make three runs exit with 1, 1 and 0: head reads the first line, sed
  // deletes it, and once the file is empty the -s test fails and rc stays 0.
  WriteScript(dir / (name + ".sh"), "echo \"$*\" >>" + d + "/" + name + ".log\ncat " + d + "/" + name +
                                        ".out 2>/dev/null\nrc=0\nif [ -s " + d + "/" + name + ".codes ]; then rc=$(head -n1 " +
                                        d + "/" + name + ".codes); sed -i 1d " + d + "/" + name + ".codes; fi\nexit $rc\n");
}

// The clock the operator runs on in these tests: the fixture's fake clock,
// with a record of which task waits on it and until when, a wait without a
// deadline included (the fake clock counts only timed waits).
class WaitRecordingClock final : public xsync::Clock {
 public:
  explicit WaitRecordingClock(xsync::FakeClock& clock) : clock_(clock) {}

  xsync::TimePoint Now() const override { return clock_.Now(); }
  xsync::WallTime WallNow() const override { return clock_.WallNow(); }
  // Timers pass straight through and are not recorded, so waiting_ describes blocked tasks and not
  // scheduled callbacks.
  xsync::Timer AfterFunc(xsync::Duration d, std::function<void()> fn) override {
    return clock_.AfterFunc(d, std::move(fn));
  }
  bool Wait(xsync::Waker& w, std::optional<xsync::TimePoint> deadline) override {
    const std::thread::id self = std::this_thread::get_id();
    {
      std::lock_guard l(mu_);
      // The entry is made before the inner wait starts, so AwaitWaitOf can return a moment before
      // the task really blocks.
      waiting_[self] = deadline;
      changed_.notify_all();
    }
    // The lock is not held here. Otherwise one waiting task would keep other tasks from recording
    // their waits and AwaitWaitOf from reading them.
    const bool notified = clock_.Wait(w, deadline);
    std::lock_guard l(mu_);
    waiting_.erase(self);
    changed_.notify_all();
    return notified;
  }

  // Waits (in real time, up to `timeout`) until task `task` waits on the
  // clock, and gives that wait's deadline (none for a wait without one).
  std::optional<std::optional<xsync::TimePoint>> AwaitWaitOf(std::thread::id task,
                                                             std::chrono::milliseconds timeout) const {
    std::unique_lock l(mu_);
    // The result has two layers. An empty outer optional means the task did not wait on the clock
    // within the timeout; an empty inner one means it waits without a deadline.
    if (!changed_.wait_for(l, timeout, [&] { return waiting_.count(task) > 0; })) return std::nullopt;
    return waiting_.at(task);
  }

 private:
  xsync::FakeClock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // Keyed by thread because a thread can be blocked in one wait at a time, so an entry is never
  // overwritten while its wait lasts.
  std::map<std::thread::id, std::optional<xsync::TimePoint>> waiting_;
};

class OperatorTest : public ::testing::Test {
 protected:
  // Runs `f` on a task of its own, moving the fake clock whenever it waits.
  template <typename F>
  auto Drive(F f) {
    // The call needs its own task: if it paused on the fake clock on the test's thread, nobody
    // would be left to advance the clock.
    auto fut = std::async(std::launch::async, f);
    while (fut.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      // Jumps straight to the earliest deadline, so elapsed fake time adds up to the pauses
      // themselves. The probe test depends on this when it expects exactly 1000 ms.
      if (clock_.Pending() > 0) clock_.AdvanceToNext();
    }
    return fut.get();
  }

  void SetUp() override {
    WriteFakeTool(dir_.path(), "launch");
    WriteFakeTool(dir_.path(), "ctl");
    std::ofstream(dir_ / "config.toml") << "[http]\nlistenAddr = \"127.0.0.1:1\"\n";
    auto w = conf::New((dir_ / "config.toml").string());
    ASSERT_TRUE(w.ok()) << w.error().ToString();
    wrapper_ = *w;
    auto db = sqlite::Database::Open((dir_ / "node.db").string());
    ASSERT_TRUE(db.ok());
    db_ = *db;
    opts_.launchShellPath = (dir_ / "launch.sh").string();
    opts_.ctlShellPath = (dir_ / "ctl.sh").string();
    // Subscribed before the operator exists, because construction already publishes the expected
    // state. The lock is there because the test's thread reads the list as well.
    bus_->SubscriptTopic("ats-running-expect-state", [this](int state) {
      std::lock_guard l(mu_);
      published_.push_back(state);
    });
    // By default the proxy looks alive. Tests that need a dead one replace this reply with an
    // error status.
    plugin_.Reply("/_get_proxy_stats", 200, "stats");
  }

  // A test that needs a different seam takes this set, changes a field and calls
  // OperatorImpl::Build itself in place of the fixture's Build.
  Seams MakeSeams() {
    Seams s;
    // The recording clock and not clock_ itself: the operator's waits have to pass through it for
    // AwaitWaitOf to see them.
    s.clock = &operator_clock_;
    s.local_base = plugin_.base();
    s.queries = queries_;
    s.core_dir = (dir_ / "core").string();
    s.sysctl_conf = (dir_ / "sysctl.conf").string();
    s.sysctl_program = (dir_ / "sysctl.sh").string();
    s.bbr_module = (dir_ / "tcp_kevra.ko").string();
    s.script_dir = dir_.path().string();
    s.kernel_release = [] { return std::string("6.1.0-test"); };
    s.env_switch = [this](const std::string& name) {
      std::lock_guard l(mu_);
      // Remembers which task asked. The keep-running test uses this to find the loop's task, which
      // it has no other handle to.
      askers_[name] = std::this_thread::get_id();
      return switches_.count(name) > 0;
    };
    s.core_ticks = [this] { return ticks_; };
    return s;
  }

  // Can be called again in one test after op_.reset(): the database is the same, so the new
  // operator reads back the row the old one left. A failed ASSERT leaves this helper but not the
  // calling test.
  void Build() {
    auto op = OperatorImpl::Build(db_, obs_.logger, *bus_, wrapper_, opts_, MakeSeams());
    ASSERT_TRUE(op.ok()) << op.error().ToString();
    op_ = *op;
  }

  // Tasks of the operator may be in a pause on the fake clock.
  void TearDown() override {
    // Serve's task uses op_, so it must end before op_ is released. The future is no longer valid
    // after Stop has called get(), so a test that stopped the operator itself does not stop it
    // twice, and one that returned early on a failed ASSERT is stopped here.
    if (served_.valid()) Stop();
    Drive([&] {
      op_.reset();
      return 0;
    });
  }

  // Serves the operator on the fake clock; Stop ends it.
  void Serve() {
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(operator_clock_));
    cancel_ = cancel;
    // The init-capture copies the context into the task; C++17 does not allow a structured binding
    // to be captured by its plain name.
    served_ = std::async(std::launch::async, [this, ctx = ctx] { return op_->Serve(ctx); });
  }
  // Small steps: the supervisors' stop time-outs run on the fake clock too.
  void Stop() {
    cancel_();
    while (served_.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      // Each 20 ms of real time without a result moves the fake clock by 100 ms, which leaves the
      // tasks time to react between steps.
      clock_.Advance(std::chrono::milliseconds(100));
    }
    served_.get();
  }

  // A missing file gives an empty list, so comparing with an empty list also proves that a tool
  // was never run.
  std::vector<std::string> Lines(const std::string& name) {
    std::vector<std::string> out;
    std::ifstream in(dir_ / name);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Opening the stream truncates the file, so codes left from an earlier call are dropped and not
  // queued in front.
  void Codes(const std::string& tool, const std::string& codes) { std::ofstream(dir_ / (tool + ".codes")) << codes; }
  std::vector<int> Published() {
    std::lock_guard l(mu_);
    return published_;
  }
  void SetSwitch(const std::string& name) {
    std::lock_guard l(mu_);
    switches_.insert(name);
  }
  // The task that last asked for switch `name`, if any did.
  std::optional<std::thread::id> Asker(const std::string& name) {
    std::lock_guard l(mu_);
    auto it = askers_.find(name);
    if (it == askers_.end()) return std::nullopt;
    return it->second;
  }

  // Declared first: the bus's subscriber and the seams use them until the end.
  std::mutex mu_;
  std::vector<int> published_;
  std::set<std::string> switches_;
  std::map<std::string, std::thread::id> askers_;
  testsupport::TempDir dir_{"atsop"};
  // Declared before the members that hold a reference or pointer to it, namely operator_clock_ and
  // obs_, so it is built first and destroyed last among them.
  xsync::FakeClock clock_;
  WaitRecordingClock operator_clock_{clock_};
  FakePlugin plugin_;
  // Log entries carry the fake clock's time. The keep-running test measures pauses by subtracting
  // these times.
  logkit::Observer obs_ = logkit::NewObserver(logkit::Level::kDebug, &clock_);
  std::unique_ptr<sub::CenterSub> bus_ = sub::New();
  std::shared_ptr<FakeQueries> queries_ = std::make_shared<FakeQueries>();
  std::shared_ptr<sqlite::Database> db_;
  std::shared_ptr<conf::Wrapper> wrapper_;
  entity::AtsConfiguration opts_;
  std::shared_ptr<cron::Ticks> ticks_ = std::make_shared<cron::Ticks>();
  // Comes after the bus, database, plug-in and clocks, so if it is still set when the fixture is
  // destroyed, it goes before the things it uses.
  std::shared_ptr<OperatorImpl> op_;
  xsync::CancelFunc cancel_;
  std::future<xerrors::Error> served_;
};

// Expected state.

TEST_F(OperatorTest, WithoutARowConstructionWritesRowOneAndPublishesRunning) {
  Build();
  auto row = db_->QueryRow("SELECT id, is_running, un_reloadable_config_md_str, created_at FROM stats");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Int(0), 1);
  EXPECT_EQ(row->Int(1), 1);
  EXPECT_EQ(row->Text(2), "UNKNOWN");
  EXPECT_FALSE(row->Text(3).empty());
  // Without a row the state is published twice, while the next test expects a single publication
  // when a row was found. The wait allows for a subscriber that runs after Build has returned.
  EXPECT_TRUE(testsupport::WaitFor([&] { return Published() == std::vector<int>{1, 1}; })) << Published().size();
}

TEST_F(OperatorTest, AnExistingRowIsReadBack) {
  // The layout of a database file written by an earlier agent.
  ASSERT_TRUE(db_->Exec("CREATE TABLE `stats` (`id` integer PRIMARY KEY AUTOINCREMENT,`created_at` datetime,"
                        "`updated_at` datetime,`deleted_at` datetime,`is_running` integer,"
                        "`un_reloadable_config_md_str` text)")
                  .ok());
  // The fifth column is is_running. A 2 there is the value a forced stop stores, so the operator
  // must come up expecting a stopped proxy and must keep the fingerprint 'abc'.
  ASSERT_TRUE(db_->Exec("INSERT INTO stats VALUES (1, '2024-01-02 03:04:05.123+08:00', "
                        "'2024-01-02 03:04:05.123+08:00', NULL, 2, 'abc')")
                  .ok());
  Build();
  EXPECT_EQ(op_->ExpectedState(), 2);
  EXPECT_EQ(op_->StoredFingerprint(), "abc");
  EXPECT_TRUE(testsupport::WaitFor([&] { return Published() == std::vector<int>{2}; }));
}

TEST(StatTimeTest, TimesAreWrittenInTheStoredTextForm) {
  // The text ends with the local zone's offset, so the zone is pinned to UTC to get +00:00 on any
  // host.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatStatTime(xsync::WallTime(std::chrono::seconds(1700000000))), "2023-11-14 22:13:20+00:00");
  // Trailing zeros of the fraction are dropped: 120 ms is written as .12, and a whole second, as
  // above, gets no fraction at all.
  EXPECT_EQ(FormatStatTime(xsync::WallTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(120))),
            "2023-11-14 22:13:20.12+00:00");
}

// Command forms.

TEST_F(OperatorTest, CommandForms) {
  struct Case {
    std::string launch, stop;
    std::vector<std::string> restart, start, stop_form;
  };
  const std::string p = (dir_ / "launch.sh").string();
  // With no commands set, each form is the launch script plus a verb. In the second case the text
  // splits on spaces, runs and trailing ones ignored, and the start form turns "restart" into
  // "start". In the third a single word stays whole, outer spaces included, the replacement
  // happens inside it, and the unset stop command falls back to the launch script although a
  // launch command is set.
  for (const Case& c : {
           Case{"", "", {p, "restart"}, {p, "start"}, {p, "stop"}},
           Case{"/opt/ats/bin/trafficserver restart", "/opt/ats/bin/trafficserver  stop ",
                {"/opt/ats/bin/trafficserver", "restart"},
                {"/opt/ats/bin/trafficserver", "start"},
                {"/opt/ats/bin/trafficserver", "stop"}},
           Case{" /bin/restart-all ", "", {" /bin/restart-all "}, {" /bin/start-all "}, {p, "stop"}},
       }) {
    SCOPED_TRACE(c.launch);
    opts_.launchShellCommand = c.launch;
    opts_.stopShellCommand = c.stop;
    Build();
    auto flat = [](const OperatorImpl::CommandLine& l) {
      std::vector<std::string> v{l.program};
      v.insert(v.end(), l.args.begin(), l.args.end());
      return v;
    };
    EXPECT_EQ(flat(op_->StartCommand()), c.restart);
    EXPECT_EQ(flat(op_->StartCommand2()), c.start);
    EXPECT_EQ(flat(op_->StopCommand()), c.stop_form);
    // Released before the next round builds another operator on the same database and
    // configuration.
    op_.reset();
  }
}

// Start and stop.

TEST_F(OperatorTest, StartAndStopOrders) {
  Build();
  // A forced stop stores 2 even when the proxy still answers.
  auto stop = Drive([&] { return op_->StopTs(true); });
  // The script exits with 0, but the plug-in still answers the statistics request with 200, so the
  // stop counts as failed.
  EXPECT_EQ(stop.Meta("describe"), "停止ats失败");
  EXPECT_EQ(op_->ExpectedState(), 2);
  EXPECT_EQ(db_->QueryRow("SELECT is_running FROM stats WHERE id = 1")->Int(0), 2);

  // Without force the start respects the stored state 2. The log checked below still holds just
  // the stop, so the refusal came before any command ran.
  auto refused = op_->StartTs(false);
  EXPECT_TRUE(refused.Is(global::OperationReject()));
  EXPECT_EQ(refused.Meta("describe"), "现在不能够被启动");
  EXPECT_EQ(Lines("launch.log"), std::vector<std::string>{"stop"});

  // A forced start whose command fails still stores 1.
  std::ofstream(dir_ / "launch.out") << "no proxy here";
  // The next run exits with 3. That code and the script's output both have to reach the caller, as
  // the "code" and "msg" entries of the error.
  Codes("launch", "3\n");
  auto failed = Drive([&] { return op_->StartTs(true); });
  EXPECT_TRUE(failed.Is(global::OperationFailed()));
  EXPECT_EQ(failed.Meta("describe"), "启动ats失败");
  EXPECT_EQ(failed.Meta("code"), "3");
  EXPECT_EQ(failed.Meta("msg"), "no proxy here");
  EXPECT_EQ(op_->ExpectedState(), 1);
  EXPECT_EQ(db_->QueryRow("SELECT is_running FROM stats WHERE id = 1")->Int(0), 1);

  // Started, and the probe answers: success after the 2 s pause.
  auto before = clock_.Now();
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means success. The single
  // exit code was used up by the failed start, so this run exits with 0.
  EXPECT_FALSE(Drive([&] { return op_->StartTs(true); }));
  EXPECT_GE(clock_.Now() - before, std::chrono::seconds(2));
  // A forced start uses the restart form. The failed attempt is logged too, which makes two
  // restarts after the stop.
  EXPECT_EQ(Lines("launch.log"), (std::vector<std::string>{"stop", "restart", "restart"}));
  EXPECT_TRUE(op_->StopTs(false).Meta("describe") == "现在不能够被停止");
}

TEST_F(OperatorTest, AStopDuringAStartIsRefusedButTheStartFormIsNot) {
  Build();
  // The start waits on the fake clock for its 2 s pause: the flag is held.
  auto start = std::async(std::launch::async, [&] { return op_->StartTs(true); });
  ASSERT_TRUE(clock_.AwaitPending(1));
  // Called without Drive because the conflict is reported at once. If the stop paused, this thread
  // would block with nobody moving the clock.
  auto stop = op_->StopTs(true);
  EXPECT_EQ(stop.Meta("describe"), "ats正在启动，冲突");
  auto start2 = std::async(std::launch::async, [&] { return op_->StartTs2(false); });
  // Both starts must be in their pause before the clock moves. If the second began its 2 s after
  // the step below, nothing would end it and start2.get() would hang.
  ASSERT_TRUE(clock_.AwaitPending(2));
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_FALSE(start.get());
  EXPECT_FALSE(start2.get());
  EXPECT_EQ(Lines("launch.log"), (std::vector<std::string>{"restart", "start"}));
}

TEST_F(OperatorTest, PreStartCommandsOfOneWordAreStartedAndNotWaitedFor) {
  const fs::path marker = dir_ / "before.ran";
  const fs::path pid_file = dir_ / "before.pid";
  // The process id is written before the marker, so once the marker exists the id can be read.
  // exec replaces the shell with sleep under the same id, so that id stays valid for the 30
  // seconds.
  WriteScript(dir_ / "before.sh", "echo $$ >" + pid_file.string() + "\ntouch " + marker.string() + "\nexec sleep 30\n");
  // The second entry has two words and is not run as a pre-start command, so the file "two" must
  // never appear.
  opts_.AtsStartBeforeCommands = {(dir_ / "before.sh").string(), "/bin/touch " + (dir_ / "two").string()};
  Build();
  EXPECT_FALSE(Drive([&] { return op_->StartTs(true); }));
  EXPECT_TRUE(testsupport::WaitFor([&] { return fs::exists(marker); }));
  EXPECT_FALSE(fs::exists(dir_ / "two"));
  // Still running: the start did not wait for it.
  const pid_t pid = std::stoi(ReadText(pid_file));
  // Signal 0 delivers nothing and just checks that the process exists. The SIGKILL after it ends
  // the sleep early, because the operator's destructor waits for its tasks and would otherwise
  // hold up the teardown.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

// Programs configured by their bare names are looked up in the agent's PATH,
// as a shell would: the launch command, the control tool, a pre-start command.
TEST_F(OperatorTest, ProgramsNamedWithoutAFolderAreFoundInPath) {
  fs::create_directories(dir_ / "bin");
  // The fake tools leave the folder the fixture's options point to, so they can be found in no
  // other way than through PATH.
  fs::rename(dir_ / "launch.sh", dir_ / "bin" / "trafficserver");
  fs::rename(dir_ / "ctl.sh", dir_ / "bin" / "traffic_ctl");
  const fs::path marker = dir_ / "before.ran";
  WriteScript(dir_ / "bin" / "prepare-proxy", "touch " + marker.string() + "\n");
  const char* inherited = std::getenv("PATH");
  // Copied into a string at once, because the setenv below may invalidate the pointer getenv
  // returned.
  const std::string old_path = inherited ? inherited : "";
  ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path).c_str(), 1);
  // Restored by a destructor so that a failed ASSERT, which returns from the test body, does not
  // leave the changed PATH to later tests in the same process.
  struct RestorePath {
    std::string value;
    ~RestorePath() { ::setenv("PATH", value.c_str(), 1); }
  } restore{old_path};

  opts_.launchShellCommand = "trafficserver restart";
  opts_.ctlShellPath = "traffic_ctl";
  opts_.AtsStartBeforeCommands = {"prepare-proxy"};
  Build();
  EXPECT_FALSE(Drive([&] { return op_->StartTs(true); }));
  EXPECT_EQ(Lines("launch.log"), std::vector<std::string>{"restart"});
  EXPECT_TRUE(testsupport::WaitFor([&] { return fs::exists(marker); }));
  std::ofstream(dir_ / "ctl.out") << "Traffic Server - traffic_ctl - 9.2.3 - (build # 1)";
  auto version = op_->GetAtsVersion();
  ASSERT_TRUE(version.ok()) << version.error().ToString();
  EXPECT_EQ(*version, "9.2.3");
  EXPECT_EQ(Lines("ctl.log"), std::vector<std::string>{"-V"});
}

// Running probe.

TEST_F(OperatorTest, RunningProbe) {
  Build();
  EXPECT_TRUE(op_->IsRunningProbe());
  plugin_.Reply("/_get_proxy_stats", 404, "");
  EXPECT_FALSE(op_->IsRunningProbe());
  // One request for each of the two probes: a 404 means not running, but it is still a reply and
  // ends the attempt.
  EXPECT_EQ(plugin_.Requests("/_get_proxy_stats").size(), 2u);  // no retry after a reply
  EXPECT_EQ(plugin_.Requests("/_get_proxy_stats")[0].host, "localhost");
  // The plug-in still answers 404, yet the probe reports true and the request count stays at 2, so
  // the switch is checked before anything is sent.
  SetSwitch("corvane_qx_enable_fake_ats_running_state");
  EXPECT_TRUE(op_->IsRunningProbe());
  EXPECT_EQ(plugin_.Requests("/_get_proxy_stats").size(), 2u);
}

TEST_F(OperatorTest, WithoutDomainsTheProbeStillAsksThePlugIn) {
  Seams seams = MakeSeams();
  auto queries = std::make_shared<FakeQueries>();
  queries->domains_err = global::ResourceNotFound();  // no domain list at all
  seams.queries = queries;
  auto op = OperatorImpl::Build(db_, obs_.logger, *bus_, wrapper_, opts_, seams);
  ASSERT_TRUE(op.ok());
  // A 502 is a reply as well: the probe says not running after one request. That lets it be called
  // without Drive, since there is no retry pause to move the clock through.
  plugin_.Reply("/_get_proxy_stats", 502, "");
  EXPECT_FALSE((*op)->IsRunningProbe());
  EXPECT_EQ(plugin_.Requests("/_get_proxy_stats").size(), 1u);
}

TEST_F(OperatorTest, AProbeThatCannotConnectTriesThreeTimes) {
  auto plugin = std::make_unique<FakePlugin>();
  // Starting a plug-in and destroying it gives a well-formed local address where nothing listens
  // any more, so connecting fails.
  const std::string dead = plugin->base();
  plugin.reset();
  Seams seams = MakeSeams();
  seams.local_base = dead;
  auto op = OperatorImpl::Build(db_, obs_.logger, *bus_, wrapper_, opts_, seams);
  ASSERT_TRUE(op.ok());
  auto before = clock_.Now();
  EXPECT_FALSE(Drive([&] { return (*op)->IsRunningProbe(); }));
  // The pauses between the three tries add up to exactly 1000 ms. The logged failures below count
  // the tries themselves.
  EXPECT_EQ(clock_.Now() - before, std::chrono::milliseconds(1000));
  EXPECT_EQ(obs_.logs->FilterMessage("调用ats检查是否运行接口失败").size(), 3u);
}

// Monitor, running callbacks and keep-running.

TEST_F(OperatorTest, ARunningProxyIsSeenAndTheIPDatabaseIsSentEscaped) {
  std::ofstream(dir_ / "config.toml") << "[http]\nlistenAddr = \"127.0.0.1:1\"\n[confOption]\n"
                                         "IPResourcePath = \"/opt/ip db/x&y.dat\"\n";
  auto w = conf::New((dir_ / "config.toml").string());
  ASSERT_TRUE(w.ok());
  // Replaced before Build, because the operator takes its configuration from the wrapper it is
  // given at construction.
  wrapper_ = *w;
  plugin_.Reply("/_update_ip_data", 200, R"({"status":"ok"})");
  Build();
  ASSERT_EQ(plugin_.Requests("/_update_ip_data").size(), 1u);  // the commit at construction
  Serve();
  ASSERT_TRUE(testsupport::WaitFor([&] {
    // Moves time on with each poll so that the monitor comes to its check and sees the proxy
    // running.
    clock_.Advance(std::chrono::seconds(1));
    return op_->AtsIsRunning();
  }));
  // The second request belongs to the change to running: a proxy that has just come up needs to be
  // told about the database again.
  ASSERT_TRUE(testsupport::WaitFor([&] { return plugin_.Requests("/_update_ip_data").size() == 2u; }));
  // Without escaping, the "&" in the path would end the file parameter at "/opt/ip db/x". The
  // slash becomes %2F, the space %20 and the ampersand %26.
  EXPECT_EQ(plugin_.Requests("/_update_ip_data")[1].target, "/_update_ip_data?file=%2Fopt%2Fip%20db%2Fx%26y.dat");
  ASSERT_TRUE(testsupport::WaitFor([&] { return obs_.logs->FilterMessage("启动回调事件耗时").size() == 4u; }));
  auto ids = obs_.logs->FilterMessage("启动回调事件耗时");
  EXPECT_EQ(ids[0].entry.Find("id")->Text(), "1");
  EXPECT_EQ(ids[3].entry.Find("id")->Text(), "4");
  Stop();
}

TEST_F(OperatorTest, KeepRunningRestartsADeadProxyWithTheStartFormAndPausesThreeThreeThreeFour) {
  plugin_.Reply("/_get_proxy_stats", 503, "");
  // Five runs fail, one for each failure the test waits for. They give four pauses to measure.
  Codes("launch", "1\n1\n1\n1\n1\n");
  opts_.checkIsRunningInternal = 1;
  Build();
  Serve();
  // One second at a time, and only while both the monitor and the loop wait
  // for a time still to come. A pause that is over while its task has not run
  // yet does not count: moving on then, or during the start that follows,
  // would stretch the pause being measured. Until the monitor's first check
  // finds the proxy down the loop waits for that change without a deadline,
  // so the monitor's wait alone moves the clock.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    // AwaitPending counts timed waits. Asking for two while the loop still waits without a
    // deadline would never succeed, so one is enough until the first stop is logged.
    const size_t waits = obs_.logs->FilterMessage("ats状态发生变化为停止").empty() ? 1 : 2;
    if (clock_.AwaitPending(waits, std::chrono::seconds(5))) clock_.Advance(std::chrono::seconds(1));
    return obs_.logs->FilterMessage("ats 状态维护，尝试启动失败").size() >= 5;
  }, 60000));
  // The pause after the n-th failure is n seconds, at least 3.
  auto failures = obs_.logs->FilterMessage("ats 状态维护，尝试启动失败");
  for (size_t i = 1; i < 5; ++i) {
    // The gap at index i follows failure number i and lasts max(i, 3) seconds: 3, 3, 3 and then 4.
    // The clock stands still while a start runs, so the starts add nothing to it.
    EXPECT_EQ(failures[i].entry.time - failures[i - 1].entry.time, std::chrono::seconds(i < 4 ? 3 : 4)) << i;
  }
  EXPECT_EQ(Lines("launch.log")[0], "start");
  Stop();
}

TEST_F(OperatorTest, WithKeepRunningDisabledAChangeStartsNothing) {
  // Set before Build, so the loop finds the switch on the first time it asks.
  SetSwitch("corvane-qx-disable-keep-running");
  plugin_.Reply("/_get_proxy_stats", 503, "");
  Build();
  Serve();
  // The monitor finds the proxy down and the loop, woken by the change, asks
  // for the switch...
  ASSERT_TRUE(testsupport::WaitFor([&] {
    if (clock_.AwaitPending(1, std::chrono::seconds(5))) clock_.Advance(std::chrono::seconds(1));
    return Asker("corvane-qx-disable-keep-running").has_value();
  }));
  // ...then waits for the next change, not for a pause before a start.
  auto loop_wait = operator_clock_.AwaitWaitOf(*Asker("corvane-qx-disable-keep-running"), std::chrono::seconds(10));
  ASSERT_TRUE(loop_wait.has_value());
  EXPECT_FALSE(loop_wait->has_value());
  // Ten seconds later nothing was started.
  for (int i = 0; i < 10; ++i) {
    // The monitor's wait is the one expected here. Waiting for it before each step makes the
    // monitor run ten seconds' worth of checks and not miss them in one jump.
    ASSERT_TRUE(clock_.AwaitPending(1, std::chrono::seconds(10)));
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_TRUE(obs_.logs->FilterMessage("开始状态维护").empty());
  EXPECT_TRUE(Lines("launch.log").empty());
  Stop();
}

// Core files.

TEST_F(OperatorTest, CoreFilesAreRemovedAtTheNextTick) {
  fs::create_directories(dir_ / "core");
  // "corefile" has no dot after "core" and must survive, which shows that the match is on "core."
  // and not on "core".
  for (const char* n : {"core.123", "core.456", "corefile"}) std::ofstream(dir_ / "core" / n) << "x";
  Build();
  Serve();
  // The clean-up task has to be waiting on the ticks before one is offered.
  ASSERT_TRUE(ticks_->AwaitWaiting(1, std::chrono::seconds(10)));
  ASSERT_TRUE(ticks_->Offer());
  // The pass removes one file after the other: wait until both are gone.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] { return !fs::exists(dir_ / "core" / "core.123") && !fs::exists(dir_ / "core" / "core.456"); }));
  EXPECT_TRUE(fs::exists(dir_ / "core" / "corefile"));
  Stop();
  // Closing the ticks belongs to the operator's shutdown, so the source does not go on ticking for
  // a task that has ended.
  EXPECT_TRUE(ticks_->Closed());
}

// Version.

TEST_F(OperatorTest, VersionIsTheThirdPieceOfTheToolsOutput) {
  Build();
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // tool is run. Each such write replaces the previous output.
  std::ofstream(dir_ / "ctl.out") << "traffic_ctl - ATS - 9.2.3 - (build # 1)";
  auto v = op_->GetAtsVersion();
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "9.2.3");
  std::ofstream(dir_ / "ctl.out") << "one - two";
  // Two pieces hold no version. That gives an empty string and not an error, since MakeSeams sets
  // no server text to fall back on.
  EXPECT_EQ(*op_->GetAtsVersion(), "");
  EXPECT_EQ(Lines("ctl.log").back(), "-V");
}

TEST_F(OperatorTest, WithoutAVersionPieceTheStatisticsServerTextStandsIn) {
  Seams seams = MakeSeams();
  seams.server_text = [] { return std::string("ATS/9.2.9"); };
  auto op = OperatorImpl::Build(db_, obs_.logger, *bus_, wrapper_, opts_, seams);
  ASSERT_TRUE(op.ok());
  std::ofstream(dir_ / "ctl.out") << "one - two";
  EXPECT_EQ(*(*op)->GetAtsVersion(), "ATS/9.2.9");
  // The tool's own answer wins whenever it has one.
  std::ofstream(dir_ / "ctl.out") << "traffic_ctl - ATS - 9.2.3 - (build # 1)";
  EXPECT_EQ(*(*op)->GetAtsVersion(), "9.2.3");
}

// Reload.

TEST(StripSiteTest, KeepsHostFileStemsInOrder) {
  EXPECT_EQ(OperatorImpl::StripSite({"/x/a.com.json", "/x/localhost.json", "/x/remap.config", "/x/a.com_sec.json",
                                     "127.0.0.1.json", "/x/*.a.example.json", "node.json"}),
            (std::vector<std::string>{"a.com", "a.com_sec", "*.a.example", "node"}));
}

// Sets up an operator whose stored fingerprint matches the generator's, so a flush leads to a
// reload. A test that wants the restart path changes the fake's md5 afterwards.
class ReloadTest : public OperatorTest {
 protected:
  void SetUp() override {
    OperatorTest::SetUp();
    plugin_.Reply("/_update_config", 200, R"({"status":"ok"})");
    Build();
    // The stored fingerprint equals the generator's: the reload path.
    queries_->md5 = op_->StoredFingerprint();
  }
  // Goes through the bus as real flushes do, so the reload runs on a task of the operator and the
  // tests have to wait for its effects.
  void Flush(std::vector<std::string> files) { bus_->TouchTopic<std::vector<std::string>>("config-flush").Publish(files); }
};

TEST_F(ReloadTest, ThreeProxyReloadsThenThePlugInGetsTheStemsUnescaped) {
  // The first two reloads fail and the third succeeds. The pass goes on to the plug-in, so the
  // third result alone decides.
  Codes("ctl", "1\n1\n0\n");
  Flush({"/j/a.com.json", "/j/localhost.json", "/c/remap.config", "/j/a.com_sec.json", "/j/*.a.example.json"});
  ASSERT_TRUE(testsupport::WaitFor([&] {
    // The pass pauses on the fake clock between its reloads and would stay in the first pause
    // without this.
    if (clock_.Pending() > 0) clock_.AdvanceToNext();
    return !plugin_.Requests("/_update_config").empty();
  }));
  EXPECT_EQ(Lines("ctl.log"), (std::vector<std::string>(3, "config reload")));
  auto req = plugin_.Requests("/_update_config")[0];
  // Five paths leave three stems: localhost and remap.config are dropped. The "*" is sent as it is
  // and not as %2A.
  EXPECT_EQ(req.target, "/_update_config?file=a.com&file=a.com_sec&file=*.a.example");
  EXPECT_EQ(req.host, "localhost");
  // The request is seen before the operator has handled the reply, so the list may empty a moment
  // later.
  EXPECT_TRUE(testsupport::WaitFor([&] { return op_->PendingFiles().empty(); }));
}

TEST_F(ReloadTest, AFailedThirdReloadKeepsTheFilesAndCallsNoPlugIn) {
  // The opposite of the codes in the test above: two successes do not make up for a failed third
  // reload.
  Codes("ctl", "0\n0\n4\n");
  Flush({"/j/a.com.json"});
  EXPECT_TRUE(testsupport::WaitFor([&] {
    if (clock_.Pending() > 0) clock_.AdvanceToNext();
    return !obs_.logs->FilterMessage("重载ats失败").empty();
  }));
  auto e = obs_.logs->FilterMessage("重载ats失败")[0].json;
  EXPECT_NE(e.find("配置变化重载ats失败1"), std::string::npos) << e;
  EXPECT_TRUE(plugin_.Requests("/_update_config").empty());
  EXPECT_EQ(op_->PendingFiles(), std::vector<std::string>{"/j/a.com.json"});
}

TEST_F(ReloadTest, AReplyThatIsNotOkPutsTheStemsBackAndTheyAreSentAgainAfterAPause) {
  // Each body comes with status 200. A missing status field, an empty body and a status other than
  // "ok" all count as a refusal.
  for (const char* body : {"{}", "", R"({"status":"fail","reason":"bad"})"}) {
    SCOPED_TRACE(body);
    plugin_.Reply("/_update_config", 200, body);
    // Both counts are taken before the flush, so the checks below concern this round and not what
    // earlier rounds left.
    const size_t before = plugin_.Requests("/_update_config").size();
    const size_t failures = obs_.logs->FilterMessage("重载ats失败").size();
    Flush({"/j/a.com.json"});
    ASSERT_TRUE(testsupport::WaitFor([&] {
      if (clock_.Pending() > 0) clock_.AdvanceToNext();
      return obs_.logs->FilterMessage("重载ats失败").size() > failures;
    }));
    EXPECT_EQ(plugin_.Requests("/_update_config").size(), before + 1);
    // The same path is flushed in each round while it is still pending from the one before, yet
    // the list holds it once. What goes back is the full path, not the stem.
    EXPECT_EQ(op_->PendingFiles(), std::vector<std::string>{"/j/a.com.json"});
  }
  // No further order: the resend timer sends the stems again.
  plugin_.Reply("/_update_config", 200, R"({"status":"ok"})");
  ASSERT_TRUE(testsupport::WaitFor([&] {
    if (clock_.Pending() > 0) clock_.AdvanceToNext();
    return op_->PendingFiles().empty();
  }));
  EXPECT_EQ(plugin_.Requests("/_update_config").back().target, "/_update_config?file=a.com");
}

TEST_F(ReloadTest, EventsDuringAReloadShareOneFollowUpPass) {
  // The first pass holds in its first 500 ms pause (fake clock).
  Flush({"/j/a.json"});
  ASSERT_TRUE(clock_.AwaitPending(1));
  Flush({"/j/b.json"});
  Flush({"/j/c.json"});
  // Names b.json a second time. It must still reach the plug-in once, so merging has to drop
  // duplicates.
  Flush({"/j/b.json", "/j/d.json"});
  ASSERT_TRUE(testsupport::WaitFor([&] {
    if (clock_.Pending() > 0) clock_.AdvanceToNext();
    // Two passes of three reloads make six lines. The second condition waits until both passes
    // have got as far as their file lists.
    return Lines("ctl.log").size() >= 6 && obs_.logs->FilterMessage("changed files").size() >= 2;
  }));
  // Let a wrong third pass show itself.
  for (int i = 0; i < 20; ++i) {
    if (clock_.Pending() > 0) clock_.AdvanceToNext();
  }
  EXPECT_EQ(Lines("ctl.log").size(), 6u);
  EXPECT_EQ(obs_.logs->FilterMessage("changed files").size(), 2u);
  // Every file merged while the first pass ran reaches the plug-in once.
  std::string sent;
  for (const auto& r : plugin_.Requests("/_update_config")) sent += r.target + " ";
  // One request carries the four stems, so a pass takes the file list after its proxy reloads and
  // not at its start. Files merged during the first pass's pauses go out with it, and the
  // follow-up pass has nothing left to send.
  EXPECT_EQ(sent, "/_update_config?file=a&file=b&file=c&file=d ");
  EXPECT_TRUE(op_->PendingFiles().empty());
}

TEST_F(ReloadTest, AChangedFingerprintRestartsAndStoresIt) {
  // Differs from the stored value, which means a setting changed that a reload cannot apply, so
  // the proxy is restarted.
  queries_->md5 = "ffffffffffffffffffffffffffffffff";
  Flush({"/c/records.yaml"});
  // The row is written after the fingerprint is kept in memory: wait for
  // the row, which is the last step of the restart path.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    if (clock_.Pending() > 0) clock_.AdvanceToNext();
    auto row = db_->QueryRow("SELECT un_reloadable_config_md_str FROM stats WHERE id = 1");
    return row.ok() && row->Text(0) == "ffffffffffffffffffffffffffffffff";
  }));
  EXPECT_EQ(op_->StoredFingerprint(), "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(Lines("launch.log"), std::vector<std::string>{"restart"});
  // The restart takes the place of the three reloads; the control tool is not run as well.
  EXPECT_TRUE(Lines("ctl.log").empty());
}

TEST_F(ReloadTest, WhileStoppedAChangedFingerprintIsRefusedAndNotStored) {
  // The row is read at construction, so the state is changed in the database and a new operator
  // built on it. This avoids a stop command, which would show up in launch.log.
  ASSERT_TRUE(db_->Exec("UPDATE stats SET is_running = 2").ok());
  op_.reset();
  Build();
  queries_->md5 = "ffffffffffffffffffffffffffffffff";
  Flush({"/c/records.yaml"});
  // The clock is not moved here: the refusal comes before any command or pause.
  ASSERT_TRUE(testsupport::WaitFor([&] { return !obs_.logs->FilterMessage("重载ats失败").empty(); }));
  auto e = obs_.logs->FilterMessage("重载ats失败")[0].json;
  EXPECT_NE(e.find("配置变化重启ats失败"), std::string::npos) << e;
  // Keeping the old value leaves the difference in place, so a later reload can still see that a
  // restart is due.
  EXPECT_EQ(op_->StoredFingerprint(), "UNKNOWN");
  EXPECT_TRUE(Lines("launch.log").empty());
}

TEST_F(ReloadTest, WithoutTheGeneratorsFingerprintNothingIsReloaded) {
  // Without a fingerprint the operator cannot tell whether a reload is enough or a restart is
  // needed, so it does neither. Both logs stay empty.
  queries_->md5_err = global::ErrorWithDescribe(global::ResourceNotFound(), "no fingerprint");
  Flush({"/j/a.json"});
  ASSERT_TRUE(testsupport::WaitFor([&] { return !obs_.logs->FilterMessage("重载ats失败").empty(); }));
  EXPECT_NE(obs_.logs->FilterMessage("重载ats失败")[0].json.find("计算md5失败"), std::string::npos);
  EXPECT_TRUE(Lines("ctl.log").empty());
  EXPECT_TRUE(Lines("launch.log").empty());
}

// Purges.

class PurgeTest : public OperatorTest {
 protected:
  void SetUp() override {
    OperatorTest::SetUp();
    plugin_.Reply("/_ats_cache_control", 200, R"({"result":true})");
    queries_->parent_of = {{"www.a.example", "p"}};
    Build();
  }
  // Needs at least one purge request to have arrived, because back() on an empty list is
  // undefined.
  std::string LastBody() { return plugin_.Requests("/_ats_cache_control").back().body; }
};

TEST_F(PurgeTest, AFilePurgeSendsTheCachedFormOfEachUrl) {
  queries_->https = true;
  queries_->level = kCacheLevelIgnoreQuery;
  EXPECT_FALSE(op_->ClearCatchForSite("s1", SiteOp::File,
                                      {"http://www.a.example:8080/a/b.png?x=1#f", "https://www.a.example/a%20b.png",
                                       "http://www.a.example/q%3Fv%2A.png"}));
  auto req = plugin_.Requests("/_ats_cache_control").back();
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.host, "localhost");
  // Escapes stay as written: the cached URLs hold them so, and decoded,
  // "%3F" and "%2A" would be the plug-in's wildcards.
  EXPECT_EQ(req.body,
            R"({"ignore_query":true,"urls":["https://p/a/b.png","https://p/a%20b.png","https://p/q%3Fv%2A.png"]})");
}

TEST_F(PurgeTest, SitePurgeBodies) {
  queries_->parents = {"p1", "p2"};
  EXPECT_FALSE(op_->ClearCatchForSite("s1", SiteOp::All, {"ignored"}));
  EXPECT_EQ(LastBody(), R"({"ignore_query":false,"urls":["http://p1/*","http://p2/*"]})");
  // An empty file list is sent as an empty list and succeeds. It must not turn into a purge of the
  // whole site.
  EXPECT_FALSE(op_->ClearCatchForSite("s1", SiteOp::File, {}));
  EXPECT_EQ(LastBody(), R"({"ignore_query":false,"urls":[]})");
}

// The origin scheme of a site whose remap data cannot be read is taken as
// https; the parents still come from their own look-ups.
TEST_F(PurgeTest, AnUnreadableOriginSchemeGivesHttps) {
  queries_->https_err = global::ErrorWithDescribe(global::ResourceNotFound(), "获取remap失败");
  queries_->parents = {"p1"};
  EXPECT_FALSE(op_->ClearCatchForSite("s1", SiteOp::All, {}));
  EXPECT_EQ(LastBody(), R"({"ignore_query":false,"urls":["https://p1/*"]})");
  EXPECT_FALSE(op_->ClearCatchForSite("s1", SiteOp::File, {"http://www.a.example/x.png"}));
  EXPECT_EQ(LastBody(), R"({"ignore_query":false,"urls":["https://p/x.png"]})");
}

TEST_F(PurgeTest, RefusedPurges) {
  struct Case {
    SiteOp op;
    std::vector<std::string> urls;
    std::string describe;
  };
  // Compared again at the end, to show that none of the refused purges reached the plug-in.
  const size_t sent = plugin_.Requests("/_ats_cache_control").size();
  // The first URL cannot be parsed, the second asks for an unsupported kind, and the third is
  // valid but its host has no parent, in which case the generator's own description reaches the
  // caller.
  for (const Case& c : {Case{SiteOp::File, {"not a url"}, "无效的url"},
                        Case{SiteOp::Dir, {"http://www.a.example/d/"}, "无效的缓存清理方式"},
                        Case{SiteOp::File, {"http://other.example/x"}, "没有查找到对应的remap记录"}}) {
    SCOPED_TRACE(c.describe);
    auto err = op_->ClearCatchForSite("s1", c.op, c.urls);
    EXPECT_EQ(err.Meta("describe"), c.describe);
  }
  auto dir = op_->ClearCatchForSite("s1", SiteOp::Dir, {"http://www.a.example/d/"});
  EXPECT_TRUE(dir.Is(global::RequestBodyInvalid()));
  EXPECT_EQ(dir.Meta("method"), "Dir");
  // A node purge of an unknown kind is refused, not skipped as a success.
  auto node = op_->ClearCatchForNode(static_cast<NodeOp>(9));
  EXPECT_TRUE(node.Is(global::RequestBodyInvalid()));
  EXPECT_EQ(node.Meta("describe"), "无效的缓存清理方式");
  EXPECT_EQ(plugin_.Requests("/_ats_cache_control").size(), sent);
}

TEST_F(PurgeTest, PurgeReplies) {
  EXPECT_FALSE(op_->ClearCatchForNode(NodeOp::Disk));
  // A node purge names no site and sends the bare pattern "*", without the ignore_query field.
  EXPECT_EQ(LastBody(), R"({"urls":["*"]})");
  struct Case {
    int status;
    std::string body;
  };
  // The plug-in answers 200: another status fails whatever the body says.
  for (const Case& c : {Case{200, R"({"result":false,"error":"x"})"}, Case{200, "{}"}, Case{500, R"({"result":true})"}}) {
    SCOPED_TRACE(c.body);
    plugin_.Reply("/_ats_cache_control", c.status, c.body);
    EXPECT_EQ(op_->ClearCatchForNode(NodeOp::All).Text(), "未知的响应");
    auto site = op_->ClearCatchForSite("s1", SiteOp::File, {"http://www.a.example/x"});
    EXPECT_EQ(site.Meta("describe"), "清理缓存失败");
    EXPECT_EQ(site.Meta("data_len"), "1");
    EXPECT_EQ(site.Meta("msg"), c.body);
  }
  // The string "true" is accepted like the JSON boolean.
  plugin_.Reply("/_ats_cache_control", 200, R"({"result":"true"})");
  EXPECT_FALSE(op_->ClearCatchForNode(NodeOp::Mem));
}

TEST_F(PurgeTest, AnUnreachablePlugInFailsThePurge) {
  auto plugin = std::make_unique<FakePlugin>();
  Seams seams = MakeSeams();
  seams.local_base = plugin->base();
  plugin.reset();
  auto op = OperatorImpl::Build(db_, obs_.logger, *bus_, wrapper_, opts_, seams);
  ASSERT_TRUE(op.ok());
  // A whole-site purge with no parents still sends its request, so the dead address shows up as an
  // error. The call returns without the clock being moved, unlike the running probe, which pauses
  // between tries.
  EXPECT_EQ((*op)->ClearCatchForSite("s1", SiteOp::All, {}).Meta("describe"), "情况缓存，请求接口失败");
  EXPECT_TRUE((*op)->ClearCatchForNode(NodeOp::All));
  EXPECT_EQ(obs_.logs->FilterMessage("清除缓存错误").size(), 2u);
}

// BBR.

class BBRTest : public OperatorTest {
 protected:
  void SetUp() override {
    OperatorTest::SetUp();
    // A sysctl that reports a live value different from any wanted one and
    // logs reloads, never touching the host.
    WriteScript(dir_ / "sysctl.sh", "if [ \"$1\" = -p ]; then echo \"reload $2\" >>" + (dir_ / "sysctl.log").string() +
                                        "; else echo \"$1 = other\"; fi\n");
    // The second line is indented and has spaces around "=". The edit has to recognise it as the
    // same setting, or the file would end up with two values for it.
    std::ofstream(dir_ / "sysctl.conf") << "kernel.x=1\n  net.core.default_qdisc = pfifo\n";
    Build();
  }
};

TEST_F(BBRTest, EnableEditsTheSysctlFileBehindTheSeam) {
  op_->EnableBBR(true);
  // The existing setting is rewritten where it stands and the missing one is added at the end; the
  // unrelated first line is kept.
  EXPECT_EQ(ReadText(dir_ / "sysctl.conf"),
            "kernel.x=1\nnet.core.default_qdisc=fq\nnet.ipv4.tcp_congestion_control=bbr\n");
  EXPECT_EQ(Lines("sysctl.log").size(), 2u);
  op_->EnableBBR(false);
  // Switching off removes the congestion control setting and leaves the queue discipline at fq;
  // the earlier pfifo does not come back.
  EXPECT_EQ(ReadText(dir_ / "sysctl.conf"), "kernel.x=1\nnet.core.default_qdisc=fq\n");
  // No temporary script is left behind.
  for (const auto& name : dir_.Names()) EXPECT_EQ(name.rfind("shell", 0), std::string::npos) << name;
}

TEST_F(BBRTest, AModuleForAnotherKernelIsNotLoaded) {
  // The explicit length of 40 is needed because the text starts with zero bytes, and a plain C
  // string would end there. The vermagic release 5.10.0-other differs from the seam's 6.1.0-test.
  std::ofstream(dir_ / "tcp_kevra.ko") << std::string("\0\0vermagic=5.10.0-other SMP mod_unload \0", 40);
  op_->EnableBBR(true);
  EXPECT_EQ(obs_.logs->FilterMessage("bbr模块与内核版本不一致，不加载").size(), 1u);
  // A module that does not fit just skips the loading step; the sysctl settings are still written.
  EXPECT_NE(ReadText(dir_ / "sysctl.conf").find("tcp_congestion_control=bbr"), std::string::npos);
}

TEST_F(BBRTest, TheSwitchSkipsBothScripts) {
  SetSwitch("corvane-qx-disable-bbr");
  // Published on the bus and not called directly, so this also covers the operator's subscription.
  // The log entry waited for next shows that the event was handled.
  bus_->TouchTopic<bool>("notify-bbr").Publish(true);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !obs_.logs->FilterMessage("跳过bbr启用或停止").empty(); }));
  // The file is unchanged down to the indentation and the spaces around "=", which the enabling
  // script would have rewritten.
  EXPECT_EQ(ReadText(dir_ / "sysctl.conf"), "kernel.x=1\n  net.core.default_qdisc = pfifo\n");
}

}  // namespace
}  // namespace atsop
