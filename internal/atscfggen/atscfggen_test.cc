#include "internal/atscfggen/atscfggen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/global/errors.h"

namespace atscfggen {
namespace {

namespace fs = std::filesystem;

class TempConfig {
 public:
  explicit TempConfig(const std::string& text) {
    std::string tmpl = (fs::temp_directory_path() / "atscfggen_test.XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::ofstream(dir_ / "config.toml") << text;
    auto w = conf::New((dir_ / "config.toml").string());
    EXPECT_TRUE(w.ok());
    wrapper = *w;
  }
  ~TempConfig() { fs::remove_all(dir_); }
  std::shared_ptr<conf::Wrapper> wrapper;

 private:
  fs::path dir_;
};

void ExpectNotBuilt(const xerrors::Error& err) {
  ASSERT_TRUE(err);
  EXPECT_TRUE(global::IsResourceNotFound(err));
  EXPECT_EQ(err.Meta("describe"), kNotBuilt);
}

// The order operations come with the operations work; until then they
// answer as the stand-in did. The start-up latch is the generator's own now:
// it closes when Serve has replayed the store (render_test.cc).
TEST(NotBuiltCfgGenTest, RefusesEveryOrder) {
  TempConfig cfg("[http]\nlistenAddr = \"127.0.0.1:1\"\n");
  auto bus = sub::New();
  auto gen = New(logkit::Logger(), nullptr, nullptr, {}, cfg.wrapper, *bus);
  EXPECT_FALSE(gen->GetDone()->IsDone());
  ExpectNotBuilt(gen->SetNodeConfig(model::NodeConfig()));
  ExpectNotBuilt(gen->ReplaceSiteConfig({}));
  ExpectNotBuilt(gen->ClearSite());
  ExpectNotBuilt(gen->SuspendSite("s1"));
  ExpectNotBuilt(gen->RecoverySite("s1"));
  ExpectNotBuilt(gen->AddOrOverSite("s1", corvane::v1::Site()));
  ExpectNotBuilt(gen->UpdateSite("s1", 2, corvane::v1::Site()).error());
  ExpectNotBuilt(gen->RemoveSite("s1"));
  ExpectNotBuilt(gen->AppendCert("a.com", "c", "k"));
  ExpectNotBuilt(gen->GetNodeID().error());
  // Each answer is a fresh error: describing one never changes another.
  auto a = gen->ClearSite();
  global::AppendMetadata(a, "x", "y");
  EXPECT_EQ(gen->ClearSite().Meta("x"), "");
}

TEST(NotBuiltCfgGenTest, TheBBRWatcherRefusesAnAddressThatIsNoURL) {
  TempConfig cfg("[http]\nlistenAddr = \"127.0.0.1:1\"\n");
  auto bus = sub::New();
  auto gen = New(logkit::Logger(), nullptr, nullptr, {}, cfg.wrapper, *bus);
  conf::Conf next = cfg.wrapper->Load();
  next.bbr.addr = "not a url";
  auto err = cfg.wrapper->Set(next);
  ASSERT_TRUE(err);
  EXPECT_NE(err.ToString().find("invalid url get bbr ko model"), std::string::npos) << err.ToString();
  EXPECT_EQ(cfg.wrapper->Current()->bbr.addr, "");
  next.bbr.addr = "http://bbr.example/ko";
  EXPECT_FALSE(cfg.wrapper->Set(next));
  next.bbr.addr = "";
  EXPECT_FALSE(cfg.wrapper->Set(next));
}

}  // namespace
}  // namespace atscfggen
