// The generator's service on a real store: start-up, the render loop on a
// FakeClock, the render visitor's files (golden), failed writes, and the
// bound of a render pass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/atscfggen/gen/cache/cache.h"
#include "internal/atscfggen/generator.h"
#include "internal/atscfggen/testing_store.h"
#include "internal/data/configstore/layout.h"
#include "internal/atscfggen/gen/important/important.h"
#include "internal/atscfggen/gen/important/records.h"
#include "internal/mapper/plugin_files.h"
#include "internal/global/errors.h"
#include "internal/sub/sub.h"

namespace atscfggen {
namespace {

using testing::Host;
using testing::MakeSite;
using testing::SiteOrder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::ReadText;

constexpr auto kWait = std::chrono::seconds(20);

// What the bus delivered.
class Events {
 public:
  explicit Events(sub::CenterSub& bus) {
    bus.SubscriptTopic("config-flush", [this](const std::vector<std::string>& files) {
      std::lock_guard l(mu_);
      flushes_.push_back(files);
      cv_.notify_all();
    });
    bus.SubscriptTopic("config-loaded", [this]() {
      std::lock_guard l(mu_);
      ++loaded_;
      cv_.notify_all();
    });
  }
  // Waits until `n` flushes arrived; returns them.
  std::vector<std::vector<std::string>> Flushes(size_t n) {
    std::unique_lock l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, kWait, [&] { return flushes_.size() >= n; })) << "flushes: " << flushes_.size();
    return flushes_;
  }
  size_t FlushCount() {
    std::lock_guard l(mu_);
    return flushes_.size();
  }
  int Loaded() {
    std::lock_guard l(mu_);
    return loaded_;
  }
  // Waits until `n` "config-loaded" deliveries arrived.
  bool WaitLoaded(int n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return loaded_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::string>> flushes_;
  int loaded_ = 0;
};

// A file system that fails writes of one file name after some bytes.
class FailingFs final : public xfs::FileSystem {
 public:
  std::atomic<bool> armed{false};
  std::string name;  // a path containing it fails
  size_t after = 3;  // bytes written before the failure

  xerrors::Result<xfs::FileInfo> Stat(const std::string& p) override { return os().Stat(p); }
  xerrors::Result<xfs::FileInfo> Lstat(const std::string& p) override { return os().Lstat(p); }
  xerrors::Result<std::string> Readlink(const std::string& p) override { return os().Readlink(p); }
  xerrors::Error Mkdir(const std::string& p, uint32_t m) override { return os().Mkdir(p, m); }
  xerrors::Error MkdirAll(const std::string& p, uint32_t m) override { return os().MkdirAll(p, m); }
  xerrors::Result<std::unique_ptr<xfs::File>> OpenFile(const std::string& p, int flags, uint32_t m) override {
    auto f = os().OpenFile(p, flags, m);
    if (!f.ok() || !armed || p.find(name) == std::string::npos) return f;
    return std::unique_ptr<xfs::File>(std::make_unique<Broken>(std::move(*f), after));
  }
  xerrors::Error Chmod(const std::string& p, uint32_t m) override { return os().Chmod(p, m); }
  xerrors::Error Chown(const std::string& p, int u, int g) override { return os().Chown(p, u, g); }
  xerrors::Error Rename(const std::string& a, const std::string& b) override { return os().Rename(a, b); }
  xerrors::Error Remove(const std::string& p) override { return os().Remove(p); }

 private:
  static xfs::FileSystem& os() { return xfs::OsFs(); }
  class Broken final : public xfs::File {
   public:
    Broken(std::unique_ptr<xfs::File> f, size_t after) : f_(std::move(f)), left_(after) {}
    xerrors::Error Write(std::string_view d) override {
      if (d.size() <= left_) {
        left_ -= d.size();
        return f_->Write(d);
      }
      (void)f_->Write(d.substr(0, left_));
      left_ = 0;
      return xerrors::Error::Plain("write: no space left on device");
    }
    xerrors::Result<xfs::FileInfo> Stat() override { return f_->Stat(); }
    xerrors::Error Chmod(uint32_t m) override { return f_->Chmod(m); }
    xerrors::Error Chown(int u, int g) override { return f_->Chown(u, g); }
    xerrors::Error Sync() override { return f_->Sync(); }
    xerrors::Error Close() override { return f_->Close(); }

   private:
    std::unique_ptr<xfs::File> f_;
    size_t left_;
  };
};

// Two interfaces: lo and eth0 with 192.0.2.1.
class TwoInterfaces final : public exact::NetInterfaceSource {
 public:
  std::atomic<bool> none{false};
  xerrors::Result<std::vector<std::string>> Interfaces() override {
    if (none) return std::vector<std::string>{};
    return std::vector<std::string>{"lo", "eth0"};
  }
  xerrors::Result<std::vector<std::string>> Addresses(const std::string& name) override {
    return name == "lo" ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{"192.0.2.1"};
  }
};

const std::vector<std::string> kDefaultHead = {"url_regex=.* scheme=http action=never-cache",
                                               "url_regex=.* scheme=https action=never-cache"};

class GeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conf_ = testing::FolderConf(store_);
    conf_.additionRawCacheTimes = kDefaultHead;
    conf_.reservedPort = std::vector<uint16_t>{18800};
  }
  void TearDown() override { Stop(); }

  void Start(GeneratorOptions options = {}) {
    options.fs = &fs_;
    options.interfaces = &interfaces_;
    if (!options.on_pass_start) options.on_pass_start = [this] { ++passes_; };
    gen_ = std::make_unique<Generator>(store_.logger, store_.data, store_.repo, conf_, nullptr, *bus_,
                                       std::move(options));
    auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock_));
    cancel_ = cancel;
    serve_ = std::thread([this, ctx = ctx] { serveErr_ = gen_->Serve(ctx); });
    ASSERT_TRUE(gen_->GetDone()->WaitWithContext(xsync::Context::Background()).ok());
    events_.Flushes(1);
  }
  void Stop() {
    StopTicking();
    if (cancel_) cancel_();
    if (serve_.joinable()) serve_.join();
    cancel_ = nullptr;
  }
  // Moves the fake clock on whenever the render task sleeps between sweeps.
  void StartTicking() {
    ticking_ = true;
    ticker_ = std::thread([this] {
      while (ticking_)
        if (clock_.AwaitPending(1, std::chrono::milliseconds(5))) clock_.Advance(std::chrono::milliseconds(1));
    });
  }
  void StopTicking() {
    ticking_ = false;
    if (ticker_.joinable()) ticker_.join();
  }
  // Stores the records the change triggers store for a site, and wakes the
  // render loop.
  void PutSite(corvane::v1::Site site) {
    auto err = testing::PutSiteRecords(*gen_, store_, std::move(site));
    ASSERT_FALSE(err) << err.ToString();
    gen_->startRender();
  }
  void DropSite(const std::string& domain) {
    store_.MustUpdate([&](const xsync::Context& tx) -> xerrors::Error {
      if (auto err = store_.repo->RemoveRemap(tx, domain); err) return err;
      if (auto err = store_.repo->RemoveParent(tx, domain); err) return err;
      if (auto err = store_.repo->RemoveSSLMulticard(tx, domain); err) return err;
      return store_.repo->RemoveAdditionRawCacheForPageRule(tx, domain);
    });
    gen_->startRender();
  }
  std::string Etc(const std::string& name) { return (store_.dir / "etc" / name).string(); }
  std::string File(const std::string& name) { return ReadText(store_.dir / "etc" / name); }

  testing::Store store_;
  entity::ConfigurationOption conf_;
  xsync::FakeClock clock_;
  std::unique_ptr<sub::CenterSub> bus_ = sub::New();
  Events events_{*bus_};
  FailingFs fs_;
  TwoInterfaces interfaces_;
  std::unique_ptr<Generator> gen_;
  std::thread serve_, ticker_;
  std::atomic<bool> ticking_{false};
  std::function<void()> cancel_;
  xerrors::Error serveErr_;
  std::atomic<int> passes_{0};
};

