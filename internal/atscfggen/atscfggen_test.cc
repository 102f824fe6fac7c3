/*
 * Offers changed configurations to a generator built on a temporary config file and checks which
 * BBR addresses are accepted. New subscribes the watcher, so its check runs inside Set; a refused
 * address must leave the current configuration as it was, and an empty one is valid.
 */
#include "internal/atscfggen/atscfggen.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>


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

TEST(CfgGenTest, TheBBRWatcherRefusesAnAddressThatIsNoURL) {
  TempConfig cfg("[http]\nlistenAddr = \"127.0.0.1:1\"\n");
  auto bus = sub::New();
  // The store and the repository are null: this test starts neither the render task nor a query.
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
