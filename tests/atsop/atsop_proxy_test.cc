// The proxy operator against a real Traffic Server: a launch script runs
// traffic_manager on a private runroot, the control tool is traffic_ctl on
// it, the edge plug-in answers the local control API on port 80 of a
// private network namespace.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/atsop/operator.h"
#include "tests/support/managed_proxy.h"
#include "tests/support/proxy_harness.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using proxytest::HttpRequest;
using proxytest::HttpResponse;
using proxytest::Origin;
using proxytest::ProxyHarness;
using proxytest::ProxyOptions;
namespace edgejson = proxytest::edgejson;

constexpr uint16_t kProxyPort = 80;
constexpr int kWaitMs = 30000;

std::string g_network_error;

class PrivateNetwork : public ::testing::Environment {
 public:
  void SetUp() override { g_network_error = proxytest::enterPrivateNetwork(); }
};
[[maybe_unused]] const auto* const g_network = ::testing::AddGlobalTestEnvironment(new PrivateNetwork);

char cacheLookup(const HttpResponse& r) {
  const std::string via = r.header("Via");
  auto at = via.find("[c");
  return at == std::string::npos || at + 2 >= via.size() ? '?' : via[at + 2];
}

class GeneratorStub final : public atsop::GeneratorQueries {
 public:
  xerrors::Result<std::vector<std::string>> GetDomains() override { return std::vector<std::string>{"site.test"}; }
  xerrors::Result<std::string> CalculateUnReloadableMd5() override {
    std::lock_guard l(mu);
    return md5;
  }
  xerrors::Result<bool> GetParentSourceIsHTTPS(const std::string&) override { return false; }
  xerrors::Result<int32_t> GetSiteCacheLevel(const std::string&) override { return atsop::kCacheLevelStandard; }
  xerrors::Result<std::vector<std::string>> GetParentsByDomainID(const std::string&) override {
    return std::vector<std::string>{parent};
  }
  xerrors::Result<std::string> GetParentBySubdomain(const std::string&, const std::string&) override { return parent; }

  std::mutex mu;
  std::string md5 = "00000000000000000000000000000001";
  std::string parent;  // the origin's host:port, as remap.config names it
};

class OperatorProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_network_error.empty()) GTEST_SKIP() << "no private network namespace: " << g_network_error;
    origin_ = std::make_unique<Origin>([](const std::string&, const std::string& path) {
      Origin::Reply reply;
      reply.headers = {{"Cache-Control", "max-age=600"}, {"Content-Type", "text/plain"}};
      reply.body = "origin says " + path;
      return reply;
    });
    ASSERT_EQ(origin_->start(), "");
    const std::string origin = "127.0.0.1:" + std::to_string(origin_->port());
    stub_->parent = origin;

    ProxyOptions options;
    options.port = kProxyPort;
    options.plugins = {TAVREL_PLUGIN_PATH};
    options.remap_lines = {"map http://site.test/ http://" + origin + "/",
                           "map http://a.w.test/ http://" + origin + "/"};
    options.extra_records = {"CONFIG proxy.config.lm.pserver_timeout_secs INT 0",
                             "CONFIG proxy.config.lm.pserver_timeout_msecs INT 100"};
    proxy_ = std::make_unique<ProxyHarness>(options);
    ASSERT_EQ(proxy_->prepare(), "");
    ASSERT_EQ(edgejson::writeNodeFolder(proxy_->jsonDir(), {{"site.test", edgejson::cachedSite()}}), "");

    const std::string root = proxy_->root();
    ASSERT_EQ(proxytest::writeManagedProxyScripts(root, proxy_->runtimeDir(), TS_BINDIR,
                                                  {{"TS_RUNROOT", root + "/runroot.yaml"}}, &scripts_),
              "");
    launch_ = scripts_.launch;
    ctl_ = scripts_.ctl;

    std::ofstream(dir_ / "config.toml") << "[http]\nlistenAddr = \"127.0.0.1:1\"\n[confOption]\n"
                                           "IPResourcePath = \"missing.dat\"\n";
    auto w = conf::New((dir_ / "config.toml").string());
    ASSERT_TRUE(w.ok());
    auto db = sqlite::Database::Open((dir_ / "node.db").string());
    ASSERT_TRUE(db.ok());
    db_ = *db;

    entity::AtsConfiguration opts;
    opts.launchShellPath = launch_;
    opts.ctlShellPath = ctl_;
    opts.checkIsRunningInternal = 1;
    atsop::Seams seams;
    seams.queries = stub_;
    seams.core_dir = (dir_ / "core").string();
    seams.sysctl_conf = (dir_ / "sysctl.conf").string();
    seams.sysctl_program = "/bin/true";
    seams.bbr_module = (dir_ / "none.ko").string();
    seams.core_ticks = [] { return std::make_shared<cron::Ticks>(); };
    seams.env_switch = [](const std::string&) { return false; };
    auto op = atsop::OperatorImpl::Build(db_, obs_.logger, *bus_, *w, opts, seams);
    ASSERT_TRUE(op.ok()) << op.error().ToString();
    op_ = *op;
    wrapper_ = *w;
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
    cancel_ = cancel;
    served_ = std::async(std::launch::async, [this, ctx = ctx] { return op_->Serve(ctx); });
  }

  void TearDown() override {
    if (cancel_) {
      cancel_();
      served_.get();
    }
    op_.reset();
    if (proxy_) {
      (void)system((launch_ + " stop").c_str());
      proxytest::killProxy(scripts_);
    }
    proxy_.reset();
    origin_.reset();
  }

  std::vector<std::string> Launches() { return scripts_.launches(); }

  HttpResponse Get(const std::string& host, const std::string& target) {
    HttpRequest request;
    request.host = host;
    request.target = target;
    return proxytest::fetch(kProxyPort, request);
  }

  void Flush(const std::vector<std::string>& files) {
    bus_->TouchTopic<std::vector<std::string>>("config-flush").Publish(files);
  }

  // Starts the proxy as an order and waits until the monitor has seen it.
  void StartProxy() {
    xerrors::Error err = op_->StartATS();
    // The proxy may take longer than the start's own 2 s look.
    EXPECT_TRUE(testsupport::WaitFor([&] { return op_->AtsIsRunning(); }, kWaitMs))
        << (err ? err.ToString() : "") << scripts_.managerOutput();
  }

  std::string Diagnostics() { return proxy_->diagnostics() + scripts_.managerOutput(); }

  testsupport::TempDir dir_{"atsop_proxy"};
  logkit::Observer obs_ = logkit::NewObserver();
  std::unique_ptr<sub::CenterSub> bus_ = sub::New();
  std::shared_ptr<GeneratorStub> stub_ = std::make_shared<GeneratorStub>();
  std::unique_ptr<Origin> origin_;
  std::unique_ptr<ProxyHarness> proxy_;
  proxytest::ManagedProxyScripts scripts_;
  std::string launch_, ctl_;
  std::shared_ptr<sqlite::Database> db_;
  std::shared_ptr<conf::Wrapper> wrapper_;
  std::shared_ptr<atsop::OperatorImpl> op_;
  xsync::CancelFunc cancel_;
  std::future<xerrors::Error> served_;
};

TEST_F(OperatorProxyTest, StartKeepRunningAndStop) {
  StartProxy();
  EXPECT_EQ(db_->QueryRow("SELECT is_running FROM stats WHERE id = 1")->Int(0), 1);
  EXPECT_EQ(Get("site.test", "/x").status, 200) << Diagnostics();
  // The running callbacks asked the plug-in to load the IP database; it
  // answers that the file is not in its runtime folder.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    for (const auto& e : obs_.logs->FilterMessage("请求更新ip文件接口失败")) {
      if (e.json.find("fail") != std::string::npos) return true;
    }
    return false;
  }, kWaitMs));

  // The proxy dies (manager and server at once, so nothing but the operator
  // brings it back): the monitor sees it and keep-running starts it again.
  const size_t launches = Launches().size();
  proxytest::killProxy(scripts_);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !op_->AtsIsRunning(); }, kWaitMs));
  ASSERT_TRUE(testsupport::WaitFor([&] { return op_->AtsIsRunning(); }, kWaitMs)) << Diagnostics();
  auto after = Launches();
  ASSERT_GT(after.size(), launches);
  EXPECT_EQ(after[launches], "start");
  EXPECT_TRUE(testsupport::WaitFor([&] { return Get("site.test", "/y").status == 200; }, kWaitMs)) << Diagnostics();

  // A forced stop: stored, and nothing starts the proxy again.
  EXPECT_FALSE(op_->StopATS()) << Diagnostics();
  EXPECT_EQ(db_->QueryRow("SELECT is_running FROM stats WHERE id = 1")->Int(0), 2);
  ASSERT_TRUE(testsupport::WaitFor([&] { return !op_->AtsIsRunning(); }, kWaitMs));
  const size_t stopped = Launches().size();
  // Several check periods with the proxy down.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(Launches().size(), stopped);
  EXPECT_FALSE(op_->AtsIsRunning());
}

