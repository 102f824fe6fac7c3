#include "internal/heartup/heartup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "infrastructure/cron/cron.h"
#include "internal/global/errors.h"
#include "internal/service/nodeusage.h"
#include "tests/support/fake_centre.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace heartup {
namespace {

namespace fs = std::filesystem;

TEST(HeartUpTest, AddressesAreBothHttpUrlsOrBothEmpty) {
  struct Case {
    std::string heart, status;
    bool ok;
  } cases[] = {
      {"", "", true},
      {"http://cc.example/heart", "https://cc.example/status", true},
      {"http://cc.example/heart", "", false},
      {"", "http://cc.example/status", false},
      {"ftp://cc.example/heart", "http://cc.example/status", false},
      {"cc.example/heart", "http://cc.example/status", false},
  };
  for (const auto& c : cases) {
    conf::Conf conf;
    conf.heartOption.addr = c.heart;
    conf.reportOption.upSatatUrl = c.status;
    auto err = CheckAddresses(conf);
    EXPECT_EQ(!err, c.ok) << c.heart << " / " << c.status;
    if (err) {
      EXPECT_EQ(err.ToString(), "invalid url format");
    }
  }
}

TEST(HeartUpTest, NewAndVerifyApplyTheRule) {
  std::string tmpl = (fs::temp_directory_path() / "heartup_test.XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  std::ofstream(dir / "bad.toml") << "[heartOption]\naddr = \"http://cc.example/heart\"\n";
  std::ofstream(dir / "good.toml") << "[http]\nlistenAddr = \"127.0.0.1:1\"\n";
  auto bus = sub::New();

  auto bad = conf::New((dir / "bad.toml").string());
  ASSERT_TRUE(bad.ok());
  auto refused = New(*bad, logkit::Logger(), nullptr, nullptr, nullptr, *bus, nullptr, "v-test");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().ToString(), "invalid url format");

  auto good = conf::New((dir / "good.toml").string());
  ASSERT_TRUE(good.ok());
  auto heart = New(*good, logkit::Logger(), nullptr, nullptr, nullptr, *bus, nullptr, "v-test");
  ASSERT_TRUE(heart.ok());
  conf::Conf next = (*good)->Load();
  next.heartOption.addr = "http://cc.example/heart";
  EXPECT_TRUE((*good)->Set(next));
  next.reportOption.upSatatUrl = "http://cc.example/status";
  EXPECT_FALSE((*good)->Set(next));
  fs::remove_all(dir);
}

TEST(HeartUpTest, TheHeartbeatPeriodIsAtLeastThreeSeconds) {
  struct Case {
    int64_t internal;
    int64_t seconds;
  } cases[] = {{-1, 3}, {0, 3}, {3, 3}, {4, 4}, {30, 30}};
  for (const auto& c : cases) EXPECT_EQ(HeartUpInterval(c.internal).count(), c.seconds) << c.internal;
}

class FakeProxy final : public ProxyState {
 public:
  bool AtsIsRunning() const override { return running; }
  xerrors::Result<std::string> GetAtsVersion() override {
    ++calls;
    if (version.empty()) return global::OperationFailed();
    return version;
  }
  bool running = false;
  std::string version;
  int calls = 0;
};

class FakeHost final : public node::HostMetrics {
 public:
  int32_t CpuUsage() const override { return 1299; }
  double MemoryPercent() const override { return 55.9; }
  int64_t UploadSpeed() const override { return 1234; }
  int64_t DownloadSpeed() const override { return -1; }
};

class HeartUpServeTest : public ::testing::Test {
 protected:
  HeartUpServeTest() {
    counts_->SendFailedCount = 3;
    heart_ = std::make_shared<HeartUp>(
        Deps{obs_.logger, proxy_, flow_, counts_,
             [this]() -> xerrors::Result<std::string> {
               std::lock_guard l(mu_);
               if (node_id_.empty()) return global::ResourceNotFound();
               return node_id_;
             },
             std::make_shared<FakeHost>(), "v-agent"},
        std::chrono::seconds(3));
    conf::Conf c;
    c.heartOption.addr = centre_.Url("/heart");
    c.reportOption.upSatatUrl = centre_.Url("/status");
    c.confOption.IPResourcePath = "/data/ip.db";
    heart_->Commit(nullptr, c);
  }
  void SetNodeID(std::string id) {
    std::lock_guard l(mu_);
    node_id_ = std::move(id);
  }

