/*
 * Runs the loader and the host lookup against real files in a temporary folder. The fixture tests
 * write JSON files, load them, and then check the report, the records found and, where logging
 * matters, the lines a recorder caught. Some load repeatedly on one GlobalConfig, because what a
 * reload keeps depends on what an earlier load stored. The holder is a fixture member and not the
 * ConfigManager instance, so every test begins with no hosts and with its first load still to
 * come.
 */
#include "plugins/sarvick/global_config.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/src/clock.h"
#include "common/src/traffic/capture_fakes_testing.h"
#include "plugins/sarvick/host_files.h"
#include "tests/support/temp_dir.h"

namespace sarvick {
namespace {

// The document shared by the tests; only the access-control switch and the threshold vary. Empty
// lists are spelled json::array(), since a bare {} would not become an empty array.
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

// The temporary stream closes at the end of the statement, so the text is on file before the next
// load reads it. An existing file is overwritten.
void write(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST(FolderFiles, LiteralSuffixes) {
  struct Case {
    const char* name;
    const char* kind;  // "base", "acl", "traffic", ""
  };
  // "abcjson" and "abc_acljson" would pass if the dot were a pattern wildcard. "site.JSON" shows
  // that the suffix is case-sensitive, and ".json" alone would leave an empty host.
  const std::vector<Case> cases = {
      {"site-a.json", "base"},        {"site_acl.json", "acl"},   {"abcjson", ""},
      {"abc_acljson", ""},            {"abc.jsonx", ""},          {"traffic_statistics.json", "traffic"},
      {".json", ""},                  {"site.JSON", ""},          {"site-a.json.bak", ""},
  };
  for (const auto& c : cases) {
    const FolderFiles files = classifyFolderEntries({c.name});
    // One name goes in per case, so at most one of the three results is set and the order of these
    // tests does not matter.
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
  // An acl file without a base file creates no host and is no failure, hence the count of 2 below.
  write(dir_ / "orphan.test_acl.json", R"({"enable_access_control": true, "AllowList": [], "BlockList": []})");
  EXPECT_TRUE(config_.parseNodeConfigFiles().ok());
  ASSERT_EQ(config_.hostCount(), 2u);
  EXPECT_EQ(config_.findHost("site-a.test")->ip_block_list.size(), 1u);
  // The stored key is lower-case; the lookup matches it whatever the case of the request's host.
  const auto b = config_.findHost("SITE-B.test");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->ip_block_list.empty());
  // Without an acl file the switch keeps the value from the base file.
  EXPECT_TRUE(b->enable_access_control);
  EXPECT_EQ(config_.getCacheEnableThreshold("site-b.test"), 2u);
  // The file says 10 and the record holds 10000.
  EXPECT_EQ(config_.getOriginConnectTimeout("site-b.test"), 10000u);
}

TEST_F(LoaderTest, CapitalisedBaseFileAndLocalHosts) {
  write(dir_ / "Site-A.test.json", baseFile(false, 0));
  // The loader looks for "site-a.test_acl.json" in the listing, and this name differs in case.
  write(dir_ / "Site-A.test_acl.json", R"({"enable_access_control": true, "AllowList": [], "BlockList": []})");
  // Loads as a record like any other, yet lookups of local names return null before they reach the
  // patterns.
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

  // site-a is read before site-b, so the new threshold of site-b also shows that a broken file
  // does not stop the ones after it.
  write(dir_ / "site-a.test.json", "{ not json");
  write(dir_ / "site-b.test.json", baseFile(false, 5));
  const LoadReport report = config_.parseNodeConfigFiles();
  EXPECT_FALSE(report.ok());
  ASSERT_EQ(report.failures.size(), 1u);
  // rfind with position 0 is a prefix test; the parser's own message after the file name is left
  // open.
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
  // A regular file: stat succeeds here, so it is the directory check that refuses it, while the
  // absent folder above fails at stat.
  write(dir_ / "plain", "x");
  config_.setConfigDir((dir_ / "plain").string());
  EXPECT_FALSE(config_.parseNodeConfigFiles().folder_ok);
}

TEST_F(LoaderTest, GlobPatternHosts) {
  // The asterisk is part of the file name, and the name without ".json" becomes the pattern
  // "*.site-c.test".
  write(dir_ / "*.site-c.test.json", baseFile(false, 4));
  ASSERT_TRUE(config_.parseNodeConfigFiles().ok());
  EXPECT_EQ(config_.getCacheEnableThreshold("img.SITE-C.test"), 4u);
}

using cdn_common::LogLevel;
using cdn_traffic::fakes::LogRecorder;

constexpr char kGoodTraffic[] = R"({"listen_ports": [80], "eth0": {"192.0.2.1": ["a.test"]}})";

// Only the first load may stop the proxy: a later one that cannot read
// traffic_statistics.json keeps the running settings, logs an ERROR line and
// reports the file.
TEST_F(LoaderTest, BrokenTrafficStatisticsStopsOnlyTheFirstLoad) {
  // With the recorder in place a fatal log returns instead of ending the process, so the test can
  // go on to inspect the report.
  LogRecorder logs;
  write(dir_ / "site-a.test.json", baseFile(false, 3));
  // Port 0 is refused by a check on the content, not by the JSON parser, so the fatal line carries
  // the quoted message.
  write(dir_ / "traffic_statistics.json", R"({"listen_ports": [0, 80], "eth0": {"192.0.2.1": ["a.test"]}})");
  LoadReport first = config_.parseNodeConfigFiles();
  ASSERT_EQ(logs.fatals().size(), 1u);
  EXPECT_NE(logs.fatals()[0].find("[sarvick_plugin] \"traffic_statistics中不应该配置0号端口\""), std::string::npos)
      << logs.fatals()[0];
  ASSERT_EQ(first.failures.size(), 1u);
  EXPECT_EQ(first.failures[0].rfind("traffic_statistics.json: ", 0), 0u) << first.failures[0];

  // The first load counts as the start-up load even though it failed.
  write(dir_ / "traffic_statistics.json", kGoodTraffic);
  ASSERT_TRUE(config_.parseNodeConfigFiles().ok());
  ASSERT_EQ(config_.getTrafficStatisticsConfig().domains, std::vector<std::string>{"a.test"});

  struct Case {
    const char* name;
    std::function<void()> breakFile;
    const char* logged;  // part of the ERROR line
  };
  const std::filesystem::path file = dir_ / "traffic_statistics.json";
  const std::vector<Case> cases = {
      {"not json", [&] { write(file, "{ not json"); }, "流量统计配置文件解析出错，保留当前配置"},
      {"refused", [&] { write(file, R"({"listen_ports": [80], "eth0": {"192.0.2.1": ["nodot"]}})"); },
       "\"traffic_statistics中发现错误的域名\"，保留当前流量统计配置"},
      {"unreadable",
       [&] {
         // A dangling link is still listed in the folder but cannot be opened. Unlike removed read
         // permission, this also fails for a root user.
         std::filesystem::remove(file);
         std::filesystem::create_symlink(dir_ / "absent.json", file);
       },
       "流量统计配置文件解析出错，保留当前配置"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(file);
    c.breakFile();
    // Goes from 3 to 4 so that a reload of the host file is visible; it is set back to 3 below for
    // the next case.
    write(dir_ / "site-a.test.json", baseFile(false, 4));
    // Two cases expect the same text, so the check is on the increase and not on the total.
    const size_t logged_before = logs.count(LogLevel::kError, kTag, c.logged);
    const LoadReport report = config_.parseNodeConfigFiles();
    ASSERT_EQ(report.failures.size(), 1u) << c.name;
    EXPECT_EQ(report.failures[0].rfind("traffic_statistics.json: ", 0), 0u) << c.name << ": " << report.failures[0];
    EXPECT_EQ(logs.count(LogLevel::kError, kTag, c.logged), logged_before + 1) << c.name;
    EXPECT_EQ(config_.getTrafficStatisticsConfig().domains, std::vector<std::string>{"a.test"}) << c.name;
    // The host files of the same reload still load.
    EXPECT_EQ(config_.getCacheEnableThreshold("site-a.test"), 4u) << c.name;
    write(dir_ / "site-a.test.json", baseFile(false, 3));
    // Writing through the dangling link would create its target and leave the link in place, so
    // the link goes first.
    std::filesystem::remove(file);
    write(file, kGoodTraffic);
    ASSERT_TRUE(config_.parseNodeConfigFiles().ok()) << c.name;
  }
  // Still the one from the first load: the failing reloads added none.
  EXPECT_EQ(logs.fatals().size(), 1u);
}

TEST_F(LoaderTest, HostMissesAreLoggedOncePerTenSeconds) {
  LogRecorder logs;
  cdn_common::FakeClock clock;
  config_.setClock(&clock);
  write(dir_ / "site-a.test.json", baseFile(false, 0));
  ASSERT_TRUE(config_.parseNodeConfigFiles().ok());
  // The held-back line contains this text too but is logged as kNote, so counting kError gives the
  // per-host lines only.
  auto misses = [&] { return logs.count(LogLevel::kError, kTag, "host的配置信息"); };

  EXPECT_FALSE(config_.findHost("random-1.test"));
  EXPECT_EQ(logs.count(LogLevel::kError, kTag, "未找到 [random-1.test] host的配置信息"), 1u);
  // Each getter call is a miss of its own: these four are held back.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(config_.getCacheEnableThreshold("random-2.test"), 0u);
  clock.advance(std::chrono::milliseconds(9999));
  // The fifth miss held back, at 9999 ms, one short of the interval.
  EXPECT_FALSE(config_.deleteUrlArgumentsEnable("random-3.test"));
  EXPECT_TRUE(config_.findHost("site-a.test"));  // a hit is neither logged nor counted
  EXPECT_EQ(misses(), 1u);

  // Exactly 10 s after the first line, which is enough for the next one.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(config_.findHost("random-4.test"));
  EXPECT_EQ(misses(), 2u);
  EXPECT_EQ(logs.count(LogLevel::kError, kTag, "未找到 [random-4.test] host的配置信息"), 1u);
  // Four misses of random-2 and one of random-3 make 5; the logged random-4 is not included.
  EXPECT_EQ(logs.count(LogLevel::kNote, kTag, "此前另有5次未找到host的配置信息"), 1u);
  // The fake clock is destroyed before the fixture's config_, which must not keep a pointer to it.
  config_.setClock(nullptr);
}

}  // namespace
}  // namespace sarvick