TEST_F(OperatorProxyTest, FingerprintChangeRestartsThenHostFileChangesAreReloaded) {
  StartProxy();
  const size_t launches = Launches().size();
  // The stored fingerprint is "UNKNOWN": the first change restarts. A
  // restart that is not up 2 s later fails and waits for the next change.
  Flush({proxy_->configDir() + "/records.config"});
  size_t failures = 0;
  ASSERT_TRUE(testsupport::WaitFor([&] {
    if (obs_.logs->FilterMessage("重载ats失败").size() > failures) {
      ++failures;
      Flush({proxy_->configDir() + "/records.config"});
    }
    return op_->StoredFingerprint() == stub_->md5;
  }, kWaitMs)) << Diagnostics();
  EXPECT_EQ(Launches().at(launches), "restart");
  const size_t failed_restarts = obs_.logs->FilterMessage("重载ats失败").size();
  ASSERT_TRUE(testsupport::WaitFor([&] { return op_->AtsIsRunning(); }, kWaitMs));
  ASSERT_TRUE(testsupport::WaitFor([&] { return Get("site.test", "/z").status == 200; }, kWaitMs));

  // A changed host file and a new wildcard host: three proxy reloads and
  // the plug-in's reload answered ok.
  edgejson::Json owing = edgejson::defaultSite();
  owing["in_arrears"] = true;
  owing["CustomPages"]["pages"] = edgejson::customPages({{"proxy_in_arrears", "now owing"}});
  ASSERT_EQ(edgejson::writeSite(proxy_->jsonDir(), "site.test", owing), "");
  ASSERT_EQ(edgejson::writeSite(proxy_->jsonDir(), "*.w.test", owing), "");
  Flush({proxy_->jsonDir() + "/site.test.json", proxy_->jsonDir() + "/*.w.test.json",
         proxy_->jsonDir() + "/*.w.test_sec.json"});
  ASSERT_TRUE(testsupport::WaitFor([&] { return obs_.logs->FilterMessage("changed files").size() == 1; }, kWaitMs));
  ASSERT_TRUE(testsupport::WaitFor([&] { return op_->PendingFiles().empty(); }, kWaitMs));
  EXPECT_EQ(obs_.logs->FilterMessage("reload ats config").size(), 3u);
  EXPECT_EQ(obs_.logs->FilterMessage("重载ats失败").size(), failed_restarts);
  for (const char* host : {"site.test", "a.w.test"}) {
    EXPECT_TRUE(testsupport::WaitFor([&] { return Get(host, "/page").body == "now owing"; }, kWaitMs)) << host;
  }

  // Removing the wildcard host removes its record in the plug-in.
  fs::remove(proxy_->jsonDir() + "/*.w.test.json");
  fs::remove(proxy_->jsonDir() + "/*.w.test_sec.json");
  Flush({proxy_->jsonDir() + "/*.w.test.json", proxy_->jsonDir() + "/*.w.test_sec.json"});
  ASSERT_TRUE(testsupport::WaitFor([&] { return obs_.logs->FilterMessage("changed files").size() == 2; }, kWaitMs));
  ASSERT_TRUE(testsupport::WaitFor([&] { return op_->PendingFiles().empty(); }, kWaitMs));
  EXPECT_EQ(obs_.logs->FilterMessage("重载ats失败").size(), failed_restarts);
  // The pending list may be empty before the operator has taken the files
  // in: poll the proxy itself.
  HttpResponse plain;
  EXPECT_TRUE(testsupport::WaitFor(
      [&] {
        plain = Get("a.w.test", "/page");
        return plain.status == 200;
      },
      kWaitMs));
  EXPECT_EQ(plain.body, "origin says /page");
}

TEST_F(OperatorProxyTest, APurgedEscapedUrlMissesNext) {
  StartProxy();
  ASSERT_EQ(Get("site.test", "/a%20b.png").status, 200);
  ASSERT_TRUE(testsupport::WaitFor([&] { return cacheLookup(Get("site.test", "/a%20b.png")) == 'H'; }, kWaitMs));
  const int before = origin_->requests("/a%20b.png") + origin_->requests("/a b.png");
  // The scan sees the object once the cache directory is synced: purge
  // until the next request misses.
  ASSERT_TRUE(testsupport::WaitFor([&] {
    if (auto err = op_->ClearCatchForSite("s1", atsop::SiteOp::File, {"http://site.test/a%20b.png?v=1"}); err) {
      ADD_FAILURE() << err.ToString();
      return true;
    }
    return cacheLookup(Get("site.test", "/a%20b.png")) == 'M';
  }, kWaitMs));
  EXPECT_GT(origin_->requests("/a%20b.png") + origin_->requests("/a b.png"), before);
  EXPECT_FALSE(op_->ClearCatchForNode(atsop::NodeOp::All));
}

}  // namespace
