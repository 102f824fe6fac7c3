// Both ends of the plug-in files: the generator writes a whole json/ folder
// through its render loop, and the edge plug-in's loader reads every file
// of it without a complaint.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/atscfggen/generator.h"
#include "internal/atscfggen/testing_store.h"
#include "internal/sub/sub.h"
#include "plugins/tavrel/config/global_config.h"

namespace {

using atscfggen::testing::MakeSite;

// Only the loopback interface, which carries the node's address.
class Loopback final : public atscfggen::exact::NetInterfaceSource {
 public:
  xerrors::Result<std::vector<std::string>> Interfaces() override { return std::vector<std::string>{"lo"}; }
  xerrors::Result<std::vector<std::string>> Addresses(const std::string&) override {
    return std::vector<std::string>{"127.0.0.1"};
  }
};

// Serve runs on its own thread, and the tests learn that files are written by counting
// "config-flush" messages. SetUp waits for the first of them, so a test's own render is counted
// from the second.
class GeneratedJsonFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = atscfggen::testing::FolderConf(store_);
    // Subscribed before the Serve thread starts, so the first flush cannot slip by uncounted. The
    // lock is needed because the test thread reads the same counter in WaitFlushes.
    bus_->SubscriptTopic("config-flush", [this](const std::vector<std::string>&) {
      std::lock_guard l(mu_);
      ++flushes_;
      cv_.notify_all();
    });
    atscfggen::GeneratorOptions options;
    // The generator gets a pointer to interfaces_ and a reference to the bus. Both members are
    // declared before gen_, so they are destroyed after it.
    options.interfaces = &interfaces_;
    gen_ = std::make_unique<atscfggen::Generator>(store_.logger, store_.data, store_.repo, conf_, nullptr, *bus_,
                                                  options);
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background());
    cancel_ = cancel;
    // The init-capture gives the thread its own ctx, which outlives the local one of SetUp.
    serve_ = std::thread([this, ctx = ctx] { (void)gen_->Serve(ctx); });
    WaitFlushes(1);
  }
  void TearDown() override {
    // Cancel has to come before join, which would otherwise wait on a Serve nobody told to stop.
    // The join must happen before the members go away, since the thread uses gen_.
    cancel_();
    serve_.join();
    // The flag is global to the process, so it is cleared for the next test.
    tavrel::g_config_initialized.store(false);
  }
  // n is a running total since SetUp, not a number of further flushes: with one already counted,
  // WaitFlushes(2) waits for one more.
  void WaitFlushes(int n) {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return flushes_ >= n; }));
  }
  void PutNode() {
    atscfggen::model::NodeConfig node;
    node.set_id("node-1");
    node.add_public_ip("127.0.0.1");
    node.add_waf_rules();  // the control centre's placeholder
    // All three writes share one transaction callback, and the first error ends it early.
    store_.MustUpdate([&](const xsync::Context& tx) -> xerrors::Error {
      if (auto err = store_.repo->SetNodeConfig(tx, node); err) return err;
      if (auto err = store_.repo->SetGlobalFirewall(tx, node); err) return err;
      return store_.repo->SetListenIP(tx, {"127.0.0.1"});
    });
  }
  // Renders and loads the folder the way the proxy's start does.
  nlohmann::json RenderAndLoad(int flushes) {
    gen_->startRender();
    WaitFlushes(flushes);
    // Cleared after the flush and before the load, so a true value afterwards comes from this
    // load.
    tavrel::g_config_initialized.store(false);
    loader_.setConfigDir(conf_.tsOriginConfigPath);
    return loader_.parseLocalConfigFiles("");
  }

  atscfggen::testing::Store store_;
  entity::ConfigurationOption conf_;
  std::unique_ptr<sub::CenterSub> bus_ = sub::New();
  Loopback interfaces_;
  std::unique_ptr<atscfggen::Generator> gen_;
  std::thread serve_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  int flushes_ = 0;
  tavrel::GlobalConfig loader_;
};

TEST_F(GeneratedJsonFolderTest, ANodeWithoutSitesLoads) {
  PutNode();
  auto reply = RenderAndLoad(2);
  EXPECT_EQ(reply.dump(), R"({"status":"ok"})");
  EXPECT_TRUE(tavrel::g_config_initialized.load());
  // The plug-in's own fixture holds the same bytes: both ends keep one source.
  for (const char* name : {"localhost.json", "127.0.0.1.json", "node.json"}) {
    EXPECT_EQ(testsupport::ReadText(store_.dir / "etc" / "json" / name),
              testsupport::ReadText(std::filesystem::path(TAVREL_TESTDATA_DIR) / "node_without_sites" / "json" / name))
        << name;
  }
}

TEST_F(GeneratedJsonFolderTest, ASiteWithApexWildcardAndWwwHostsLoads) {
  PutNode();
  auto site = MakeSite({.hosts = {{"@", "192.0.2.1", 1}, {"*", "192.0.2.2", 2, 8443}, {"www", "192.0.2.3", 1}}});
  atscfggen::model::ExtraSiteConfig extra;
  extra.set_origin_connect_timeout(7);
  atscfggen::model::ExtraSecurityConfig security;
  security.set_security_level(2);
  auto err = atscfggen::testing::PutWholeSite(*gen_, store_, site, extra, security);
  ASSERT_FALSE(err) << err.ToString();
  auto reply = RenderAndLoad(2);
  EXPECT_EQ(reply.dump(), R"({"status":"ok"})");
  for (const char* host : {"example.com", "*.example.com", "www.example.com"}) {
    EXPECT_TRUE(std::filesystem::exists(store_.dir / "etc" / "json" / (std::string(host) + ".json"))) << host;
    // The timeout set as 7 on the site reads back as 7000 for each host, the wildcard name
    // included.
    EXPECT_EQ(loader_.getOriginConnectTimeout(host), 7000) << host;
  }
}

}  // namespace
