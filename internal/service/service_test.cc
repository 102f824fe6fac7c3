/*
 * Runs NodeService against fakes and checks what reaches the layer below, what comes back and what
 * is logged. FakeGen and FakeOp record their calls as strings and can be told to fail, while
 * FakeStore plays the upload store and can hold an Update in the middle. The configuration wrapper
 * is a real one over a file in a temporary directory that lives for one test. The fixture shares
 * these objects with the service, so a test can script them and read them afterwards.
 */
#include "internal/service/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/biz/biz_testing.h"
#include "internal/global/errors.h"

namespace service {
namespace {

namespace fs = std::filesystem;
using biz::testing::FakeGen;
using biz::testing::FakeOp;

// An upload store holding the files the test puts in; TakeFile of "slow"
// waits until the test releases it.
class FakeStore final : public dl::FileServer {
 public:
  void Put(const std::string& id, std::string data) {
    std::lock_guard l(mu_);
    files_[id] = dl::File{"pkg.tar.gz", std::move(data), ""};
  }
  // A taken file leaves the store, so a second take of the same id finds nothing. For "slow" the
  // call announces itself and then blocks. Waiting gives up the mutex, which lets AwaitEntered and
  // Release get in. Nothing is stored under "slow" by these tests, so once released it ends as an
  // unknown id.
  std::optional<dl::File> TakeFile(const std::string& id) override {
    std::unique_lock l(mu_);
    if (id == "slow") {
      entered_ = true;
      // One condition variable serves two different waits, so all waiters are woken and each
      // checks its own flag.
      cv_.notify_all();
      cv_.wait(l, [&] { return released_; });
    }
    auto it = files_.find(id);
    if (it == files_.end()) return std::nullopt;
    dl::File f = it->second;
    files_.erase(it);
    return f;
  }
  void RegUploadTmpFileForRouter(dl::Router&) override {}
  // Returns once a take of "slow" has begun. The flag stays set, so it does not matter whether the
  // take or this call comes first.
  void AwaitEntered() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    // Stays set, so a later take of "slow" would not block again.
    released_ = true;
    cv_.notify_all();
  }

 private:
  // Guards the map and both flags, which the test thread and the updating thread share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, dl::File> files_;
  bool entered_ = false;
  bool released_ = false;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template must be a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "service_test.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before conf::New reads it.
    std::ofstream(dir_ / "config.toml") << "[http]\nlistenAddr = \"127.0.0.1:1\"\naccessToken = \"old\"\n";
    auto w = conf::New((dir_ / "config.toml").string());
    ASSERT_TRUE(w.ok());
    wrapper_ = *w;
    gen_->latch->Close();
    svc_ = std::make_shared<NodeService>(store_, biz::NewNodecase(op_, gen_, wrapper_, obs_.logger), obs_.logger);
  }
  void TearDown() override { fs::remove_all(dir_); }

  xsync::Context ctx_ = xsync::Context::Background();
  fs::path dir_;
  std::shared_ptr<conf::Wrapper> wrapper_;
  logkit::Observer obs_ = logkit::NewObserver();
  std::shared_ptr<FakeGen> gen_ = std::make_shared<FakeGen>();
  std::shared_ptr<FakeOp> op_ = std::make_shared<FakeOp>();
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<NodeService> svc_;
};

TEST_F(ServiceTest, SiteOperationsTakeTheirIdsAndVersions) {
  // The version the fake hands back for a patch, checked below as the reply's current version.
  gen_->next_version = 5;
  v1::AddSiteReq add;
  add.mutable_data()->set_id("from-data");
  add.mutable_data()->set_domain("a.com");
  EXPECT_TRUE(svc_->AddSite(ctx_, add).ok());
  v1::UpdateSiteReq update;
  update.set_id("from-request");
  // Differs from the request's id to show which of the two UpdateSite uses.
  update.mutable_data()->set_id("ignored");
  auto updated = svc_->UpdateSite(ctx_, update);
  ASSERT_TRUE(updated.ok());
  // UpdateSite leaves the field unset, and an unset protobuf number reads as 0.
  EXPECT_EQ(updated->current_version(), 0);
  v1::PatchSiteReq patch;
  patch.set_id("s1");
  patch.set_version(4);
  auto patched = svc_->PatchSite(ctx_, patch);
  ASSERT_TRUE(patched.ok());
  EXPECT_EQ(patched->current_version(), 5);
  EXPECT_TRUE(svc_->DumpSite(ctx_, v1::DumpSiteReq()).ok());
  v1::SuspendReq suspend;
  suspend.set_id("s1");
  EXPECT_TRUE(svc_->Suspend(ctx_, suspend).ok());
  // The list pins both order and arguments. The update had no domain, so its entry ends in a
  // space. The patch carries the caller's version 4, not the new 5, and DumpSite arrives below as
  // "ClearSite".
  EXPECT_EQ(gen_->calls(), (std::vector<std::string>{"AddOrOverSite from-data a.com", "AddOrOverSite from-request ",
                                                      "UpdateSite s1 4", "ClearSite", "SuspendSite s1"}));
  gen_->FailWith(global::ConfigVersionBreak());
  auto failed = svc_->PatchSite(ctx_, patch);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().reason(), "ConfigVersionBreak");
}