// A site with a plain and a wildcard host under forced HTTPS.
corvane::v1::Site WorkedExample() {
  return MakeSite({.hosts = {{"www", "192.0.2.10", 1}, {"*", "192.0.2.20", 2, 8443}}});
}

const char kWorkedRemap[] =
    "redirect_temporary http://www.example.com:80/ https://www.example.com:443/\n"
    "regex_redirect_temporary http://(.*)\\.example\\.com:80/ https://$1.example.com:443/\n"
    "\n"
    "map https://www.example.com:443/ http://www.example.com\n"
    "regex_map https://(.*)\\.example\\.com:443/ https://parent.wildcard.cdn.example.com\n"
    "\n";
// "strict": stock Traffic Server 9.2 drops a line with "weighted".
const char kWorkedParent[] =
    "dest_domain=www.example.com parent=\"192.0.2.10:80|1\" parent_is_proxy=false round_robin=strict\n"
    "dest_domain=parent.wildcard.cdn.example.com parent=\"192.0.2.20:8443|1\" parent_is_proxy=false "
    "round_robin=strict\n";
const char kWorkedSsl[] = "ssl_cert_name=example.com.cert ssl_key_name=example.com.pri\n";

TEST_F(GeneratorTest, EmptyStoreStartUpAnnouncesNothingAndOpensTheLatch) {
  Start();
  EXPECT_FALSE(store_.observer.logs->FilterMessage("启动首次渲染失败").empty());
  EXPECT_FALSE(store_.observer.logs->FilterMessage("首次配置初始化结束").empty());
  EXPECT_TRUE(gen_->GetDone()->IsDone());
  EXPECT_THAT(events_.Flushes(1)[0], IsEmpty());
  // Every entry carries SERVER=ATSCFGGEN.
  auto starting = store_.observer.logs->FilterMessage("atscfggen starting");
  ASSERT_EQ(starting.size(), 1u);
  ASSERT_NE(starting[0].entry.Find("SERVER"), nullptr);
  // A pass with nothing modified still announces (an empty list).
  StartTicking();
  gen_->startRender();
  EXPECT_THAT(events_.Flushes(2)[1], IsEmpty());
  Stop();
  EXPECT_FALSE(serveErr_) << serveErr_.ToString();
}

