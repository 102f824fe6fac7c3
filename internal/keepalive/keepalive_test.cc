/*
 * Runs the manager with real bash commands but a fake clock, so that periods pass only when a test
 * calls Tick. The commands append a line to files in a temporary directory, and counting those
 * lines tells how often a check or start ran. Keep makes its first run without Serve; tests that
 * need later firings call Serve, which runs the manager on a second thread, and TearDown cancels
 * and joins it.
 */
#include "internal/keepalive/keepalive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/xsync/context.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace keepalive {
namespace {

// Lines in a file the commands append to.
int Lines(const std::filesystem::path& p) {
  // A file that no command has created yet cannot be opened and counts as 0 lines.
  std::ifstream in(p);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class KeepaliveTest : public ::testing::Test {
 protected:
  std::string Log(const std::string& name) const { return (dir_ / name).string(); }

  // Serves the manager on the fake clock until the test ends.
  void Serve() {
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock_));
    cancel_ = cancel;
    // The init-capture copies ctx because C++17 does not let a lambda capture a structured binding
    // by name.
    server_ = std::thread([this, ctx = ctx] { (void)manager_->Serve(ctx); });
  }
  // Moves the fake clock by one period.
  void Tick() { clock_.Advance(std::chrono::seconds(3)); }

  // Serve returns only after the cancel, so the join must follow it. The manager goes last, and
  // its destructor waits for first runs while the directory they write to still exists.
  void TearDown() override {
    if (cancel_) cancel_();
    if (server_.joinable()) server_.join();
    manager_.reset();
  }

  testsupport::TempDir dir_{"keepalive"};
  xsync::FakeClock clock_;
  logkit::Observer obs_ = logkit::NewObserver();
  std::shared_ptr<Manager> manager_ = New(obs_.logger, clock_, xexec::Default());
  xsync::CancelFunc cancel_;
  std::thread server_;
};

TEST_F(KeepaliveTest, TheStartCommandRunsOnlyWhenTheCheckFails) {
  struct Case {
    const char* check;
    int starts_after_first_check;
  };
  for (const Case& c : {Case{"exit 1", 1}, Case{"exit 0", 0}}) {
    SCOPED_TRACE(c.check);
    // Index 5 is the digit of "exit 1" or "exit 0", which gives each case files of its own
    // ("checks1", "checks0").
    const std::string checks = Log(std::string("checks") + c.check[5]);
    const std::string starts = Log(std::string("starts") + c.check[5]);
    manager_->Keep(CommandApp{"app", "echo >>" + checks + "; " + c.check, "echo >>" + starts}, std::chrono::seconds(3));
    // The first check runs at once, before any firing.
    ASSERT_TRUE(testsupport::WaitFor([&] { return Lines(checks) == 1; }));
    ASSERT_TRUE(testsupport::WaitFor([&] { return Lines(starts) == c.starts_after_first_check; }));
  }
  // Only the "exit 1" case logs this, and only once: Serve is not called, so no firing repeats the
  // check.
  EXPECT_EQ(obs_.logs->FilterMessage("检查app失败").size(), 1u);
}

TEST_F(KeepaliveTest, AFailedStartIsLoggedTwiceAndTriedAgainAtTheNextFiring) {
  const std::string starts = Log("starts");
  manager_->Keep(CommandApp{"side", "exit 1", "echo >>" + starts + "; echo boom; exit 2"}, std::chrono::seconds(3));
  // The command entry logs the failure with the command's output, then the Job logs the returned
  // error under the same text; hence an error entry first and a warning second.
  ASSERT_TRUE(testsupport::WaitFor([&] { return obs_.logs->FilterMessage("启动app失败").size() == 2; }));
  auto entries = obs_.logs->FilterMessage("启动app失败");
  EXPECT_EQ(entries[0].entry.level, logkit::Level::kError);
  EXPECT_NE(entries[0].json.find("boom"), std::string::npos) << entries[0].json;
  EXPECT_EQ(entries[1].entry.level, logkit::Level::kWarn);
  Serve();
  // Ticks inside the wait, because a single advance could come before the serving thread has
  // started the scheduler.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    Tick();
    return Lines(starts) >= 2;
  }));
}

