/*
 * Runs a gripper over real FIFOs and checks what it hands to the bus and the log. A test writes
 * lines into a FIFO, the gripper's serving thread reads them and publishes records, and
 * subscribers copy those into a mutex-guarded store that the test polls. Environment switches have
 * to be set before the gripper is started, and batched records leave only while the fake clock
 * moves. Further tests cover the generated security-event line and the time text of the byte
 * counts.
 */
#include "internal/loggrips/loggrips.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <thread>

#include "api/nodelog/v1/logger.pb.h"
#include "internal/loggrips/bytecount.h"
#include "internal/loggrips/fakewaf.h"
#include "internal/loggrips/parse.h"
#include "pkg/xfs/xfs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace loggrips {
namespace {

using namespace std::chrono_literals;
using RawBatch = std::vector<nodelog::v1::rawAtsLog>;
using WafBatch = std::vector<nodelog::v1::WafLog>;

// The configuration gains one path at a time, and the error moves on to the next missing one:
// access log, then real flow, then firewall. With all three set, a null last argument is still
// accepted.
TEST(LogGripsTest, EveryPipePathIsRequiredInOrder) {
  auto bus = sub::New();
  entity::Conf c;
  auto err = New(logkit::Logger(), *bus, c, nullptr).error();
  EXPECT_EQ(err.ToString(), "没有ats原始日志管道配置路径");
  c.tsMgrOption.AtsAccessLogNamedPipe = "/run/report.pipe";
  EXPECT_EQ(New(logkit::Logger(), *bus, c, nullptr).error().ToString(), "没有ats真实流量管道配置路径");
  c.reportOption.realFlowPath = "/run/flow.pipe";
  EXPECT_EQ(New(logkit::Logger(), *bus, c, nullptr).error().ToString(), "没有ats防火墙数据管道配置路径");
  c.reportOption.WAFLoggingPath = "/run/firewall.pipe";
  EXPECT_TRUE(New(logkit::Logger(), *bus, c, nullptr).ok());
}

// What the subscribers of the gripper's topics received.
struct Received {
  // Guards the three vectors, which the bus's delivery threads fill while the test thread reads
  // them.
  std::mutex mu;
  // One element per published batch, so raw[0][1] is the second record of the first batch.
  std::vector<RawBatch> raw;
  // Real-flow records are published one by one, not in batches.
  std::vector<nodelog::v1::siteRealFlowInfo> flow;
  std::vector<WafBatch> waf;
};

// A gripper over three FIFOs in a temporary folder, served on a fake clock.
class GripperFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // WriteToPipe opens without O_CREAT, so the FIFOs have to exist before a test writes.
    for (const char* name : {"report.pipe", "traffic_statistics.pipe", "firewall.pipe"}) {
      ASSERT_EQ(::mkfifo((dir_ / name).c_str(), 0600), 0);
    }
    conf_.tsMgrOption.AtsAccessLogNamedPipe = (dir_ / "report.pipe").string();
    conf_.reportOption.realFlowPath = (dir_ / "traffic_statistics.pipe").string();
    conf_.reportOption.WAFLoggingPath = (dir_ / "firewall.pipe").string();
    ::setenv("corvane_qx_log_stats_path", (dir_ / "log_count.log").c_str(), 1);
    // Subscribing here, ahead of Start, means no record can be published before its subscriber is
    // in place.
    bus_->SubscriptTopic("logging-raw", [this](const RawBatch& b) {
      std::lock_guard l(got_.mu);
      got_.raw.push_back(b);
    });
    bus_->SubscriptTopic("logging-realflow", [this](const nodelog::v1::siteRealFlowInfo& r) {
      std::lock_guard l(got_.mu);
      got_.flow.push_back(r);
    });
    bus_->SubscriptTopic("logging-waf", [this](const WafBatch& b) {
      std::lock_guard l(got_.mu);
      got_.waf.push_back(b);
    });
  }
  // Stops the gripper first, so the environment is not changed while the serving thread may still
  // read it. The variables belong to the whole process and would otherwise carry over into the
  // next test; unsetting one that was not set does no harm.
  void TearDown() override {
    Stop();
    ::unsetenv("corvane_qx_log_stats_path");
    ::unsetenv("corvane-qx-disable-grips-log");
    ::unsetenv("corvane_qx_enable_test_random_waf_logging");
  }

  // A failed assertion returns from this helper alone, not from the test. serve_ is then not
  // joinable, so the Stop in TearDown does nothing.
  void Start() {
    auto g = New(obs_.logger, *bus_, conf_, nullptr);
    ASSERT_TRUE(g.ok()) << g.error().ToString();
    gripper_ = *g;
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock_));
    cancel_ = cancel;
    // The thread keeps its own copy of the context, as the local one ends with Start. It writes
    // served_ without a lock, so that may be read only after the join in Stop.
    serve_ = std::thread([this, ctx = ctx] { served_ = gripper_->Serve(ctx); });
  }
  // May be called twice: a test stops early to read served_, and TearDown's call then finds
  // nothing to join. Cancelling comes before joining, because the join waits for Serve to return.
  void Stop() {
    if (!serve_.joinable()) return;
    cancel_();
    serve_.join();
  }
  // State 1 asks the gripper to read and 2 to stop.
  void Expect(int state) { bus_->TouchTopic<int>("ats-running-expect-state").Publish(state); }
  size_t Logged(std::string_view msg) const { return obs_.logs->FilterMessage(msg).size(); }
  // Waits for `pred`, moving the fake clock one second per look, so batches
  // waiting for their tick leave.
  template <typename Pred>
  bool WaitTicking(Pred pred) {
    // `pred` runs with got_.mu held and must not lock it again, as the mutex is not recursive. The
    // clock is advanced before locking, so deliveries are not held up meanwhile.
    return testsupport::WaitFor([&] {
      clock_.Advance(1s);
      std::lock_guard l(got_.mu);
      return pred();
    });
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }

  testsupport::TempDir dir_{"gripper"};
  entity::Conf conf_;
  // Declared before the bus: the bus's delivery threads, which write here,
  // end with the bus.
  Received got_;
  // Declared before gripper_, which is built on a reference to the bus and is released first.
  std::unique_ptr<sub::CenterSub> bus_ = sub::New();
  logkit::Observer obs_ = logkit::NewObserver();
  xsync::FakeClock clock_;
  std::shared_ptr<Gripper> gripper_;
  xsync::CancelFunc cancel_;
  std::thread serve_;
  xerrors::Error served_;
};