TEST_F(GeneratorTest, WorkedExampleGivesTheGoldenFiles) {
  Start();
  StartTicking();
  PutSite(WorkedExample());
  auto flushes = events_.Flushes(2);
  EXPECT_EQ(File("remap.config"), kWorkedRemap);
  EXPECT_EQ(File("parent.config"), kWorkedParent);
  EXPECT_EQ(File("ssl_multicert.config"), kWorkedSsl);
  // cache.config too: the page-rule action removes the site's (absent) text,
  // which touches the composed cache record; it holds only the head lines.
  EXPECT_THAT(flushes[1], ::testing::UnorderedElementsAre(Etc("remap.config"), Etc("parent.config"),
                                                          Etc("ssl_multicert.config"), Etc("cache.config")));
  EXPECT_EQ(File("cache.config"), kDefaultHead[0] + "\n" + kDefaultHead[1] + "\n\n");
  // Files are replaced whole, mode 0644.
  struct stat st {};
  ASSERT_EQ(::stat(Etc("remap.config").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(store_.dir.Names(), ElementsAre("etc", "save"));
}

TEST_F(GeneratorTest, TwoSitesJoinTheirFragmentsAndARemovedSiteLeaves) {
  Start();
  StartTicking();
  PutSite(WorkedExample());
  events_.Flushes(2);
  auto net = MakeSite({.id = "s2", .domain = "example.net", .mode = 1, .hosts = {{"@", "192.0.2.30"}}});
  PutSite(net);
  events_.Flushes(3);
  const std::string netRemap = "\nmap http://example.net:80/ http://example.net\n\n";
  EXPECT_EQ(File("remap.config"), std::string(kWorkedRemap) + "\n" + netRemap);
  EXPECT_EQ(File("parent.config"), std::string(kWorkedParent) + "\n" +
                                       "dest_domain=example.net parent=\"192.0.2.30:80|1\" parent_is_proxy=false "
                                       "round_robin=strict\n");
  // ForceHTTP: no certificate fragment for example.net.
  EXPECT_EQ(File("ssl_multicert.config"), kWorkedSsl);
  DropSite("example.com");
  events_.Flushes(4);
  EXPECT_EQ(File("remap.config"), netRemap);
  EXPECT_EQ(File("ssl_multicert.config"), "");
}

TEST_F(GeneratorTest, CacheConfigFromFixedRulesAndPageRules) {
  Start();
  StartTicking();
  model::NodeConfig node;
  auto* fixed = node.add_fixed_cache_config();
  fixed->add_file_type("jpg");
  fixed->set_cache_ttl(24);
  auto text = cache::FixedCacheText(node);
  ASSERT_TRUE(text.ok());
  store_.MustUpdate([&](const xsync::Context& tx) { return store_.repo->SetGlobalFixedCacheConfig(tx, *text); });
  auto site = WorkedExample();
  auto* rule = site.mutable_page_rule_config()->add_data();
  rule->set_property(1);
  rule->set_url("www.example.com/static/*");
  rule->set_is_enabled(true);
  rule->add_options()->set_edge_cache_ttl(600);
  PutSite(site);
  auto flushes = events_.Flushes(2);
  EXPECT_THAT(flushes[1], ::testing::Contains(Etc("cache.config")));
  EXPECT_EQ(File("cache.config"),
            "url_regex=.* scheme=http action=never-cache\n"
            "url_regex=.* scheme=https action=never-cache\n"
            "url_regex=.* suffix=jpg ttl-in-cache=1d0m0s\n"
            "\n"
            "\n"
            "url_regex=www.example.com/static/.* ttl-in-cache=10m0s");
  // Decided: a site that loses its last edge-cache TTL loses its text.
  site.mutable_page_rule_config()->clear_data();
  PutSite(site);
  events_.Flushes(3);
  EXPECT_EQ(File("cache.config"),
            "url_regex=.* scheme=http action=never-cache\n"
            "url_regex=.* scheme=https action=never-cache\n"
            "url_regex=.* suffix=jpg ttl-in-cache=1d0m0s\n"
            "\n"
            "\n");
}

TEST_F(GeneratorTest, ConfigLoadedOncePerProcessAfterTheSweepCommits) {
  Start();
  StartTicking();
  model::NodeConfig node;
  node.set_id("node-1");
  store_.MustUpdate([&](const xsync::Context& tx) { return store_.repo->SetNodeConfig(tx, node); });
  gen_->startRender();
  auto flushes = events_.Flushes(2);
  EXPECT_THAT(flushes[1], ::testing::Contains((store_.dir / "save" / "node.config").string()));
  EXPECT_EQ(ReadText(store_.dir / "save" / "node.config"), R"({"id":"node-1"})");
  node.set_id("node-2");
  store_.MustUpdate([&](const xsync::Context& tx) { return store_.repo->SetNodeConfig(tx, node); });
  gen_->startRender();
  events_.Flushes(3);
  EXPECT_EQ(ReadText(store_.dir / "save" / "node.config"), R"({"id":"node-2"})");
  ASSERT_TRUE(events_.WaitLoaded(1));
  // A supervisor restart of the service does not publish it again.
  Stop();
  serve_ = std::thread();
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock_));
  cancel_ = cancel;
  serve_ = std::thread([this, ctx = ctx] { serveErr_ = gen_->Serve(ctx); });
  events_.Flushes(4);
  StartTicking();
  store_.MustUpdate([&](const xsync::Context& tx) { return store_.repo->SetNodeConfig(tx, node); });
  gen_->startRender();
  events_.Flushes(5);
  EXPECT_EQ(events_.Loaded(), 1);
}