  logkit::Observer obs_ = logkit::NewObserver();
  testsupport::TempDir dir_{"heartup"};
  cron::Hub hub_;
  testsupport::FakeCentre centre_;
  std::shared_ptr<FakeProxy> proxy_ = std::make_shared<FakeProxy>();
  std::shared_ptr<stats::FlowStats> flow_ = std::make_shared<stats::FlowStats>((dir_ / "m.log").string(), hub_);
  std::shared_ptr<stats::ReportCountStats> counts_ = std::make_shared<stats::ReportCountStats>(&hub_);
  std::mutex mu_;
  std::string node_id_;
  std::shared_ptr<HeartUp> heart_;
};

TEST_F(HeartUpServeTest, HeartbeatsStartOnceANodeIdExists) {
  xsync::FakeClock clock;
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
  std::thread serve([&, ctx = ctx] { EXPECT_FALSE(heart_->Serve(ctx)); });
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(std::chrono::seconds(3));
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_TRUE(centre_.Heartbeats().empty());
  SetNodeID("node-9");
  // The heartbeat task may not sleep again yet when the test moves the
  // clock (a loaded machine): move it each time a waiter is there, until the
  // first heartbeat arrives.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    if (!centre_.Heartbeats().empty()) return true;
    if (clock.Pending() > 0) clock.Advance(std::chrono::seconds(3));
    return false;
  }));
  EXPECT_EQ(nlohmann::json::parse(centre_.Heartbeats()[0]), nlohmann::json({{"id", "node-9"}}));
  EXPECT_TRUE(centre_.Statuses().empty());  // no node status before "config-loaded"
  cancel();
  serve.join();
  EXPECT_TRUE(centre_.Statuses().empty());
  // A stop (an upgrade's hand-over among them) before the configuration was
  // loaded is no error: error lines go to the centre with the heartbeat.
  for (const auto& e : obs_.logs->All()) EXPECT_LT(e.entry.level, logkit::Level::kError) << e.json;
  EXPECT_EQ(obs_.logs->FilterMessage("等待配置文件加载错误").size(), 1u);
}

TEST_F(HeartUpServeTest, TheNodeStatusMakesFiveLastAttemptsAtStop) {
  xsync::FakeClock clock;
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock));
  heart_->HandleNotifyNodeLoaded();
  std::thread serve([&, ctx = ctx] { EXPECT_FALSE(heart_->Serve(ctx)); });
  ASSERT_TRUE(clock.AwaitPending(2));
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(testsupport::WaitFor([&] { return centre_.Statuses().size() == 1; }));
  cancel();
  serve.join();
  EXPECT_EQ(centre_.Statuses().size(), 6u);
}