// Opens a pipe as its writers do (blocking) and writes `data`.
void WriteToPipe(const std::string& path, const std::string& data) {
  // Without O_NONBLOCK this waits until a reader has the FIFO open, so tests can write right after
  // Start.
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  // An expectation rather than an assertion, so that the descriptor is closed even when the write
  // fails.
  EXPECT_EQ(xfs::WriteAll(fd, data), 0);
  ::close(fd);
}

const char kAccessLine[] =
    "1700000000.250 3 192.0.2.10 GET HTTP/1.1 http://www.example.com/index.html 200 80 1200 90 1100 TCP_MISS "
    "text/html -  - curl/8.0\n";

TEST_F(GripperFixture, ReadsTheThreePipesAndPublishesTheirRecords) {
  Start();
  WriteToPipe(Path("traffic_statistics.pipe"), "1700000000 www.example.com 4096\nnot a number\n");
  // Two complete lines and one of two fields, below the minimum of 13, so the batch holds two
  // records.
  WriteToPipe(Path("report.pipe"), std::string(kAccessLine) + kAccessLine + "too short\n");
  WriteToPipe(Path("firewall.pipe"),
              "1700000000123 r r name ddos desc block success 广东省 192.0.2.1 www.example.com GET HTTP/1.1 /x - "
              "Mozilla-split--5.0 \n");
  ASSERT_TRUE(WaitTicking([&] { return !got_.flow.empty() && !got_.raw.empty() && !got_.waf.empty(); }));
  {
    std::lock_guard l(got_.mu);
    EXPECT_EQ(got_.flow[0].rawsite(), "www.example.com");
    EXPECT_EQ(got_.flow[0].uploadbytes(), 4096);
    ASSERT_EQ(got_.raw[0].size(), 2u);
    EXPECT_EQ(got_.raw[0][0].rawsitename(), "www.example.com");
    EXPECT_EQ(got_.raw[0][1].responseclientlength(), 1200);
    ASSERT_EQ(got_.waf[0].size(), 1u);
    EXPECT_EQ(got_.waf[0][0].ua(), "Mozilla 5.0");
  }
  EXPECT_EQ(Logged("解析真实日志错误"), 2u);  // the bad real-flow line and the short access line
  EXPECT_EQ(Logged("开启日志收集"), 1u);
  // The byte counts reach the file at its next minute.
  ASSERT_TRUE(WaitTicking([&] {
    // Two access lines double the byte fields: 80 to 160, 1200 to 2400, 90 to 180 and 1100 to
    // 2200. The 4096 comes from the one valid real-flow line.
    return testsupport::ReadText(dir_ / "log_count.log").find("客户端请求数据长度: 160 响应给客户端数据长度: 2400 "
                                                              "回源请求长度: 180 回源响应长度: 2200 计费流量 4096") !=
           std::string::npos;
  }));
  // Joins the serving thread, after which served_ can be read.
  Stop();
  EXPECT_TRUE(xsync::IsCanceled(served_));
}