TEST_F(GeneratorTest, AFailedWriteKeepsTheOldBytesAndTheMarkAndIsAnnouncedWithTheNextPass) {
  Start();
  StartTicking();
  PutSite(WorkedExample());
  events_.Flushes(2);
  // The next version of the site fails in the middle of parent.config.
  fs_.name = "parent.config";
  fs_.armed = true;
  auto site = WorkedExample();
  site.mutable_subdomain()->mutable_data(0)->set_value("192.0.2.11");
  PutSite(site);
  ASSERT_TRUE(store_.WaitLog("渲染配置文件失败"));
  EXPECT_EQ(File("parent.config"), kWorkedParent);  // old bytes
  EXPECT_EQ(events_.FlushCount(), 2u);              // nothing announced
  // No temporary file is left beside the target.
  for (const auto& e : std::filesystem::directory_iterator(store_.dir / "etc"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  // The mark stayed: the next pass writes the file.
  fs_.armed = false;
  gen_->startRender();
  auto flushes = events_.Flushes(3);
  EXPECT_NE(File("parent.config").find("192.0.2.11:80|1"), std::string::npos);
  EXPECT_THAT(flushes[2], ::testing::Contains(Etc("parent.config")));
  // Each path once, at its first position.
  std::set<std::string> unique(flushes[2].begin(), flushes[2].end());
  EXPECT_EQ(unique.size(), flushes[2].size());
}

// A site order whose stored bytes do not decode fails the pass where its
// file is made (on the writer threads), leaves the file and keeps its mark:
// the order stored again reaches the file.
TEST_F(GeneratorTest, AnUndecodableSiteOrderFailsThePassAndKeepsItsMark) {
  Start();
  StartTicking();
  auto store = [&](const std::string& bytes) {
    store_.MustUpdate([&](const xsync::Context& tx) {
      return configstore::layout().rawDomain->Set(tx, "example.com", bytes);
    });
    gen_->startRender();
  };
  auto site = WorkedExample();
  store(site.SerializeAsString());
  events_.Flushes(2);
  const std::filesystem::path mapping = store_.dir / "save" / "example.com.config";
  const std::string before = ReadText(mapping);
  ASSERT_NE(before.find("u1"), std::string::npos) << before;
  store(std::string("\xff\xff", 2));
  ASSERT_TRUE(store_.WaitLog("渲染配置文件失败"));
  EXPECT_EQ(ReadText(mapping), before);
  EXPECT_EQ(events_.FlushCount(), 2u);  // nothing announced
  site.set_user_id("u2");
  store(site.SerializeAsString());
  auto flushes = events_.Flushes(3);
  EXPECT_THAT(flushes[2], ::testing::Contains(mapping.string()));
  EXPECT_NE(ReadText(mapping).find("u2"), std::string::npos) << ReadText(mapping);
}

TEST_F(GeneratorTest, ConfigLoadedWaitsForTheSweepToCommit) {
  // node.config is written, then a later record of the same sweep fails:
  // the sweep rolls back and nothing is published.
  Start();
  StartTicking();
  fs_.name = "remap.config";
  fs_.after = 0;
  fs_.armed = true;
  model::NodeConfig node;
  node.set_id("n");
  store_.MustUpdate([&](const xsync::Context& tx) -> xerrors::Error {
    if (auto err = store_.repo->SetNodeConfig(tx, node); err) return err;
    return store_.repo->SetRenderedRemap(tx, "a.example", "\n\n");
  });
  gen_->startRender();
  ASSERT_TRUE(store_.WaitLog("渲染配置文件失败"));
  EXPECT_EQ(events_.Loaded(), 0);
  fs_.armed = false;
  gen_->startRender();
  events_.Flushes(2);
  EXPECT_TRUE(events_.WaitLoaded(1));
}

TEST_F(GeneratorTest, WakeUpsDuringAPassCoalesceIntoOneMorePass) {
  Start();
  PutSite(WorkedExample());  // pass 1 needs several sweeps, 1 ms apart
  ASSERT_TRUE(clock_.AwaitPending(1));  // pass 1 sleeps between sweeps
  EXPECT_EQ(passes_.load(), 1);
  for (int i = 0; i < 10; ++i) gen_->startRender();
  StartTicking();
  auto flushes = events_.Flushes(3);
  EXPECT_FALSE(flushes[1].empty());
  EXPECT_THAT(flushes[2], IsEmpty());
  EXPECT_EQ(passes_.load(), 2);
  // One more wake-up: one more pass, nothing left over from the burst.
  gen_->startRender();
  events_.Flushes(4);
  EXPECT_EQ(passes_.load(), 3);
}

TEST_F(GeneratorTest, RawCacheFragmentsAreStoredRemovedOrSkipped) {
  Start();
  model::RawCacheData data;
  data.add_subdomains("a.example");
  data.add_cache_suffix("js");
  auto& r = gen_->render();
  store_.MustUpdate([&](const xsync::Context& tx) -> xerrors::Error {
    r.BeginSweep();
    if (auto err = r.VisitRawCache(tx, "id1", "a.example", &data); err) return err;
    model::RawCacheData empty;
    if (auto err = r.VisitRawCache(tx, "id2", "b.example", &empty); err) return err;
    if (auto err = r.VisitRawCache(tx, "id3", "a.example", nullptr); err) return err;
    // A subdomain that would match every host: refused and logged, and the
    // pass goes on.
    model::RawCacheData everything = data;
    everything.add_subdomains("*.");
    if (auto err = r.VisitRawCache(tx, "id4", "c.example", &everything); err) return err;
    EXPECT_EQ(r.SweepFlushes(), 4u);  // every case clears its mark
    return {};
  });
  auto refused = store_.observer.logs->FilterMessage("渲染缓存规则失败");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].json.find("\"domain\":\"c.example\""), std::string::npos) << refused[0].json;
  // The whole-render visitor never renders fragments.
  RenderAll all(&r);
  store_.MustUpdate([&](const xsync::Context& tx) -> xerrors::Error {
    r.BeginSweep();
    EXPECT_FALSE(all.VisitRawCache(tx, "id1", "a.example", &data));
    EXPECT_EQ(r.SweepFlushes(), 0u);
    return {};
  });
}

// A domain's suffix rules that reached cache.config, then its record in a
// form that is refused (a subdomain that would match every host): the
// fragment step logs it, drops the domain's fragment and clears the mark,
// and the next pass writes cache.config without the earlier rules. Nothing
// sticks: the pass after that has nothing to write, and the record made
// valid again is written as before. No stored kind hands these records to
// the render visitor, so the test plays the store's part in the fragment
// step; cache.config comes from the real pass.
TEST_F(GeneratorTest, ARefusedRawCacheRecordTakesItsEarlierRulesOutOfCacheConfig) {
  Start();
  StartTicking();
  auto& r = gen_->render();
  // Visits the record in a sweep of its own; returns the marks cleared.
  auto visit = [&](const model::RawCacheData& d) {
    uint64_t cleared = 0;
    store_.MustUpdate([&](const xsync::Context& tx) -> xerrors::Error {
      r.BeginSweep();
      auto err = r.VisitRawCache(tx, "raw-1", "a.example", &d);
      cleared = r.SweepFlushes();
      return err;
    });
    gen_->startRender();
    return cleared;
  };
  model::RawCacheData valid;
  valid.add_subdomains("a.example");
  valid.add_cache_suffix("js");
  EXPECT_EQ(visit(valid), 1u);
  EXPECT_THAT(events_.Flushes(2)[1], ::testing::Contains(Etc("cache.config")));
  const std::string withRules = File("cache.config");
  ASSERT_NE(withRules.find("a.example"), std::string::npos) << withRules;

  model::RawCacheData refused = valid;
  refused.add_subdomains("*.");
  EXPECT_EQ(visit(refused), 1u);
  auto logged = store_.observer.logs->FilterMessage("渲染缓存规则失败");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].json.find("\"domain\":\"a.example\""), std::string::npos) << logged[0].json;
  EXPECT_THAT(events_.Flushes(3)[2], ::testing::Contains(Etc("cache.config")));
  EXPECT_EQ(File("cache.config"), kDefaultHead[0] + "\n" + kDefaultHead[1] + "\n\n");

  gen_->startRender();
  EXPECT_THAT(events_.Flushes(4)[3], IsEmpty());
  EXPECT_THAT(store_.observer.logs->FilterMessage("渲染未前进"), IsEmpty());
  EXPECT_EQ(visit(valid), 1u);
  EXPECT_THAT(events_.Flushes(5)[4], ::testing::Contains(Etc("cache.config")));
  EXPECT_EQ(File("cache.config"), withRules);
  EXPECT_EQ(store_.observer.logs->FilterMessage("渲染缓存规则失败").size(), 1u);
}

// ---- plug-in JSON, certificate and mapping files ---------------------------------------