TEST_F(ServiceTest, CacheCleaningMethods) {
  v1::CleanCacheForSiteReq req;
  req.set_id("s1");
  req.add_urls("http://a.com/x");
  // Neither number is one of the two accepted methods. 0 is also what a request with no method set
  // would carry.
  for (int method : {0, 3}) {
    req.set_method(static_cast<v1::CleanCacheForSiteReq::Method>(method));
    auto r = svc_->CleanCacheForSite(ctx_, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason(), "RequestBodyInvalid");
    EXPECT_EQ(r.error().Meta("describe"), "无效的缓存清理方式");
  }
  // Both refusals happened before the proxy operator was reached.
  EXPECT_TRUE(op_->calls().empty());
  req.set_method(v1::CleanCacheForSiteReq::MethodPath);
  EXPECT_TRUE(svc_->CleanCacheForSite(ctx_, req).ok());
  req.set_method(v1::CleanCacheForSiteReq::MethodALL);
  EXPECT_TRUE(svc_->CleanCacheForSite(ctx_, req).ok());
  EXPECT_TRUE(svc_->CleanCacheForNode(ctx_, v1::CleanCacheForNodeReq()).ok());
  EXPECT_TRUE(svc_->Start(ctx_, v1::StartReq()).ok());
  // The two site purges differ only in the operation number, 1 for MethodPath and 4 for MethodALL.
  // The calls refused earlier leave no entry.
  EXPECT_EQ(op_->calls(), (std::vector<std::string>{"ClearCatchForSite s1 1 1", "ClearCatchForSite s1 4 1",
                                                     "ClearCatchForNode 3", "StartTs force"}));
  op_->FailWith(global::RequestAtsFailed());
  EXPECT_FALSE(svc_->CleanCacheForSite(ctx_, req).ok());
  // Exactly one entry: a refused method returns before the log line, so only the operator's
  // failure is logged.
  EXPECT_EQ(obs_.logs->FilterMessage("清理缓存失败").size(), 1u);
}

