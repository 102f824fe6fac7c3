#include "internal/biz/biz.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/biz/biz_testing.h"
#include "internal/global/errors.h"
#include "pkg/xcompress/testing.h"

namespace biz {
namespace {

namespace fs = std::filesystem;
using testing::FakeGen;
using testing::FakeOp;

class BizTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "biz_test.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::ofstream(dir_ / "config.toml") << "[http]\nlistenAddr = \"127.0.0.1:1\"\naccessToken = \"old-token\"\n"
                                           "allowList = [\"1.1.1.1\", \"2.2.2.2\"]\n"
                                           "[confOption.rabbitMqOption]\nrabbitUrl = \"amqp://old\"\n"
                                           "queueName = \"old-queue\"\n";
    auto w = conf::New((dir_ / "config.toml").string());
    ASSERT_TRUE(w.ok());
    wrapper_ = *w;
    nodecase_ = NewNodecase(op_, gen_, wrapper_, logkit::Logger());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string FileText() {
    std::ifstream in(dir_ / "config.toml");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
  std::shared_ptr<conf::Wrapper> wrapper_;
  std::shared_ptr<FakeGen> gen_ = std::make_shared<FakeGen>();
  std::shared_ptr<FakeOp> op_ = std::make_shared<FakeOp>();
  std::shared_ptr<Nodecase> nodecase_;
};

TEST_F(BizTest, ConnectionSettingsOverwriteTheTwelveKeysEmptyOnesIncluded) {
  cmd::SetConnectionConfig c;
  c.MgrIp = "10.0.0.9";
  c.AccessToken = "new-token";
  c.HeartAddr = "http://cc.example/heart";
  c.ReportUploadNodeStatAddr = "http://cc.example/status";
  c.ReportHttpAddr = "http://cc.example/upload";
  c.RabbitUrl = "amqp://u:p@mq.example/";
  c.RabbitExchangeName = "ex";
  c.ExchangeType = "direct";
  c.RoutingKey = "rk";
  c.QueueName = "";  // cleared, not kept
  c.BbrKoAddr = "http://bbr.example/";
  c.BbrKoToken = "bbr-token";
  ASSERT_FALSE(nodecase_->SetConnectionConfig(c));

  auto now = wrapper_->Current();
  EXPECT_EQ(now->http.allowList, std::vector<std::string>{"10.0.0.9"});
  EXPECT_EQ(now->http.accessToken, "new-token");
  EXPECT_EQ(now->heartOption.addr, "http://cc.example/heart");
  EXPECT_EQ(now->reportOption.upSatatUrl, "http://cc.example/status");
  EXPECT_EQ(now->reportOption.uploadHttpUrl, "http://cc.example/upload");
  EXPECT_EQ(now->confOption.rabbitMqOption.rabbitUrl, "amqp://u:p@mq.example/");
  EXPECT_EQ(now->confOption.rabbitMqOption.rabbitExchangeName, "ex");
  EXPECT_EQ(now->confOption.rabbitMqOption.exchangeType, "direct");
  EXPECT_EQ(now->confOption.rabbitMqOption.routingKey, "rk");
  EXPECT_EQ(now->confOption.rabbitMqOption.queueName, "");
  EXPECT_EQ(now->bbr.addr, "http://bbr.example/");
  EXPECT_EQ(now->bbr.token, "bbr-token");
  EXPECT_NE(FileText().find("accessToken = \"new-token\""), std::string::npos) << FileText();
}

class Refuse final : public conf::Watcher {
 public:
  xerrors::Error Verify(const conf::Conf*, const conf::Conf&) override { return xerrors::Error::Plain("refused"); }
  void Commit(const conf::Conf*, const conf::Conf&) override {}
};

TEST_F(BizTest, ARefusedChangeLeavesConfigurationAndFileAlone) {
  Refuse refuse;
  wrapper_->Subscript(&refuse);
  const std::string before = FileText();
  cmd::SetConnectionConfig c;
  c.AccessToken = "new-token";
  auto err = nodecase_->SetConnectionConfig(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.ToString(), "refused");
  EXPECT_EQ(wrapper_->Current()->http.accessToken, "old-token");
  EXPECT_EQ(FileText(), before);
}

TEST_F(BizTest, OrdersWaitForTheGeneratorsStartUp) {
  std::thread order([&] { EXPECT_FALSE(nodecase_->RemoveSite("s1")); });
  // The latch is still open: the order cannot have reached the generator.
  EXPECT_TRUE(gen_->calls().empty());
  gen_->latch->Close();
  order.join();
  EXPECT_EQ(gen_->calls(), std::vector<std::string>{"RemoveSite s1"});
}

TEST_F(BizTest, UseCasesReachTheirGeneratorAndOperatorCalls) {
  gen_->latch->Close();
  gen_->next_version = 8;
  atscfggen::model::NodeConfig node;
  node.set_id("n1");
  corvane::v1::Site site;
  site.set_domain("a.com");
  EXPECT_FALSE(nodecase_->SetNode(node));
  EXPECT_FALSE(nodecase_->ReplaceSites({site, site}));
  EXPECT_FALSE(nodecase_->DumpSite());
  EXPECT_FALSE(nodecase_->InsertOrOverSite("s1", site));
  EXPECT_EQ(*nodecase_->UpdateSite("s1", 7, site), 8);
  EXPECT_FALSE(nodecase_->SaveSSLCert("a.com", "c", "k"));
  EXPECT_FALSE(nodecase_->Suspend("s1"));
  EXPECT_FALSE(nodecase_->Recovery("s1"));
  EXPECT_EQ(gen_->calls(), (std::vector<std::string>{"SetNodeConfig n1", "ReplaceSiteConfig 2", "ClearSite",
                                                      "AddOrOverSite s1 a.com", "UpdateSite s1 7", "AppendCert a.com",
                                                      "SuspendSite s1", "RecoverySite s1"}));
  EXPECT_FALSE(nodecase_->Start());
  EXPECT_FALSE(nodecase_->Stop());
  EXPECT_FALSE(nodecase_->ClearCacheForSite("s1", atsop::SiteOp::File, {"u"}));
  EXPECT_FALSE(nodecase_->ClearCacheALL());
  EXPECT_EQ(op_->calls(), (std::vector<std::string>{"StartTs force", "StopTs force", "ClearCatchForSite s1 1 1",
                                                     "ClearCatchForNode 3"}));
  // A generator error comes back unchanged.
  gen_->FailWith(global::ConfigSetConflict());
  auto err = nodecase_->DumpSite();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.reason(), "ConfigSetConflict");
}

TEST_F(BizTest, UpdateRunsThePackageAndCollectsOutputOnlyWithDetail) {
  const std::string pkg = xcompress::testing::TarGz(
      {{.name = "update.sh", .data = "echo \"ran $A\""}, {.name = "exit-code-composition.txt.toml", .data = ""}});
  auto [out, err] = nodecase_->Update({"A=1"}, pkg, false);
  EXPECT_EQ(out, "");
  EXPECT_FALSE(err) << err.ToString();
  auto [out2, err2] = nodecase_->Update({"A=2"}, pkg, true);
  EXPECT_FALSE(err2) << err2.ToString();
  EXPECT_NE(out2.find("+ echo 'ran 2'"), std::string::npos) << out2;
  EXPECT_NE(out2.find("\nran 2\n"), std::string::npos) << out2;
  auto [out3, err3] = nodecase_->Update({}, "package bytes", true);
  EXPECT_EQ(out3, "");
  EXPECT_EQ(err3.Meta("describe"), "解压更新包失败");
}

}  // namespace
}  // namespace biz