class FileVisitTest : public GeneratorTest {
 protected:
  // Runs `fn` in a write transaction with a fresh sweep; returns the marks
  // it cleared.
  uint64_t Visit(const std::function<xerrors::Error(const xsync::Context&, RenderVisitor&)>& fn) {
    auto& r = gen_->render();
    uint64_t flushed = 0;
    store_.MustUpdate([&](const xsync::Context& tx) -> xerrors::Error {
      r.BeginSweep();
      auto err = fn(tx, r);
      flushed = r.SweepFlushes();
      return err;
    });
    return flushed;
  }
  uint32_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }
  bool Exists(const std::string& path) { return std::filesystem::exists(path); }
};

TEST_F(FileVisitTest, HostFilesFollowTheNameRuleAndGoWithTheirHost) {
  Start();
  model::ExtraSiteConfig site;
  site.set_origin_connect_timeout(30);
  site.set_origin_host("www.example.com");
  model::ExtraSecurityConfig security;
  security.set_security_level(2);
  EXPECT_EQ(Visit([&](const xsync::Context& tx, RenderVisitor& r) -> xerrors::Error {
              if (auto err = r.VisitRenderedExtraSiteConfig(tx, "i1", "@.example.com", &site); err) return err;
              if (auto err = r.VisitRenderedExtraSiteConfig(tx, "i2", "*.example.com", &site); err) return err;
              return r.VisitRenderedExtraSecurity(tx, "i3", "@.example.com", &security);
            }),
            3u);
  EXPECT_EQ(File("json/example.com.json"), mapper::HostJsonFile(site));
  EXPECT_EQ(File("json/*.example.com.json"), mapper::HostJsonFile(site));
  EXPECT_EQ(File("json/example.com_sec.json"), mapper::HostSecurityJsonFile(security));
  EXPECT_EQ(Mode(Etc("json/example.com.json")), 0644u);
  // A host no longer served loses its files; a file already gone is fine.
  EXPECT_EQ(Visit([&](const xsync::Context& tx, RenderVisitor& r) -> xerrors::Error {
              if (auto err = r.VisitRenderedExtraSiteConfig(tx, "i1", "@.example.com", nullptr); err) return err;
              if (auto err = r.VisitRenderedExtraSecurity(tx, "i3", "@.example.com", nullptr); err) return err;
              return r.VisitRenderedExtraSecurity(tx, "i4", "gone.example.com", nullptr);
            }),
            3u);
  EXPECT_FALSE(Exists(Etc("json/example.com.json")));
  EXPECT_FALSE(Exists(Etc("json/example.com_sec.json")));
  EXPECT_TRUE(Exists(Etc("json/*.example.com.json")));
  EXPECT_THAT(gen_->render().ModifiedFiles(),
              ElementsAre(Etc("json/example.com.json"), Etc("json/*.example.com.json"), Etc("json/example.com_sec.json"),
                          Etc("json/gone.example.com_sec.json")));
}

TEST_F(FileVisitTest, CertificateAndKeyWithTheirModes) {
  Start();
  model::CertPack pack;
  pack.set_domain("example.com");
  pack.set_cert("-----BEGIN CERTIFICATE-----\nabc\n");
  pack.set_pri("-----BEGIN PRIVATE KEY-----\nxyz\n");
  EXPECT_EQ(Visit([&](const xsync::Context& tx, RenderVisitor& r) {
              return r.VisitCertPack(tx, "c1", "example.com", &pack);
            }),
            1u);
  EXPECT_EQ(File("ssl/example.com.cert"), pack.cert());
  EXPECT_EQ(File("ssl/example.com.pri"), pack.pri());
  EXPECT_EQ(Mode(Etc("ssl/example.com.cert")), 0644u);
  EXPECT_EQ(Mode(Etc("ssl/example.com.pri")), 0600u);
  EXPECT_THAT(gen_->render().ModifiedFiles(), ElementsAre(Etc("ssl/example.com.cert"), Etc("ssl/example.com.pri")));
  Visit([&](const xsync::Context& tx, RenderVisitor& r) { return r.VisitCertPack(tx, "c1", "example.com", nullptr); });
  EXPECT_FALSE(Exists(Etc("ssl/example.com.cert")));
  EXPECT_FALSE(Exists(Etc("ssl/example.com.pri")));
}

TEST_F(FileVisitTest, UnsafeNamesAreNeverWrittenOrDeletedAndLoggedOnce) {
  Start();
  model::ExtraSiteConfig site;
  model::CertPack pack;
  pack.set_cert("c");
  pack.set_pri("k");
  corvane::v1::Site order;
  for (const std::string& bad : std::vector<std::string>{"../etc", "a/b", std::string("a\0b", 3), "a\nb"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Visit([&](const xsync::Context& tx, RenderVisitor& r) -> xerrors::Error {
                if (auto err = r.VisitRenderedExtraSiteConfig(tx, "i", bad, &site); err) return err;
                if (auto err = r.VisitRenderedExtraSecurity(tx, "i", bad, nullptr); err) return err;
                if (auto err = r.VisitCertPack(tx, "i", bad, &pack); err) return err;
                return r.VisitSiteConfig(tx, "i", bad, &order);
              }),
              4u);  // marks cleared all the same
  }
  EXPECT_THAT(gen_->render().ModifiedFiles(), IsEmpty());
  EXPECT_EQ(store_.observer.logs->FilterMessage("拒绝不安全的文件名").size(), 4u);
  // Only the start's own files exist.
  std::vector<std::string> json;
  for (const auto& e : std::filesystem::directory_iterator(store_.dir / "etc" / "json"))
    json.push_back(e.path().filename().string());
  EXPECT_THAT(json, ::testing::UnorderedElementsAre("localhost.json", "127.0.0.1.json"));
  EXPECT_FALSE(Exists(Etc("ssl")));
  for (const auto& e : std::filesystem::directory_iterator(store_.dir / "save"))
    EXPECT_EQ(e.path().filename().string().rfind("config.db", 0), 0u) << e.path();
}