TEST_F(GripperFixture, FollowsTheExpectedState) {
  Start();
  WriteToPipe(Path("traffic_statistics.pipe"), "1 a 1\n");
  // The record proves that reading has begun before any state is published. Real-flow records
  // arrive without moving the clock.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard l(got_.mu);
    return !got_.flow.empty();
  }));
  Expect(3);  // not a state: nothing changes
  Expect(1);  // already reading: nothing changes
  Expect(2);
  ASSERT_TRUE(testsupport::WaitFor([&] { return Logged("停止日志收集") == 1; }));
  // Still one start, so neither state 3 nor the repeated 1 started the readers again.
  EXPECT_EQ(Logged("开启日志收集"), 1u);
  Expect(2);  // already stopped
  Expect(1);
  ASSERT_TRUE(testsupport::WaitFor([&] { return Logged("开启日志收集") == 2; }));
  EXPECT_EQ(Logged("停止日志收集"), 1u);
  WriteToPipe(Path("traffic_statistics.pipe"), "2 b 2\n");  // read by the new set of readers
  ASSERT_TRUE(testsupport::WaitFor([&] {
    std::lock_guard l(got_.mu);
    return got_.flow.size() == 2;
  }));
}

TEST_F(GripperFixture, DisabledGrippingStillDrainsBlockingWriters) {
  ::setenv("corvane-qx-disable-grips-log", "true", 1);
  Start();
  const std::string burst(1 << 20, 'x');  // far more than a pipe holds
  std::atomic<int> done{0};
  std::vector<std::thread> writers;
  for (const char* name : {"report.pipe", "traffic_statistics.pipe", "firewall.pipe"}) {
    // The name is captured by value because the loop variable changes while the threads run. The
    // other captures outlive the threads, which are joined below.
    writers.emplace_back([&, name] {
      WriteToPipe(Path(name), burst + "\n" + kAccessLine);
      ++done;
    });
  }
  bool drained = testsupport::WaitFor([&] { return done == 3; });
  if (!drained) Stop();  // unblocks nothing, but lets the failure report
  for (auto& w : writers) w.join();
  EXPECT_TRUE(drained);
  EXPECT_EQ(Logged("开启日志收集"), 1u);
  std::lock_guard l(got_.mu);
  EXPECT_TRUE(got_.raw.empty());
  EXPECT_TRUE(got_.flow.empty());
}

TEST_F(GripperFixture, RandomTestEventsReplaceTheEventPipeWhichIsStillDrained) {
  ::setenv("corvane_qx_enable_test_random_waf_logging", "1", 1);
  Start();
  // Until the list arrives the generated events have no domain and are refused.
  bus_->TouchTopic<std::vector<std::string>>("global-domains-modified").Publish({"www.example.com"});
  std::thread writer([&] { WriteToPipe(Path("firewall.pipe"), std::string(1 << 20, 'y') + "\n"); });
  writer.join();  // returns only because the pipe is drained
  ASSERT_TRUE(WaitTicking([&] { return !got_.waf.empty(); }));
  std::lock_guard l(got_.mu);
  const auto& event = got_.waf[0][0];
  EXPECT_EQ(event.domain(), "www.example.com");
  EXPECT_EQ(event.ua(), "corvane-test-waf");
  EXPECT_EQ(event.method(), "GET");
  // The "%20" stays as it is: parseWAF turns only "-split--" into a blank and decodes no percent
  // escapes.
  EXPECT_EQ(event.triggeringcondition(), R"((ip.geoip.country%20eq%20"CN"))");
}

TEST(FakeWafTest, LinesHoldSixteenFieldsOnlyWithAKnownDomain) {
  auto line = FakeWafLine(1700000000123, {"a.example.com"});
  auto r = parseWAF(line, NoWarnings());
  ASSERT_TRUE(r.ok()) << line;
  EXPECT_EQ(r->timestamp(), 1700000000123);
  EXPECT_EQ(r->rayid(), r->ruleid());
  // parseWAF would have turned a "-split--" into a blank, so the name held no such marker either.
  EXPECT_EQ(r->rulename().find(' '), std::string::npos);
  EXPECT_TRUE(r->result() == "success" || r->result() == "fail");
  EXPECT_EQ(r->httpversion(), "HTTP1.1");
  EXPECT_EQ(r->path().rfind("/test/", 0), 0u);
  // parseWAF fails only on fewer than sixteen fields, so a line made without a domain must fall
  // short.
  EXPECT_FALSE(parseWAF(FakeWafLine(1, {}), NoWarnings()).ok());
}

TEST(ByteCountTest, LongTimeText) {
  const char* old = std::getenv("TZ");
  // Copied, since the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  xsync::WallTime t{std::chrono::seconds(1700000000)};
  // The wall time drops trailing zeros of its fraction (none here, ".5" for 500 ms), while the
  // offset after "m=" keeps nine digits.
  EXPECT_EQ(LongTimeText(t, 60s + 1ns), "2023-11-14 22:13:20 +0000 UTC m=+60.000000001");
  EXPECT_EQ(LongTimeText(t + 500ms, 0s), "2023-11-14 22:13:20.5 +0000 UTC m=+0.000000000");
  EXPECT_EQ(LongTimeText(t + 123456789ns, 1500ms), "2023-11-14 22:13:20.123456789 +0000 UTC m=+1.500000000");
  // An unset TZ differs from an empty one, so the two cases are restored separately.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace loggrips
