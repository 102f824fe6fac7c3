#include "internal/heartup/heartup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  auto refused = New(*bad, logkit::Logger(), nullptr, nullptr, nullptr, *bus, nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().ToString(), "invalid url format");

  auto good = conf::New((dir / "good.toml").string());
  ASSERT_TRUE(good.ok());
  auto heart = New(*good, logkit::Logger(), nullptr, nullptr, nullptr, *bus, nullptr);
  ASSERT_TRUE(heart.ok());
  conf::Conf next = (*good)->Load();
  next.heartOption.addr = "http://cc.example/heart";
  EXPECT_TRUE((*good)->Set(next));
  next.reportOption.upSatatUrl = "http://cc.example/status";
  EXPECT_FALSE((*good)->Set(next));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace heartup