TEST_F(FileVisitTest, NodeJsonDropsTheLonePlaceholderRuleAndKeepsTheOldFileOnABadRule) {
  Start();
  model::NodeConfig node;
  node.add_waf_rules();  // {}: the control centre's placeholder
  Visit([&](const xsync::Context& tx, RenderVisitor& r) { return r.VisitGlobalFirewall(tx, "n", &node); });
  const std::string good = File("json/node.json");
  EXPECT_NE(good.find("\"WafNodeRules\": []"), std::string::npos) << good;
  EXPECT_EQ(good, *mapper::NodeJsonFile(&node));
  model::NodeConfig bad;
  auto* rule = bad.add_waf_rules();
  rule->set_name("r");
  rule->set_expression("true");
  rule->set_operation(static_cast<model::NodeConfig_WAFRule_FirewallMatchOperation>(99));
  EXPECT_EQ(Visit([&](const xsync::Context& tx, RenderVisitor& r) { return r.VisitGlobalFirewall(tx, "n", &bad); }),
            1u);
  EXPECT_EQ(File("json/node.json"), good);
  EXPECT_EQ(store_.observer.logs->FilterMessage("渲染节点防火墙配置失败，配置可能有问题").size(), 1u);
}

TEST_F(FileVisitTest, TrafficStatisticsFromTheHostsInterfaces) {
  Start();
  model::TrafficStatistic stat;
  stat.add_ports(443);
  stat.add_ports(80);
  stat.add_domains("@.example.com");
  stat.add_ips("192.0.2.1");
  Visit([&](const xsync::Context& tx, RenderVisitor& r) { return r.VisitRenderedTrafficStatistic(tx, "t", &stat); });
  const std::string first = File("json/traffic_statistics.json");
  auto want = exact::RenderTrafficStatistic(stat, interfaces_, logkit::Logger());
  ASSERT_TRUE(want.ok() && want->has_value());
  EXPECT_EQ(first, **want);
  EXPECT_NE(first.find("\"eth0\""), std::string::npos);
  // No address of the node matches: the plug-in would refuse the file, so
  // the old one stays and the mark is cleared.
  model::TrafficStatistic unmatched = stat;
  unmatched.set_ips(0, "198.51.100.7");
  EXPECT_EQ(Visit([&](const xsync::Context& tx, RenderVisitor& r) {
              return r.VisitRenderedTrafficStatistic(tx, "t", &unmatched);
            }),
            1u);
  EXPECT_EQ(File("json/traffic_statistics.json"), first);
  // No interface at all fails the pass.
  interfaces_.none = true;
  auto err = store_.Update([&](const xsync::Context& tx) {
    return gen_->render().VisitRenderedTrafficStatistic(tx, "t", &stat);
  });
  EXPECT_TRUE(err.Is(global::MissNetInterface())) << err.ToString();
  Visit([&](const xsync::Context& tx, RenderVisitor& r) { return r.VisitRenderedTrafficStatistic(tx, "t", nullptr); });
  EXPECT_FALSE(Exists(Etc("json/traffic_statistics.json")));
}

TEST_F(FileVisitTest, SiteMappingFileIsTheOrderOnOneLine) {
  Start();
  auto site = MakeSite({.mode = 1, .hosts = {{"www", "192.0.2.10"}}});
  Visit([&](const xsync::Context& tx, RenderVisitor& r) { return r.VisitSiteConfig(tx, "s", "example.com", &site); });
  const std::string text = ReadText(store_.dir / "save" / "example.com.config");
  EXPECT_EQ(text, ProtoJsonLine(site));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\"protocolConfig\":{\"ty\":\"ProtocolForceHTTP\""), std::string::npos) << text;
  Visit([&](const xsync::Context& tx, RenderVisitor& r) { return r.VisitSiteConfig(tx, "s", "example.com", nullptr); });
  EXPECT_FALSE(Exists((store_.dir / "save" / "example.com.config").string()));
}

TEST_F(FileVisitTest, AFileEditedBehindOurBackIsWrittenAgainAndAnIdenticalOneIsLeftAlone) {
  Start();
  auto site = MakeSite({.mode = 1, .hosts = {{"www", "192.0.2.10"}}});
  const std::string path = (store_.dir / "save" / "example.com.config").string();
  const std::string bytes = ProtoJsonLine(site);
  ASSERT_GT(bytes.size(), 2u);
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  struct Edit {
    const char* name;
    std::string text;  // what the file holds before the visit
    uint32_t mode;
  };
  std::string firstByte = bytes, lastByte = bytes;
  firstByte[0] = firstByte[0] == 'x' ? 'y' : 'x';
  lastByte.back() = lastByte.back() == 'x' ? 'y' : 'x';
  const std::vector<Edit> edits = {
      {"same size, first byte", firstByte, 0644},
      {"same size, last byte", lastByte, 0644},
      {"one byte longer", bytes + "\n", 0644},
      {"one byte shorter", bytes.substr(0, bytes.size() - 1), 0644},
      {"emptied", "", 0644},
      {"same bytes, other mode", bytes, 0600},
  };
  for (size_t writers : {0, 2}) {
    auto visit = [&](const xsync::Context& tx, RenderVisitor& r) -> xerrors::Error {
      r.BeginSweep();
      r.writeInParallel(writers);
      auto err = r.VisitSiteConfig(tx, "s", "example.com", &site);
      if (!err) err = r.SyncWrites();
      r.writeInParallel(0);
      return err;
    };
    auto render = [&] { Visit(visit); };
    for (const auto& e : edits) {
      SCOPED_TRACE(std::string(e.name) + (writers ? ", writer threads" : ", in place"));
      testsupport::WriteText(path, e.text);
      ASSERT_EQ(::chmod(path.c_str(), e.mode), 0);
      render();
      EXPECT_EQ(ReadText(store_.dir / "save" / "example.com.config"), bytes);
      EXPECT_EQ(Mode(path), 0644u);
    }
    // A FIFO in its place is never read (a read would wait): the write
    // refuses it, and fails the visit.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    EXPECT_TRUE(store_.Update([&](const xsync::Context& tx) { return visit(tx, gen_->render()); }));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    render();
    EXPECT_EQ(ReadText(store_.dir / "save" / "example.com.config"), bytes);
    // The same bytes with the same mode: the file stays the one it was.
    const auto before = inode();
    render();
    EXPECT_EQ(inode(), before);
  }
}