TEST_F(KeepaliveTest, FiringsDuringALongStartDoNothingForThatApp) {
  const std::string checks = Log("checks");
  const std::string gate = Log("gate");
  // The start waits until the test creates the gate file.
  manager_->Keep(CommandApp{"slow", "echo >>" + checks + "; exit 1",
                            "while [ ! -e " + gate + " ]; do sleep 0.01; done"},
                 std::chrono::seconds(3));
  ASSERT_TRUE(testsupport::WaitFor([&] { return Lines(checks) == 1; }));
  Serve();
  // Each of these firings meets the first run still inside its start command and must return
  // before the check.
  for (int i = 0; i < 3; ++i) Tick();
  // Give a wrongly started run the chance to show.
  EXPECT_FALSE(testsupport::WaitFor([&] { return Lines(checks) > 1; }, 300));
  // Reached even when the expectation above fails. Without the gate file the start command would
  // loop on and the manager's destructor would wait for it.
  std::ofstream(gate).put('x');
  ASSERT_TRUE(testsupport::WaitFor([&] {
    Tick();
    return Lines(checks) >= 2;
  }));
}

TEST_F(KeepaliveTest, ABackgroundChildHoldingTheOutputDoesNotHangTheRun) {
  const std::string checks = Log("checks");
  // Bash exits at once, but the background sleep inherits its output and holds it open for 30
  // seconds.
  manager_->Keep(CommandApp{"bg", "echo >>" + checks + "; exit 1", "sleep 30 & echo started"},
                 std::chrono::seconds(3));
  ASSERT_TRUE(testsupport::WaitFor([&] { return Lines(checks) == 1; }));
  Serve();
  // A run that hung on the grandchild's output would keep the guard set and
  // every later firing would do nothing.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    Tick();
    return Lines(checks) >= 2;
  }, 10000));
}

// An app whose check itself fails (a command entry never reports that).
class UncheckableApp final : public App {
 public:
  std::string ID() const override { return "probe"; }
  xerrors::Result<bool> IsRunning() override {
    ++checks;
    return xerrors::Error::Plain("no process table");
  }
  xerrors::Error Start() override {
    ++starts;
    return {};
  }
  // Atomic, since the first-run thread and later firings count while the test thread reads.
  std::atomic<int> checks{0};
  std::atomic<int> starts{0};
};

TEST_F(KeepaliveTest, ACheckThatCannotBeMadeIsAWarningAndStartsNothing) {
  auto app = std::make_shared<UncheckableApp>();
  manager_->Keep(app, std::chrono::seconds(3));
  ASSERT_TRUE(testsupport::WaitFor([&] { return obs_.logs->FilterMessage("检查app是否运行失败").size() == 1; }));
  auto entry = obs_.logs->FilterMessage("检查app是否运行失败")[0];
  EXPECT_EQ(entry.entry.level, logkit::Level::kWarn);
  EXPECT_NE(entry.json.find("\"app\":\"probe\""), std::string::npos) << entry.json;
  EXPECT_NE(entry.json.find("no process table"), std::string::npos) << entry.json;
  Serve();
  ASSERT_TRUE(testsupport::WaitFor([&] {
    Tick();
    return app->checks >= 2;
  }));
  // Checked after at least two checks, so it covers a scheduled run as well as the first one.
  EXPECT_EQ(app->starts, 0);
  EXPECT_TRUE(obs_.logs->FilterMessage("启动app失败").empty());
}

TEST_F(KeepaliveTest, AManagerWithoutEntriesServesUntilTheEnd) {
  Serve();
  Tick();
  // The test passes by the join returning. TearDown then finds the thread no longer joinable and
  // skips its own join.
  cancel_();
  server_.join();
}

}  // namespace
}  // namespace keepalive