TEST_F(ServiceTest, UpdateChecksTheGuardThenTheUpload) {
  v1::UpdateReq req;
  // This call claims the flag and then fails on the id. The later calls work only because the
  // failure gave the flag back.
  req.set_upload_id("unknown");
  auto r = svc_->Update(ctx_, req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(global::IsResourceNotFound(r.error()));
  EXPECT_EQ(r.error().Meta("describe"), "上传资源id失效或者错误");

  // While one update runs, another fails at once, whatever its upload id.
  std::thread first([&] {
    v1::UpdateReq slow;
    slow.set_upload_id("slow");
    (void)svc_->Update(ctx_, slow);
  });
  // Update asks the store only after claiming the flag, so once the take has begun the flag is
  // known to be held and the checks below do not depend on timing.
  store_->AwaitEntered();
  EXPECT_TRUE(svc_->Updating());
  // The request still names the unknown upload. Getting OperationFailed instead of
  // ResourceNotFound shows that the flag is checked before the store.
  auto busy = svc_->Update(ctx_, req);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().reason(), "OperationFailed");
  ASSERT_TRUE(busy.error().metadata());
  EXPECT_EQ(busy.error().metadata()->Snapshot(), (xerrors::Metadata{{"msg", "正在更新，不允许操作"}}));
  EXPECT_EQ(global::OperationFailed().metadata(), nullptr);  // the catalogue error is untouched
  store_->Release();
  // The flag is cleared as the first Update returns, so the thread must have ended before Updating
  // is checked.
  first.join();
  EXPECT_FALSE(svc_->Updating());

  // The upload is consumed by a failed update; the failure carries the
  // (empty) output.
  store_->Put("p1", "bytes");
  req.set_upload_id("p1");
  req.add_env("A=1");
  // "bytes" is no archive, so this update passes the flag and the store and then fails while
  // unpacking.
  auto failed = svc_->Update(ctx_, req);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Meta("output"), "");
  EXPECT_EQ(failed.error().Meta("describe"), "解压更新包失败");
  auto env_log = obs_.logs->FilterMessage("更新环境变量");
  // The updates before this one stopped at the flag or the upload, ahead of the log line, so one
  // entry is expected.
  ASSERT_EQ(env_log.size(), 1u);
  // The names of the entries only: their values may be secrets.
  EXPECT_NE(env_log[0].json.find("[\"A\"]"), std::string::npos) << env_log[0].json;
  EXPECT_EQ(env_log[0].json.find("A=1"), std::string::npos) << env_log[0].json;
  // The failed update did not put its file back, so the same id is now unknown.
  auto again = svc_->Update(ctx_, req);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Meta("describe"), "上传资源id失效或者错误");
}

// A certificate's domain names its files: a name that cannot be a file name
// of the certificate folder is refused before anything is stored.
TEST_F(ServiceTest, CertificateOrdersWithoutAUsableDomainAreRefusedUnstored) {
  v1::SendTlsReq req;
  req.set_cert("CERT");
  req.set_key("KEY");
  // Covers path separators, parent directories, the empty name, a space and a trailing newline.
  // The last name starts like a valid domain, so checking only its beginning would let it through.
  for (const std::string domain : {"../x", "a/b.com", "..", "", "a com", "a.com\n", "a.com/../../etc"}) {
    SCOPED_TRACE(domain);
    req.set_domain(domain);
    auto r = svc_->SendTls(ctx_, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().reason(), "RequestBodyInvalid");
    EXPECT_EQ(r.error().code(), 400);
    EXPECT_EQ(r.error().Meta("describe"), "无效的域名");
    EXPECT_EQ(r.error().Meta("domain"), domain);
  }
  // None of the refused names reached the layer that stores certificates.
  EXPECT_TRUE(gen_->calls().empty());
  // A wildcard name is accepted and passed on with its asterisk unchanged.
  for (const std::string domain : {"a.com", "*.a.com"}) {
    req.set_domain(domain);
    EXPECT_TRUE(svc_->SendTls(ctx_, req).ok()) << domain;
  }
  EXPECT_EQ(gen_->calls(), (std::vector<std::string>{"AppendCert a.com", "AppendCert *.a.com"}));
}

TEST_F(ServiceTest, ConnectionSettingsAreAppliedOrTheRefusalLogged) {
  v1::SetConnectionConfigReq req;
  req.set_access_token("new");
  req.set_mgr_ip("10.1.1.1");
  ASSERT_TRUE(svc_->SetConnectionConfig(ctx_, req).ok());
  EXPECT_EQ(wrapper_->Current()->http.accessToken, "new");

  req.set_heart_addr("not a url");  // the heartbeat's rule, checked by a watcher
  // Objects to just the one heartbeat address used here and lets other configurations pass. Commit
  // has nothing to do because the watcher keeps no state.
  struct Refuse final : conf::Watcher {
    xerrors::Error Verify(const conf::Conf*, const conf::Conf& c) override {
      return c.heartOption.addr == "not a url" ? xerrors::Error::Plain("invalid url format") : xerrors::Error();
    }
    void Commit(const conf::Conf*, const conf::Conf&) override {}
  } refuse;
  // Subscribed only now, so the first, accepted change did not go through this watcher.
  wrapper_->Subscript(&refuse);
  auto r = svc_->SetConnectionConfig(ctx_, req);
  ASSERT_FALSE(r.ok());
  auto warned = obs_.logs->FilterMessage("应用系统配置失败");
  // One warning in total: the accepted change logged none.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].entry.level, logkit::Level::kWarn);
}

}  // namespace
}  // namespace service