// More files than a writer thread takes in one hand-over, with texts made on
// the threads and removals among them: every file ends as the in-place
// writer leaves it, and a write that fails among them fails the visit.
TEST_F(FileVisitTest, ManyFilesThroughTheWriterThreadsEndAsWrittenInPlace) {
  Start();
  constexpr int kSites = 300;
  auto site = MakeSite({.mode = 1, .hosts = {{"www", "192.0.2.10"}}});
  model::ExtraSecurityConfig security;
  security.set_security_level(2);
  auto key = [](int i) { return "site" + std::to_string(i) + ".example.com"; };
  auto config = [&](int i) { return store_.dir / "save" / (key(i) + ".config"); };
  auto sec = [&](int i) { return Etc("json/" + key(i) + "_sec.json"); };
  // Writes every file, then removes the site files of odd numbers.
  auto visit = [&](size_t writers, bool remove) {
    return [&, writers, remove](const xsync::Context& tx, RenderVisitor& r) -> xerrors::Error {
      r.writeInParallel(writers);
      xerrors::Error err;
      for (int i = 0; i < kSites && !err; ++i) {
        const std::string id = std::to_string(i);
        err = r.VisitSiteConfig(tx, "s" + id, key(i), remove && i % 2 ? nullptr : &site);
        if (!err) err = r.VisitRenderedExtraSecurity(tx, "x" + id, key(i), &security);
      }
      if (!err) err = r.SyncWrites();
      r.writeInParallel(0);
      return err;
    };
  };
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    for (int i = 0; i < kSites; ++i) {
      files[config(i).string()] = Exists(config(i).string()) ? ReadText(config(i)) : "<none>";
      files[sec(i)] = Exists(sec(i)) ? ReadText(sec(i)) : "<none>";
    }
    return files;
  };
  auto clear = [&] {
    for (int i = 0; i < kSites; ++i) {
      std::filesystem::remove(config(i));
      std::filesystem::remove(sec(i));
    }
  };
  std::map<std::string, std::map<std::string, std::string>> want;
  for (bool remove : {false, true}) {
    clear();
    Visit(visit(0, false));
    if (remove) Visit(visit(0, true));
    want[remove ? "removed" : "written"] = snapshot();
  }
  EXPECT_EQ(want["written"][config(1).string()], ProtoJsonLine(site));
  EXPECT_EQ(want["removed"][config(1).string()], "<none>");
  EXPECT_EQ(want["removed"][config(2).string()], ProtoJsonLine(site));
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "removed" : "written");
    clear();
    Visit(visit(3, false));
    if (remove) Visit(visit(3, true));
    EXPECT_EQ(snapshot(), want[remove ? "removed" : "written"]);
  }
  clear();
  fs_.name = key(kSites - 7) + ".config";
  fs_.armed = true;
  auto err = store_.Update([&](const xsync::Context& tx) { return visit(3, false)(tx, gen_->render()); });
  fs_.armed = false;
  EXPECT_TRUE(err);
  EXPECT_NE(err.ToString().find("no space left"), std::string::npos) << err.ToString();
}

TEST_F(FileVisitTest, EveryStartLaysOutTheStaticFilesAndUndoesHandEdits) {
  Start();
  for (const auto& [name, bytes] : important::ExtraFile()) EXPECT_EQ(File(name), bytes) << name;
  EXPECT_EQ(File("json/localhost.json"), mapper::DefaultSiteJsonFile());
  EXPECT_EQ(File("json/127.0.0.1.json"), mapper::DefaultSiteJsonFile());
  EXPECT_THAT(events_.Flushes(1)[0], IsEmpty());  // not announced
  testsupport::WriteText(store_.dir / "etc" / "plugin.config", "my_plugin.so\n");
  Stop();
  auto [ctx, cancel] = xsync::WithCancel(xsync::Context::Background(clock_));
  cancel_ = cancel;
  serve_ = std::thread([this, ctx = ctx] { serveErr_ = gen_->Serve(ctx); });
  events_.Flushes(2);
  EXPECT_EQ(File("plugin.config"), important::ExtraFile().at("plugin.config"));
}

TEST_F(FileVisitTest, TemporaryFilesOfWritesKilledBeforeTheirRenameAreRemovedAtStart) {
  // What a write interrupted by SIGKILL leaves in the proxy's folder and in
  // the mapping folder; the targets of such writes stay.
  const std::vector<std::filesystem::path> left = {store_.dir / "etc" / ".remap.config.tmp-0123456789ab",
                                                   store_.dir / "etc" / "json" / ".www.a.test.json.tmp-00000000beef",
                                                   store_.dir / "save" / ".a.test.config.tmp-abcdefabcdef"};
  for (const auto& p : left) {
    std::filesystem::create_directories(p.parent_path());
    testsupport::WriteText(p, "half");
  }
  testsupport::WriteText(store_.dir / "save" / "a.test.config", "{}");
  Start();
  EXPECT_TRUE(store_.WaitLog("已清理中断写入残留的临时文件"));
  for (const auto& p : left) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_EQ(ReadText(store_.dir / "save" / "a.test.config"), "{}");
}

TEST_F(FileVisitTest, AStaticFileThatCannotBeWrittenDoesNotStopTheStart) {
  fs_.name = "logging.yaml";
  fs_.after = 0;
  fs_.armed = true;
  Start();
  EXPECT_TRUE(store_.WaitLog("加载扩展数据失败"));
  EXPECT_TRUE(gen_->GetDone()->IsDone());
}

TEST_F(FileVisitTest, RecordsAndStorageFromTheNodeAndTheClaimedPorts) {
  Start();
  StartTicking();
  important::NodeArgs args{1000, "/data/cache/", 8000, 1073741824, 1048576, Etc("ssl"), Etc("ssl")};
  important::HostFacts facts;
  facts.totalMemory = []() -> xerrors::Result<uint64_t> { return uint64_t{8589934592}; };
  auto record = important::MakeRecord(args, facts, logkit::Logger());
  model::StorageData storage;
  storage.set_mediapath(args.CachePath);
  storage.set_usagesize(879609302220);
  store_.MustUpdate([&](const xsync::Context& tx) -> xerrors::Error {
    if (auto err = store_.repo->SetRecord(tx, record); err) return err;
    if (auto err = store_.repo->SetStorage(tx, storage); err) return err;
    return store_.repo->TouchGlobalListenPort(tx, 443, model::ListenPort::HTTPS);
  });
  gen_->startRender();
  auto flushes = events_.Flushes(2);
  EXPECT_THAT(flushes[1], ::testing::IsSupersetOf({Etc("records.config"), Etc("storage.config")}));
  EXPECT_EQ(File("storage.config"), "/data/cache/ 879609302220");
  model::RecordData composed = record;
  auto* port = composed.add_ports();
  port->set_protocol(model::ListenPort::HTTPS);
  port->set_port(443);
  EXPECT_EQ(File("records.config"), important::RenderRecord(composed));
  EXPECT_NE(File("records.config").find("server_ports STRING 443:ssl 80 \n"), std::string::npos);
  // A removed record leaves its file.
  RenderVisitor& r = gen_->render();
  Stop();
  store_.MustUpdate([&](const xsync::Context& tx) -> xerrors::Error {
    r.BeginSweep();
    if (auto err = r.VisitStorageRenderData(tx, "s", nullptr); err) return err;
    if (auto err = r.VisitRecordRenderData(tx, "r", nullptr); err) return err;
    EXPECT_EQ(r.SweepFlushes(), 2u);
    return {};
  });
  EXPECT_EQ(File("storage.config"), "/data/cache/ 879609302220");
}