TEST_F(HeartUpServeTest, TheNodeStatusCarriesEveryFigure) {
  SetNodeID("node-9");
  proxy_->running = true;
  centre_.SetProxyStats(R"({"global":{"proxy.process.cache.bytes_total":"20000",
      "proxy.process.cache.bytes_used":5000,"server":"9.2.5"}})");
  (void)node::Receive(centre_.Url("/_get_proxy_stats"), FakeHost(), logkit::Logger());
  heart_->SubjectSyncNodeConfigState(1);
  heart_->SubjectSyncNodeConfigState(2);
  for (int i = 1; i <= 11; ++i) heart_->SubjectLoggingSysLog("line " + std::to_string(i));

  heart_->SendNodeInfo(std::chrono::seconds(1));
  ASSERT_EQ(centre_.Statuses().size(), 1u);
  auto body = nlohmann::json::parse(centre_.Statuses()[0]);
  EXPECT_EQ(body["id"], "node-9");
  EXPECT_EQ(body["upload_speed"], "1234");
  EXPECT_FALSE(body.contains("download_speed"));  // negative: sent as 0, left out
  EXPECT_EQ(body["cpu_used"], 12);
  EXPECT_EQ(body["memory_used"], 55);
  EXPECT_EQ(body["disk_used"], 2500);
  EXPECT_EQ(body["version"], "9.2.5");
  EXPECT_EQ(body["cdn_zorvik_version"], "v-agent");
  EXPECT_EQ(body["ip_resource_version"], "/data/ip.db");
  EXPECT_EQ(body["os"], "linux");
  EXPECT_EQ(body["ats_is_running"], true);
  EXPECT_EQ(body["send_failed_count"], "3");
  EXPECT_FALSE(body.contains("expect_send_count"));
  EXPECT_EQ(body["sync_status"], "2");
  ASSERT_EQ(body["error_log"].size(), 10u);
  EXPECT_EQ(body["error_log"][0], "line 2");
  EXPECT_EQ(body["error_log"][9], "line 11");
}

TEST_F(HeartUpServeTest, TheVersionFallsBackToTheOperatorThenUnknown) {
  centre_.SetProxyStats(R"({"global":{}})");
  (void)node::Receive(centre_.Url("/_get_proxy_stats"), FakeHost(), logkit::Logger());
  proxy_->version = "9.2.0-cmd";
  EXPECT_EQ(heart_->AtsVersion(), "9.2.0-cmd");
  proxy_->version.clear();
  EXPECT_EQ(heart_->AtsVersion(), kUnknownVersion);
  EXPECT_EQ(heart_->AtsVersion(), kUnknownVersion);
  EXPECT_EQ(proxy_->calls, 3);
}

TEST_F(HeartUpServeTest, A5xxOrAClosedCentreIsOnlyLogged) {
  SetNodeID("node-9");
  centre_.SetStatus(500);
  heart_->SendHeartUp(std::chrono::seconds(1));
  heart_->SendNodeInfo(std::chrono::seconds(1));
  centre_.Close();
  heart_->SendHeartUp(std::chrono::seconds(1));
  heart_->SendNodeInfo(std::chrono::seconds(1));
  EXPECT_EQ(centre_.Heartbeats().size(), 1u);
  EXPECT_EQ(centre_.Statuses().size(), 1u);
}

TEST(HeartUpBusTest, TheBusFeedsTheSyncStateAndTheErrorRing) {
  testsupport::TempDir dir("heartup_bus");
  testsupport::WriteText(dir / "c.toml", "[http]\nlistenAddr = \"127.0.0.1:1\"\n");
  auto wrapper = conf::New((dir / "c.toml").string());
  ASSERT_TRUE(wrapper.ok());
  auto bus = sub::New();
  cron::Hub hub;
  auto heart = NewHeartUp(*wrapper,
                          Deps{logkit::Logger(), std::make_shared<FakeProxy>(),
                               std::make_shared<stats::FlowStats>((dir / "m.log").string(), hub),
                               std::make_shared<stats::ReportCountStats>(&hub),
                               []() -> xerrors::Result<std::string> { return std::string("n"); },
                               std::make_shared<FakeHost>(), "v"},
                          *bus);
  ASSERT_TRUE(heart.ok());
  bus->TouchTopic<int>(service::kSyncSetNodeConfigStateTopic).Publish(1);
  bus->TouchTopic<std::string>("log-subject").Publish("2026-12-17T08:00:00Z boom");
  ASSERT_TRUE(testsupport::WaitFor([&] {
    auto info = (*heart)->GetNodeInfo();
    return info.sync_status() == 1 && info.error_log_size() == 1;
  }));
  EXPECT_EQ((*heart)->GetNodeInfo().error_log(0), "2026-12-17T08:00:00Z boom");
}

}  // namespace
}  // namespace heartup
