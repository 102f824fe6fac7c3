// Loading and reloading the json/ folder: order of reads, slot calls,
// removals, bandwidth marks, failures and the reply document.

#include <filesystem>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/tavrel/config/config_test_util.h"
#include "plugins/tavrel/config/global_config.h"

namespace tavrel {
namespace {

using cdn_common::LogLevel;
using testing::ConfigTest;
using testing::nodeJson;
using testing::securityJson;
using testing::siteJson;
using testing::trafficJson;

// Slot calls of one test, as "ddos 1 a.example.com" / "bw add 800 1 eth0".
std::vector<std::string>& events() {
  // A function-local static is built on first use. It outlives a single test, so the fixture has
  // to clear it.
  static std::vector<std::string> v;
  return v;
}
// Gives a callback without captures a way to the configuration under test; it is set only while a
// LoaderTest exists.
GlobalConfig* g_observed = nullptr;
bool g_bandwidth_throws = false;

// The number is the enum value: in this file's expectations 0 is all sites loaded, 1 a site's
// security file read, 2 the node rules and 3 a deleted site. An empty host leaves a trailing
// blank, as in "ddos 0 ".
void ddosSlot(const SecurityConfigType& type, const std::string& host) {
  events().push_back("ddos " + std::to_string(static_cast<int>(type)) + " " + host);
}
void wafSlot(const SecurityConfigType& type, const std::string& host) {
  events().push_back("waf " + std::to_string(static_cast<int>(type)) + " " + host);
}
void bandwidthSlot(const BandwidthLimit& limit, const SetBandwidthLimitType& type) {
  // The enum value is the index into this list, so the names must stay in the order of the enum.
  static const char* kNames[] = {"add", "change", "delete"};
  events().push_back(std::string("bw ") + kNames[static_cast<int>(type)] + " " + std::to_string(limit.rate) + " " +
                     std::to_string(limit.mark) + " " + limit.nic);
  // The event is recorded before the throw, so a failing call is still visible in events().
  if (g_bandwidth_throws) throw std::runtime_error("tc failed");
}

// Connects the three recording slots to the configuration and resets the globals they use. Tests
// write files into the folder, call reload() and compare the reply, the events and the logs. Tests
// that care only about a later reload clear the events after the first load.
class LoaderTest : public ConfigTest {
 protected:
  LoaderTest() {
    events().clear();
    g_bandwidth_throws = false;
    g_observed = &config_;
    config_.ddos_callback_ = &ddosSlot;
    config_.waf_callback_ = &wafSlot;
    config_.bandwidth_callback_ = &bandwidthSlot;
  }
  ~LoaderTest() override { g_observed = nullptr; }