// Through the store: a site's derived host records reach one file per host.
TEST_F(FileVisitTest, EveryServedHostGetsItsFilesThroughTheStore) {
  Start();
  StartTicking();
  auto site = WorkedExample();
  model::ExtraSiteConfig extra;
  extra.set_origin_connect_timeout(30);
  model::ExtraSecurityConfig security;
  security.set_security_level(1);
  auto err = testing::PutWholeSite(*gen_, store_, site, extra, security);
  ASSERT_FALSE(err) << err.ToString();
  gen_->startRender();
  auto flushes = events_.Flushes(2);
  for (const char* name : {"json/www.example.com.json", "json/*.example.com.json", "json/www.example.com_sec.json",
                           "json/*.example.com_sec.json"}) {
    EXPECT_TRUE(Exists(Etc(name))) << name;
    EXPECT_THAT(flushes[1], ::testing::Contains(Etc(name)));
  }
  EXPECT_NE(File("json/www.example.com.json").find("\"origin_host\": \"www.example.com\""), std::string::npos)
      << File("json/www.example.com.json");
  EXPECT_TRUE(Exists((store_.dir / "save" / "example.com.config").string()));
}

// ---- the bound of a render pass ------------------------------------------------------

// A visitor that breaks rule 4: it succeeds without clearing any mark.
class StuckVisitor final : public SweepVisitor {
 public:
  int sweeps = 0;
  void BeginSweep() override { ++sweeps; }
  uint64_t SweepFlushes() const override { return 0; }
  void EndSweep(bool) override {}
#define STUCK(name, ...) \
  Error name(__VA_ARGS__) override { return {}; }
  STUCK(VisitBBR, const Context&, std::string_view, const model::BBrConfig&)
  STUCK(VisitCertPack, const Context&, std::string_view, std::string_view, const model::CertPack*)
  STUCK(VisitGlobalFirewall, const Context&, std::string_view, const model::NodeConfig*)
  STUCK(VisitNodeConfig, const Context&, std::string_view, const model::NodeConfig*)
  STUCK(VisitParentRenderData, const Context&, std::string_view, std::string_view, const model::ParentData*)
  STUCK(VisitRawCache, const Context&, std::string_view, std::string_view, const model::RawCacheData*)
  STUCK(VisitRecordRenderData, const Context&, std::string_view, const model::RecordData*)
  STUCK(VisitRemapRenderData, const Context&, std::string_view, std::string_view, const model::RemapData*)
  STUCK(VisitRenderedCache, const Context&, std::string_view, const std::vector<std::string>&)
  STUCK(VisitRenderedExtraSecurity, const Context&, std::string_view, std::string_view,
        const model::ExtraSecurityConfig*)
  STUCK(VisitRenderedExtraSiteConfig, const Context&, std::string_view, std::string_view,
        const model::ExtraSiteConfig*)
  STUCK(VisitRenderedParent, const Context&, std::string_view, const std::vector<std::string>&)
  STUCK(VisitRenderedRemap, const Context&, std::string_view, const std::vector<std::string>&)
  STUCK(VisitRenderedSSLMulticard, const Context&, std::string_view, const std::vector<std::string>&)
  STUCK(VisitRenderedTrafficStatistic, const Context&, std::string_view, const model::TrafficStatistic*)
  STUCK(VisitSSLMulticardRenderData, const Context&, std::string_view, std::string_view,
        const model::SllMulticertData*)
  STUCK(VisitSiteConfig, const Context&, std::string_view, std::string_view, const Site*)
  STUCK(VisitStorageRenderData, const Context&, std::string_view, const model::StorageData*)
#undef STUCK
};

TEST(RenderPassTest, InProductionAPassThatMakesNoProgressEndsAfterTheBound) {
  testing::Store store;
  store.MustUpdate([&](const xsync::Context& tx) { return store.repo->SetRenderedRemap(tx, "a.example", "x"); });
  StuckVisitor visitor;
  xsync::FakeClock clock;
  auto ctx = xsync::Context::Background(clock);
  std::atomic<bool> done{false};
  xerrors::Error err;
  std::thread pass([&] {
    err = RunRenderPass(ctx, *store.data, *store.repo, visitor, PassLimits{5, false}, store.observer.logger);
    done = true;
  });
  while (!done)
    if (clock.AwaitPending(1, std::chrono::milliseconds(5))) clock.Advance(std::chrono::milliseconds(1));
  pass.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Meta("describe"), "渲染未收敛");
  EXPECT_EQ(err.Meta("sweeps"), "5");
  EXPECT_EQ(visitor.sweeps, 5);
  EXPECT_EQ(store.observer.logs->FilterMessage("渲染未前进").size(), 5u);
  EXPECT_EQ(store.observer.logs->FilterMessage("渲染未收敛").size(), 1u);
}

TEST(RenderPassDeathTest, InTheTestBuildASweepThatClearsNoMarkAsserts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        testing::Store store;
        store.MustUpdate(
            [&](const xsync::Context& tx) { return store.repo->SetRenderedRemap(tx, "a.example", "x"); });
        StuckVisitor visitor;
        RunRenderPass(xsync::Context::Background(), *store.data, *store.repo, visitor, PassLimits{5, true},
                      logkit::Logger());
      },
      "");
  EXPECT_EQ(GeneratorOptions().assert_progress, DefaultAssertRenderProgress());
}

}  // namespace
}  // namespace atscfggen
