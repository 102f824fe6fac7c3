#include "plugins/sarvick/global_config.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace sarvick {
namespace {

std::string baseFile(bool access_control, uint32_t threshold) {
  nlohmann::json doc = {{"enable_access_control", access_control},
                        {"enable_anti_stealing_link", false},
                        {"enable_custom_origin_request_header", false},
                        {"enable_custom_response_header", false},
                        {"enable_compress_content", false},
                        {"enable_remove_url_arguments", false},
                        {"enable_custom_error_page", true},
                        {"enable_redirect", false},
                        {"cache_enable_threshold", threshold},
                        {"origin_connect_timeout", 10},
                        {"RefererACL", {{"AllowList", nlohmann::json::array()}, {"BlockList", nlohmann::json::array()}}},
                        {"RequestHeaders", nlohmann::json::array()},
                        {"ResponseHeaders", nlohmann::json::array()},
                        {"ErrorPages", {{{"code", 404}, {"redirect_type", 0}, {"url", ""}, {"page", "gone"}}}},
                        {"Compress", nlohmann::json::array()}};
  return doc.dump();
}

void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(FolderFiles, LiteralSuffixes) {
  struct Case {
    const char* name;
    const char* kind;  // "base", "acl", "traffic", ""
  };
  const std::vector<Case> cases = {
      {"site-a.json", "base"},        {"site_acl.json", "acl"},   {"abcjson", ""},
      {"abc_acljson", ""},            {"abc.jsonx", ""},          {"traffic_statistics.json", "traffic"},
      {".json", ""},                  {"site.JSON", ""},          {"site-a.json.bak", ""},
  };
  for (const auto& c : cases) {
    const FolderFiles files = classifyFolderEntries({c.name});
    const std::string kind = !files.base_files.empty()          ? "base"
                             : !files.acl_files.empty()         ? "acl"
                             : files.has_traffic_statistics     ? "traffic"
                                                                : "";
    EXPECT_EQ(kind, c.kind) << c.name;
  }
  EXPECT_EQ(hostOfBaseFile("Site-A.json"), "site-a");
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { config_.setConfigDir(dir_.path().string()); }
  testsupport::TempDir dir_{"sarvick"};
  GlobalConfig config_;
};

TEST_F(LoaderTest, AclAppliesOnlyToItsHost) {
  write(dir_ / "site-a.test.json", baseFile(true, 0));
  write(dir_ / "site-a.test_acl.json",
        R"({"enable_access_control": true, "AllowList": [], "BlockList": [{"ip_addrs": "192.0.2.8", "methods": ""}]})");
  write(dir_ / "site-b.test.json", baseFile(true, 2));
  write(dir_ / "orphan.test_acl.json", R"({"enable_access_control": true, "AllowList": [], "BlockList": []})");
  EXPECT_TRUE(config_.parseNodeConfigFiles().ok());
  ASSERT_EQ(config_.hostCount(), 2u);
  EXPECT_EQ(config_.findHost("site-a.test")->ip_block_list.size(), 1u);
  const auto b = config_.findHost("SITE-B.test");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->ip_block_list.empty());
  EXPECT_TRUE(b->enable_access_control);
  EXPECT_EQ(config_.getCacheEnableThreshold("site-b.test"), 2u);
  EXPECT_EQ(config_.getOriginConnectTimeout("site-b.test"), 10000u);
}

TEST_F(LoaderTest, CapitalisedBaseFileAndLocalHosts) {
  write(dir_ / "Site-A.test.json", baseFile(false, 0));
  write(dir_ / "Site-A.test_acl.json", R"({"enable_access_control": true, "AllowList": [], "BlockList": []})");
  write(dir_ / "localhost.json", baseFile(false, 0));
  ASSERT_TRUE(config_.parseNodeConfigFiles().ok());
  const auto a = config_.findHost("site-a.test");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->enable_access_control);  // the capitalised acl file is not applied
  EXPECT_FALSE(config_.findHost("LOCALHOST"));
  EXPECT_FALSE(config_.findHost("127.0.0.1"));
  EXPECT_FALSE(config_.findHost(""));
  EXPECT_EQ(config_.getCacheEnableThreshold("unknown.test"), 0u);
  EXPECT_EQ(config_.getOriginConnectTimeout("unknown.test"), 0u);
}

TEST_F(LoaderTest, BrokenFileKeepsOldRecordAndIsReported) {
  write(dir_ / "site-a.test.json", baseFile(false, 3));
  write(dir_ / "site-b.test.json", baseFile(false, 1));
  ASSERT_TRUE(config_.parseNodeConfigFiles().ok());

  write(dir_ / "site-a.test.json", "{ not json");
  write(dir_ / "site-b.test.json", baseFile(false, 5));
  const LoadReport report = config_.parseNodeConfigFiles();
  EXPECT_FALSE(report.ok());
  ASSERT_EQ(report.failures.size(), 1u);
  EXPECT_EQ(report.failures[0].rfind("site-a.test.json: ", 0), 0u) << report.failures[0];
  EXPECT_EQ(config_.getCacheEnableThreshold("site-a.test"), 3u);
  EXPECT_EQ(config_.getCacheEnableThreshold("site-b.test"), 5u);

  // A vanished base file keeps its host's record.
  std::filesystem::remove(dir_ / "site-a.test.json");
  EXPECT_TRUE(config_.parseNodeConfigFiles().ok());
  EXPECT_EQ(config_.getCacheEnableThreshold("site-a.test"), 3u);
}

TEST_F(LoaderTest, MissingFolderIsReported) {
  config_.setConfigDir((dir_ / "absent").string());
  EXPECT_FALSE(config_.parseNodeConfigFiles().folder_ok);
  write(dir_ / "plain", "x");
  config_.setConfigDir((dir_ / "plain").string());
  EXPECT_FALSE(config_.parseNodeConfigFiles().folder_ok);
}

TEST_F(LoaderTest, GlobPatternHosts) {
  write(dir_ / "*.site-c.test.json", baseFile(false, 4));
  ASSERT_TRUE(config_.parseNodeConfigFiles().ok());
  EXPECT_EQ(config_.getCacheEnableThreshold("img.SITE-C.test"), 4u);
}

}  // namespace
}  // namespace sarvick