  // The bandwidth is given in kilobytes, while the stored rate is eight times that: 100 becomes
  // 800. Passing false for with_security leaves a host with a base file only.
  void writeSite(const std::string& host, int bandwidth = 0, bool with_security = true) {
    dir_.write(host + ".json", siteJson(bandwidth));
    if (with_security) dir_.write(host + "_sec.json", securityJson());
  }
  // Takes the lock itself, so it must not be called while the test already holds
  // g_config_rw_mutex.
  bool hasHost(const std::string& host) {
    std::shared_lock lock(g_config_rw_mutex);
    return config_.hosts_.contains(host);
  }
  // Returns a copy, so the caller can compare it after the lock is released. The host must exist.
  BandwidthLimit limitOf(const std::string& host) {
    std::shared_lock lock(g_config_rw_mutex);
    return config_.hosts_.at(host).bandwidth_limit;
  }
};

TEST_F(LoaderTest, StartupReadsStatisticsNodeBaseThenSecurityFilesAndEndsWithOneDdosCall) {
  dir_.write("traffic_statistics.json", trafficJson({"a.example.com", "b.example.com"}));
  dir_.write("node.json", nodeJson(false));
  writeSite("a.example.com");
  writeSite("b.example.com", 0, false);

  EXPECT_EQ(reload(""), R"({"status":"ok"})");

  long traffic = logs_.indexOf("流量统计配置文件解析完成");
  long node = logs_.indexOf("节点全局配置文件解析完成");
  long base_a = logs_.indexOf("[a.example.com]域名的配置更新完成");
  long base_b = logs_.indexOf("[b.example.com]域名的配置更新完成");
  long sec_a = logs_.indexOf("[a.example.com]域名的安全配置更新完成");
  // One check against 0 is enough for all five positions: each later one must be greater than the
  // one before, so a message that was not found would break the chain.
  ASSERT_GE(traffic, 0);
  EXPECT_LT(traffic, node);
  EXPECT_LT(node, base_a);
  EXPECT_LT(base_a, base_b);
  EXPECT_LT(base_b, sec_a);
  // The first load reads a security file, yet no "ddos 1" or "waf 1" appears, because per-site
  // calls wait until the initial load is marked as done. Only the closing call is made.
  EXPECT_EQ(events(), (std::vector<std::string>{"ddos 0 "}));
  EXPECT_TRUE(g_config_initialized.load());
  EXPECT_EQ(logs_.count(LogLevel::kNote, "初始化所有站点配置文件完成"), 1u);
}

TEST_F(LoaderTest, QueryNamingARemovedHostDeletesItAndTellsBothSecurityPlugins) {
  writeSite("a.example.com");
  writeSite("b.example.com");
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  events().clear();

  dir_.remove("a.example.com.json");
  dir_.remove("a.example.com_sec.json");
  // Names in the query lack the ".json" that the loader appends. Both names are missing from the
  // folder and become candidates for deletion, but only "a.example.com" is a stored host, so one
  // deletion is logged.
  EXPECT_EQ(reload("file=a.example.com&file=a.example.com_sec"), R"({"status":"ok"})");

  EXPECT_FALSE(hasHost("a.example.com"));
  EXPECT_TRUE(hasHost("b.example.com"));
  // Deletions come last: the files that remain are read again first, which explains the calls for
  // b ahead of those for a.
  EXPECT_EQ(events(), (std::vector<std::string>{"ddos 1 b.example.com", "waf 1 b.example.com",
                                                "ddos 3 a.example.com", "waf 3 a.example.com"}));
  EXPECT_EQ(logs_.count(LogLevel::kNote, "[a.example.com]域名的配置删除成功"), 1u);
  // A host that is no longer stored answers with 0, not with its former timeout.
  EXPECT_EQ(config_.getOriginConnectTimeout("a.example.com"), 0);
}

TEST_F(LoaderTest, QueryNamingASecurityFileRereadsEveryFile) {
  writeSite("a.example.com");
  writeSite("b.example.com");
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  events().clear();
  logs_.clear();

  // The named file exists, so the query selects nothing to delete. Every base and security file is
  // read on each call whatever the query names.
  EXPECT_EQ(reload("file=a.example.com_sec"), R"({"status":"ok"})");
  EXPECT_EQ(events(), (std::vector<std::string>{"ddos 1 a.example.com", "waf 1 a.example.com",
                                                "ddos 1 b.example.com", "waf 1 b.example.com"}));
  // Both hosts log an update although only one was named.
  EXPECT_EQ(logs_.count(LogLevel::kNote, "域名的配置更新完成"), 2u);
}

TEST_F(LoaderTest, QueryNamingNodeReadsItAndTellsTheWafBeforeTheHostFiles) {
  dir_.write("node.json", nodeJson(false));
  writeSite("a.example.com");
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  events().clear();
  logs_.clear();

  // Only the guard switch differs from the first node file, so finding it true afterwards shows
  // that the file was read again.
  dir_.write("node.json", nodeJson(false, /*guard=*/true));
  EXPECT_EQ(reload("file=node"), R"({"status":"ok"})");
  EXPECT_TRUE(config_.enable_guard_node);
  ASSERT_FALSE(events().empty());
  // The node file is handled while the query is being parsed, before the loop over the host files,
  // so its call comes before every "1" event.
  EXPECT_EQ(events().front(), "waf 2 ");
  EXPECT_LT(logs_.indexOf("节点全局配置文件解析完成"), logs_.indexOf("[a.example.com]域名的配置更新完成"));
}

// A load with a query never marks the initial load as done. Until a full load has done so, even a
// successful node reload stays silent.
TEST_F(LoaderTest, NodeReloadBeforeTheFirstFullLoadCallsNoSlot) {
  dir_.write("node.json", nodeJson(false));
  EXPECT_EQ(reload("file=node"), R"({"status":"ok"})");
  EXPECT_TRUE(events().empty());
  EXPECT_FALSE(g_config_initialized.load());
}

TEST_F(LoaderTest, QueryPartsWithoutAFileNameNameNothing) {
  writeSite("a.example.com");
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  logs_.clear();
  // These cover a name that is empty after "file=", empty parts between separators, and a part
  // such as "other=file" that has no "file=" in it. None may be taken as a file to delete.
  for (const char* query : {"x=1&file=", "&", "file=&&other=file"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(reload(query), R"({"status":"ok"})");
  }
  EXPECT_TRUE(hasHost("a.example.com"));
  // One update per query: the host files are read again even when a query names nothing.
  EXPECT_EQ(logs_.count(LogLevel::kNote, "[a.example.com]域名的配置更新完成"), 3u);
}

TEST_F(LoaderTest, QueryNamingAnUnknownMissingFileChangesNothing) {
  writeSite("a.example.com");
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  events().clear();
  // The name is marked for deletion because no such file exists, but no host is stored under it,
  // so the deletion step passes over it without calling a slot.
  EXPECT_EQ(reload("file=gone.example.com"), R"({"status":"ok"})");
  EXPECT_TRUE(hasHost("a.example.com"));
  EXPECT_EQ(events(), (std::vector<std::string>{"ddos 1 a.example.com", "waf 1 a.example.com"}));
}

TEST_F(LoaderTest, FullLoadNeverRemovesAHost) {
  writeSite("a.example.com");
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  dir_.remove("a.example.com.json");
  dir_.remove("a.example.com_sec.json");
  // Removal is driven by names in a query alone. With an empty query the set of hosts to delete
  // stays empty, so a host whose files have vanished keeps its record.
  EXPECT_EQ(reload(""), R"({"status":"ok"})");
  EXPECT_TRUE(hasHost("a.example.com"));
}

TEST_F(LoaderTest, SecurityFileWithoutItsHostFailsThatFileAlone) {
  writeSite("b.example.com");
  dir_.write("a.example.com_sec.json", securityJson());
  auto sec = securityJson();
  sec["security_level"] = 3;
  // Replaces the security file that writeSite() wrote. Level 3 then serves as proof that this file
  // was read after the failing one.
  dir_.write("b.example.com_sec.json", sec);

  EXPECT_EQ(reload(""), R"({"reason":"corresponding host was not found","status":"fail"})");
  // The security file after it in name order is still read.
  EXPECT_EQ(config_.getSecurityLevel("b.example.com"), 3);
  EXPECT_FALSE(hasHost("a.example.com"));
}

TEST_F(LoaderTest, BrokenBaseFileFailsThatHostAloneAndKeepsItsRecord) {
  writeSite("a.example.com");
  writeSite("c.example.com");
  ASSERT_EQ(reload(""), R"({"status":"ok"})");

  // The text stops in the middle of an object, so the parser fails before any value can be taken
  // over.
  dir_.writeText("a.example.com.json", "{\"origin_connect_timeout\": ");
  auto c = siteJson();
  // The file holds seconds and the getter answers in milliseconds, so 7 is read back as 7000.
  c["origin_connect_timeout"] = 7;
  dir_.write("c.example.com.json", c);
  writeSite("b.example.com");

  nlohmann::json reply = config_.parseLocalConfigFiles("file=b.example.com");
  EXPECT_EQ(reply["status"], "fail");
  // Searching backwards from position 0 tests for a prefix. The rest of the message is the JSON
  // library's own wording and is left open.
  EXPECT_EQ(reply["reason"].get<std::string>().rfind("a.example.com.json parse error: [json.exception.parse_error", 0),
            0u)
      << reply.dump();
  EXPECT_EQ(config_.getOriginConnectTimeout("a.example.com"), 30000);  // previous record
  EXPECT_EQ(config_.getOriginConnectTimeout("b.example.com"), 30000);  // read after the broken one
  EXPECT_EQ(config_.getOriginConnectTimeout("c.example.com"), 7000);
  EXPECT_EQ(logs_.count(LogLevel::kError, "配置文件更新出错，file: a.example.com"), 1u);
}

// The two files fail differently: one is empty, the other is valid JSON but not an object. Both
// must appear in the one reason, joined by "; " in name order.
TEST_F(LoaderTest, ReplyListsEveryFailure) {
  dir_.writeText("a.example.com.json", "");
  dir_.writeText("b.example.com.json", "[]");
  nlohmann::json reply = config_.parseLocalConfigFiles("");
  ASSERT_EQ(reply["status"], "fail");
  const std::string reason = reply["reason"];
  EXPECT_NE(reason.find("a.example.com.json parse error: "), std::string::npos) << reason;
  EXPECT_NE(reason.find("; b.example.com.json parse error: "), std::string::npos) << reason;
}

TEST_F(LoaderTest, FirstFullLoadWithABrokenHostStillCompletes) {
  dir_.writeText("a.example.com.json", "not json");
  writeSite("b.example.com");
  EXPECT_EQ(config_.parseLocalConfigFiles("")["status"], "fail");
  // The first full load counts as done even though the reply is a failure. Otherwise one broken
  // host would keep all later security calls silent.
  EXPECT_TRUE(g_config_initialized.load());
  EXPECT_EQ(events(), (std::vector<std::string>{"ddos 0 "}));
  EXPECT_TRUE(hasHost("b.example.com"));
}

TEST_F(LoaderTest, ReloadKeepsSecuritySettingsWhileBaseFilesAreReread) {
  // While the loader is between a host's base file and its security file,
  // transactions must still see the host's referer and WAF settings.
  writeSite("a.example.com");
  auto sec = securityJson();
  sec["security_level"] = 4;
  dir_.write("a.example.com_sec.json", sec);
  // "0" sorts before "a", so this host's security file is read after both base files and before
  // the security file of a. Its slot call lands in exactly the window the test wants to look into.
  dir_.write("0.example.com.json", siteJson());
  dir_.write("0.example.com_sec.json", securityJson());
  ASSERT_EQ(reload(""), R"({"status":"ok"})");

  // Static storage lets the lambda reach the variable without a capture.
  static int seen_level;
  // The value -1 is one no security file here sets, so it would show that the callback never ran.
  seen_level = -1;
  // Takes the place of the fixture's recording slot. The condition limits the lookup to the one
  // call that matters; for a deleted site the loader calls the slots with the configuration lock
  // held exclusively.
  config_.ddos_callback_ = [](const SecurityConfigType& type, const std::string& host) {
    // Runs after "0.example.com_sec.json", before "a.example.com_sec.json".
    if (type == SecurityConfigType::kSiteSecurityUpdated && host == "0.example.com") {
      seen_level = g_observed->getSecurityLevel("a.example.com");
    }
  };
  ASSERT_EQ(reload("file=a.example.com"), R"({"status":"ok"})");
  EXPECT_EQ(seen_level, 4);
  EXPECT_EQ(config_.getSecurityLevel("a.example.com"), 4);
}

TEST_F(LoaderTest, BaseFileWithoutSecurityFileLeavesNoSecuritySettings) {
  writeSite("a.example.com");
  auto sec = securityJson();
  sec["security_level"] = 4;
  dir_.write("a.example.com_sec.json", sec);
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  dir_.remove("a.example.com_sec.json");
  // The query only triggers a reread. The missing file name becomes a deletion candidate for a
  // host called "a.example.com_sec", which is not stored, so the real host stays. Its settings go
  // because the base file is read with no security file to follow.
  ASSERT_EQ(reload("file=a.example.com_sec"), R"({"status":"ok"})");
  EXPECT_EQ(config_.getSecurityLevel("a.example.com"), 0);
}

TEST_F(LoaderTest, FolderProblemsAnswerWithTheirReasons) {
  config_.setConfigDir(dir_.root() + "/missing");
  EXPECT_EQ(reload(""), R"({"reason":"config directory not exist","status":"fail"})");
  EXPECT_EQ(logs_.count(LogLevel::kError, "配置文件的存放目录不存在，无法获取配置文件！"), 1u);

  std::filesystem::create_directories(dir_.root() + "/filed");
  // The path is relative to the json folder, so the step up creates a plain file named json where
  // the loader expects a directory.
  dir_.writeText("../filed/json", "");  // "<root>/filed/json" is a file
  config_.setConfigDir(dir_.root() + "/filed");
  EXPECT_EQ(reload(""), R"({"reason":"invalid config directory path","status":"fail"})");
  EXPECT_EQ(logs_.count(LogLevel::kError, "错误的目录路径: "), 1u);
  // Both loads returned before any file was read, so neither may count as the first full load.
  EXPECT_FALSE(g_config_initialized.load());
}

TEST_F(LoaderTest, NamesThatAreNotHostFilesAreIgnored) {
  dir_.writeText("notes.txt", "x");
  // This name ends in ".json" but the loader leaves it out explicitly; its broken text would turn
  // the reply into a failure if it were parsed.
  dir_.writeText("firewall_node.json", "broken");
  // Only the end of the name is compared, so a file ending in ".bak" is no host file although
  // ".json" occurs in it.
  dir_.writeText("a.example.com.json.bak", "broken");
  writeSite("a.example.com");
  EXPECT_EQ(reload(""), R"({"status":"ok"})");
  std::shared_lock lock(g_config_rw_mutex);
  EXPECT_EQ(config_.hosts_.size(), 1u);
}

// --- Node and traffic statistics failures --------------------------------

TEST_F(LoaderTest, BrokenNodeFileAtStartupIsFatal) {
  auto node = nodeJson(false);
  // A number where a boolean is expected is valid JSON of the wrong type, so the failure comes
  // from reading the value and not from parsing the text.
  node["enable_guard_node"] = 1;
  dir_.write("node.json", node);
  writeSite("a.example.com");
  nlohmann::json reply = config_.parseLocalConfigFiles("");
  // The captured fatal log returns here instead of ending the process, which lets the test see
  // that the loader then stops with a failure reply.
  ASSERT_EQ(logs_.fatalTexts().size(), 1u);
  EXPECT_EQ(logs_.fatalTexts()[0],
            "[tavrel_plugin] 节点全局配置文件解析出错，程序准备退出，错误信息：[json.exception.type_error.302] type "
            "must be boolean, but is number");
  EXPECT_EQ(reply["status"], "fail");
  // The host files are not reached after a fatal node error, so the load does not complete.
  EXPECT_FALSE(g_config_initialized.load());
}

TEST_F(LoaderTest, BrokenNodeFileAtReloadKeepsTheRunningConfiguration) {
  dir_.write("node.json", nodeJson(true, true));
  writeSite("a.example.com", 100);
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  events().clear();

  // The broken text names the bandwidth switch with the value false. The checks below expect it
  // still true, so nothing from a file that fails to parse may be applied.
  dir_.writeText("node.json", "{\"enable_bandwidth_limit_node\": false");
  auto site = siteJson(100);
  site["origin_connect_timeout"] = 9;
  dir_.write("a.example.com.json", site);
  nlohmann::json reply = config_.parseLocalConfigFiles("file=node&file=a.example.com");

  EXPECT_TRUE(logs_.fatalTexts().empty());
  EXPECT_EQ(reply["status"], "fail");
  EXPECT_EQ(reply["reason"].get<std::string>().rfind("node.json parse error: ", 0), 0u);
  EXPECT_TRUE(config_.enable_guard_node);
  EXPECT_TRUE(config_.enable_bandwidth_limit_node);
  EXPECT_EQ(config_.getOriginConnectTimeout("a.example.com"), 9000);  // host files still read
  // 800 is the 100 kilobytes of the site file times eight, so limiting was still on while the host
  // file was read again.
  EXPECT_EQ(config_.getBandwidthLimiting("a.example.com").rate, 800);
  EXPECT_EQ(logs_.count(LogLevel::kError, "节点全局配置文件解析出错，保留当前配置"), 1u);
  // The WAF is told about node rules only after a successful read.
  for (const std::string& e : events()) EXPECT_NE(e, "waf 2 ");
}

TEST_F(LoaderTest, NoReloadStopsTheProxyEvenAfterAFailedStartup) {
  // Start-up without a json/ folder: the load fails before anything is read.
  std::filesystem::remove_all(dir_.folder());
  // This failed attempt still uses up the start-up load. From here on a broken file must yield a
  // reply and never a fatal log.
  EXPECT_EQ(reload(""), R"({"reason":"config directory not exist","status":"fail"})");
  // The folder appears with broken node and traffic statistics files; the
  // next reloads, with or without a query, answer the failure and go on.
  std::filesystem::create_directories(dir_.folder());
  dir_.writeText("node.json", "{\"enable_bandwidth_limit_node\": ");
  // 300 is too large for a part of an IPv4 address, so the file is valid JSON that fails the
  // address check.
  dir_.write("traffic_statistics.json",
             nlohmann::ordered_json{{"ListenPorts", {80}}, {"eth0", {{"300.1.1.1", {"a.example.com"}}}}});
  writeSite("a.example.com");
  // The empty query takes the same path as a start-up load and differs only in that the first load
  // has already happened; the second query names both files itself.
  for (const char* query : {"", "file=node&file=traffic_statistics"}) {
    SCOPED_TRACE(query);
    nlohmann::json reply = config_.parseLocalConfigFiles(query);
    EXPECT_TRUE(logs_.fatalTexts().empty());
    EXPECT_EQ(reply["status"], "fail");
    const std::string reason = reply["reason"];
    EXPECT_NE(reason.find("node.json parse error: "), std::string::npos) << reason;
    EXPECT_NE(reason.find("traffic_statistics中发现错误的IP"), std::string::npos) << reason;
    EXPECT_TRUE(hasHost("a.example.com"));  // the host files are read all the same
  }
}

TEST_F(LoaderTest, NodeFileNamedButMissingAtReloadFailsWithoutStopping) {
  writeSite("a.example.com");
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  // A full load reads node.json only if it is in the folder, but a query that names it always
  // tries. The missing file then surfaces as a parse error.
  nlohmann::json reply = config_.parseLocalConfigFiles("file=node");
  EXPECT_TRUE(logs_.fatalTexts().empty());
  EXPECT_EQ(reply["reason"].get<std::string>().rfind("node.json parse error: [json.exception.parse_error.101]", 0),
            0u)
      << reply.dump();
}

TEST_F(LoaderTest, BrokenTrafficStatisticsAtReloadKeepsTheRunningOne) {
  dir_.write("traffic_statistics.json", trafficJson({"a.example.com"}));
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  // Port 0 is refused by the loader's own check, so the reason carries its text and not one from
  // the JSON library.
  dir_.write("traffic_statistics.json", nlohmann::ordered_json{{"ListenPorts", {0, 80}}});
  nlohmann::json reply = config_.parseLocalConfigFiles("file=traffic_statistics");
  EXPECT_TRUE(logs_.fatalTexts().empty());
  EXPECT_EQ(reply["reason"], "traffic_statistics.json parse error: traffic_statistics中不应该配置0号端口");
  // The getter hands out a reference into the shared configuration, so the lock must be held for
  // as long as the result is read.
  std::shared_lock lock(g_config_rw_mutex);
  EXPECT_EQ(config_.getTrafficStatisticsConfig().domains, std::vector<std::string>{"a.example.com"});
}

TEST_F(LoaderTest, NodeWithoutSitesStartsNormally) {
  dir_.copyFixture("node_without_sites");
  EXPECT_EQ(reload(""), R"({"status":"ok"})");
  EXPECT_TRUE(logs_.fatalTexts().empty());
  std::shared_lock lock(g_config_rw_mutex);
  // The lock taken above covers this reference through the last check.
  const TrafficStatisticsConfig& t = config_.getTrafficStatisticsConfig();
  EXPECT_EQ(t.listen_ports, std::vector<uint16_t>{80});
  EXPECT_TRUE(t.domains.empty());
  EXPECT_TRUE(t.nics.empty());
}

// --- Bandwidth limits and marks ---------------------------------------------

TEST_F(LoaderTest, LimitChangesCallTheBandwidthSlotWithTheHostsMark) {
  dir_.write("node.json", nodeJson(true));
  dir_.write("traffic_statistics.json", trafficJson({"a.example.com"}));
  writeSite("a.example.com", 0);
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  // A host that starts without a limit makes no bandwidth call, so the first step below has to be
  // an "add".
  EXPECT_EQ(events(), (std::vector<std::string>{"ddos 0 "}));

  struct Step {
    int kilobytes;
    std::vector<std::string> calls;
  };
  // The rows run in order, each starting from the limit the previous one left. Going from 0 to 100
  // adds 800, going to 200 changes it to 1600, and a repeated value calls nothing. The delete
  // names the old rate 1600, since the new one is 0.
  const std::vector<Step> steps = {
      {100, {"bw add 800 1 eth0"}},
      {200, {"bw change 1600 1 eth0"}},
      {200, {}},
      {0, {"bw delete 1600 1 eth0"}},
      {0, {}},
      {50, {"bw add 400 1 eth0"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.kilobytes);
    // Clearing per step leaves only the calls of this reload for the comparison.
    events().clear();
    dir_.write("a.example.com.json", siteJson(step.kilobytes));
    ASSERT_EQ(reload("file=a.example.com"), R"({"status":"ok"})");
    std::vector<std::string> bandwidth;
    for (const std::string& e : events()) {
      // Every reload also records security calls for the host; they are filtered out so that the
      // bandwidth calls can be compared exactly.
      if (e.rfind("bw ", 0) == 0) bandwidth.push_back(e);
    }
    EXPECT_EQ(bandwidth, step.calls);
    EXPECT_EQ(limitOf("a.example.com").mark, 1);  // kept, also at rate 0
  }
  EXPECT_GE(logs_.count(LogLevel::kNote, "[a.example.com]修改限速完成，mark：1, 限速：1600Kbit"), 2u);
}

TEST_F(LoaderTest, LimitsAreZeroWhileTheNodeSwitchIsOff) {
  dir_.write("node.json", nodeJson(false));
  auto site = siteJson();
  // With the node switch off the key may be missing altogether and the host still loads with rate
  // 0.
  site.erase("bandwidth_limiting");
  dir_.write("a.example.com.json", site);
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  EXPECT_EQ(limitOf("a.example.com").rate, 0);

  dir_.write("node.json", nodeJson(true));
  // Only the node file is named, but the host files are read again after it. With the switch now
  // on the key is required, so the unchanged site file fails.
  nlohmann::json reply = config_.parseLocalConfigFiles("file=node");
  EXPECT_EQ(reply["reason"],
            "a.example.com.json parse error: [json.exception.out_of_range.403] key 'bandwidth_limiting' not found");
}

TEST_F(LoaderTest, OnlyLimitedHostsTakeMarksAndARemovedHostReleasesIts) {
  dir_.write("node.json", nodeJson(true));
  writeSite("a.example.com", 10);
  writeSite("b.example.com", 0);
  writeSite("c.example.com", 20);
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  EXPECT_EQ(limitOf("a.example.com").mark, 1);
  // The unlimited host keeps 0, which means no mark, and uses up no number: c gets 2, not 3.
  EXPECT_EQ(limitOf("b.example.com").mark, 0);
  EXPECT_EQ(limitOf("c.example.com").mark, 2);

  dir_.remove("a.example.com.json");
  dir_.remove("a.example.com_sec.json");
  ASSERT_EQ(reload("file=a.example.com"), R"({"status":"ok"})");
  // Mark 1 is free again; the counter goes round to it after 9900.
  {
    std::unique_lock lock(g_config_rw_mutex);
    // Places the counter at its upper end, so the next search wraps round to 1 without thousands
    // of hosts being created first.
    config_.next_mark_ = kMaxBandwidthMark;
  }
  writeSite("d.example.com", 30);
  ASSERT_EQ(reload("file=d.example.com"), R"({"status":"ok"})");
  // Mark 1 can be given to d only if removing a has released it; c still holds 2.
  EXPECT_EQ(limitOf("d.example.com").mark, 1);
}

TEST_F(LoaderTest, AMarkStillHeldIsNeverHandedOutAgain) {
  dir_.write("node.json", nodeJson(true));
  writeSite("a.example.com", 10);
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  ASSERT_EQ(limitOf("a.example.com").mark, 1);
  {
    std::unique_lock lock(g_config_rw_mutex);
    // The counter is moved under the exclusive lock, since the loader shares it with readers of
    // the configuration.
    config_.next_mark_ = kMaxBandwidthMark;  // the next one would be 1 again
  }
  writeSite("b.example.com", 10);
  ASSERT_EQ(reload("file=b.example.com"), R"({"status":"ok"})");
  // The search starts at 1 again, finds it held by a and moves on to 2.
  EXPECT_EQ(limitOf("b.example.com").mark, 2);
  EXPECT_EQ(limitOf("a.example.com").mark, 1);
}

TEST_F(LoaderTest, FailingBandwidthSlotFailsTheHostAndLeavesItsRecord) {
  dir_.write("node.json", nodeJson(true));
  writeSite("a.example.com", 0);
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  // Set after the first load, so a is already stored with rate 0 when its new limit makes the slot
  // throw.
  g_bandwidth_throws = true;
  writeSite("a.example.com", 100);
  EXPECT_EQ(reload("file=a.example.com"),
            R"({"reason":"a.example.com.json parse error: tc failed","status":"fail"})");
  // The exception is turned into a failure of this host, and the new rate of 800 must not be
  // stored when the slot could not apply it.
  EXPECT_EQ(limitOf("a.example.com").rate, 0);
}

TEST_F(LoaderTest, HostsPastTheLastMarkStillLoadWhenMarksRunOut) {
  dir_.write("node.json", nodeJson(true));
  // One host more than there are marks, so exactly one has to go without.
  const int hosts = static_cast<int>(kMaxBandwidthMark) + 1;
  // The JSON text is the same for every host and is built once, outside the loop.
  const std::string text = siteJson(1).dump();
  for (int i = 0; i < hosts; ++i) dir_.writeText("h" + std::to_string(i) + ".example.com.json", text);
  // Without a slot the load does not record one bandwidth event for each of the thousands of
  // hosts.
  config_.bandwidth_callback_ = nullptr;
  ASSERT_EQ(reload(""), R"({"status":"ok"})");
  std::shared_lock lock(g_config_rw_mutex);
  // Indexed by the mark itself. Entry 0 stays unused, because 0 stands for a host without a mark
  // and is counted separately.
  std::vector<bool> seen(kMaxBandwidthMark + 1, false);
  int unmarked = 0;
  for (const auto& [key, host] : config_.hosts_) {
    int mark = host.bandwidth_limit.mark;
    if (mark == 0) {
      ++unmarked;
      continue;
    }
    // A mark found twice would put two hosts under the same limit, so each number may be seen
    // once.
    EXPECT_FALSE(seen[mark]) << "mark " << mark << " handed out twice";
    seen[mark] = true;
  }
  EXPECT_EQ(unmarked, 1);
  // Running out of marks is logged for the one host concerned, while the reply above is still
  // "ok".
  EXPECT_EQ(logs_.count(LogLevel::kError, "没有空闲的限速标记"), 1u);
}

}  // namespace
}  // namespace tavrel
