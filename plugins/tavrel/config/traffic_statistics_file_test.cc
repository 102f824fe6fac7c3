// traffic_statistics.json: validation at start-up (fatal) and the shapes the
// agent writes for nodes with and without sites.

#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/tavrel/config/config_test_util.h"
#include "plugins/tavrel/config/global_config.h"

namespace tavrel {
namespace {

using cdn_common::LogLevel;
using nlohmann::ordered_json;
using testing::ConfigTest;

// A test's load() calls share one config_, so a second call acts on what the first left behind, as
// a reload does. Reported texts are collected in logs_, which lets a test go on after a fatal one
// and compare it.
class TrafficStatisticsTest : public ConfigTest {
 protected:
  ParseResult load(const ordered_json& doc, bool at_startup = true) {
    dir_.write("traffic_statistics.json", doc);
    return config_.parseTrafficStatisticsConfig(dir_.folder() + "traffic_statistics.json", at_startup);
  }
  // Returns a copy made under the shared lock, so assertions can use it after the lock is gone.
  // The loader stores under an exclusive lock on the same mutex, so no load may run while this one
  // is held.
  TrafficStatisticsConfig current() {
    std::shared_lock lock(g_config_rw_mutex);
    return config_.getTrafficStatisticsConfig();
  }
};

// The file lists eth1 before eth0, but the loader walks keys in ascending order, so nics come out
// sorted. Ports 443, 80, 80 are sorted and then deduplicated to 80, 443. An interface with an
// empty object, lo9, still enters nics.
TEST_F(TrafficStatisticsTest, ValidFilesAreNormalised) {
  ASSERT_EQ(load({{"ListenPorts", {443, 80, 80}},
                  {"eth1", {{"10.0.0.2", {"b.example.com", "a.example.com"}}}},
                  {"eth0", {{"10.0.0.1", {"*.example.com", "a.example.com"}}, {"10.0.0.3", {"a.example.com"}}}},
                  {"lo9", ordered_json::object()}}),
            ParseResult("ok", true));
  TrafficStatisticsConfig t = current();
  EXPECT_EQ(t.listen_ports, (std::vector<uint16_t>{80, 443}));
  EXPECT_EQ(t.nics, (std::vector<std::string>{"eth0", "eth1", "lo9"}));
  EXPECT_EQ(t.domains, (std::vector<std::string>{"*.example.com", "a.example.com", "b.example.com"}));
  EXPECT_EQ(t.nic_ips.count("eth0"), 2u);
  EXPECT_EQ(t.nic_ips.count("lo9"), 0u);
  // Listed under two addresses of eth0: once in domains, twice here.
  auto [first, last] = t.nic_domains.equal_range("eth0");
  EXPECT_EQ(std::count_if(first, last, [](const auto& e) { return e.second == "a.example.com"; }), 2);
  EXPECT_EQ(logs_.count(LogLevel::kNote, "[tavrel_plugin] 流量统计配置文件解析完成"), 1u);
  EXPECT_TRUE(logs_.fatalTexts().empty());
}

TEST_F(TrafficStatisticsTest, PortsAcceptNumbersAndBooleansCutTo16Bits) {
  // 8080.7 loses its fraction, true reads as 1, and 65616 is 65536 + 80, so its low 16 bits give
  // 80. Sorting then yields 1, 80, 8080.
  ASSERT_EQ(load({{"ListenPorts", {8080.7, true, 65616}}, {"eth0", {{"10.0.0.1", {"a.example.com"}}}}}),
            ParseResult("ok", true));
  EXPECT_EQ(current().listen_ports, (std::vector<uint16_t>{1, 80, 8080}));
}

// Two message shapes are expected: failed content checks log just the quoted text, while wrong
// JSON types go through the general handler with the library's own message.
TEST_F(TrafficStatisticsTest, InvalidContentIsFatalAtStartup) {
  const ordered_json eth0 = {{"10.0.0.1", {"a.example.com"}}};
  struct Case {
    const char* what;
    ordered_json doc;
    std::string fatal;
  };
  const std::vector<Case> cases = {
      {"no ports", {{"eth0", eth0}}, "[tavrel_plugin] \"尚未配置traffic_statistics中的服务器监听端口\""},
      {"empty ports", {{"ListenPorts", ordered_json::array()}, {"eth0", eth0}},
       "[tavrel_plugin] \"尚未配置traffic_statistics中的服务器监听端口\""},
      {"port 0", {{"ListenPorts", {0, 80}}, {"eth0", eth0}},
       "[tavrel_plugin] \"traffic_statistics中不应该配置0号端口\""},
      {"empty domain", {{"ListenPorts", {80}}, {"eth0", {{"10.0.0.1", {""}}}}},
       "[tavrel_plugin] \"traffic_statistics中发现字符长度为0的域名\""},
      {"single label", {{"ListenPorts", {80}}, {"eth0", {{"10.0.0.1", {"localhost"}}}}},
       "[tavrel_plugin] \"traffic_statistics中发现错误的域名\""},
      {"address above 255",
       {{"ListenPorts", {80}}, {"eth0", {{"10.0.0.1", {"a.example.com"}}, {"300.1.1.1", {"b.example.com"}}}}},
       "[tavrel_plugin] \"traffic_statistics中发现错误的IP\""},
      {"IPv6 address", {{"ListenPorts", {80}}, {"eth0", {{"fd00::1", {"a.example.com"}}}}},
       "[tavrel_plugin] \"traffic_statistics中发现错误的IP\""},
      {"port as string", {{"ListenPorts", {"80"}}, {"eth0", eth0}},
       "[tavrel_plugin] 流量统计配置文件解析出错，程序准备退出，错误信息：[json.exception.type_error.302] type must "
       "be number, but is string"},
      {"interface as string", {{"ListenPorts", {80}}, {"eth0", "10.0.0.1"}},
       "[tavrel_plugin] 流量统计配置文件解析出错，程序准备退出，错误信息：[json.exception.type_error.302] type must "
       "be object, but is string"},
      {"domains not strings", {{"ListenPorts", {80}}, {"eth0", {{"10.0.0.1", {1}}}}},
       "[tavrel_plugin] 流量统计配置文件解析出错，程序准备退出，错误信息：[json.exception.type_error.302] type must "
       "be string, but is number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without clearing, the fatal texts of earlier cases would still be there and the one-element
    // comparison below would fail from the second case on.
    logs_.clear();
    EXPECT_FALSE(load(c.doc).second);
    EXPECT_EQ(logs_.fatalTexts(), std::vector<std::string>{c.fatal});
    // The holder has had no successful load in this test, so a port showing up here means that a
    // refused file was stored, even partly.
    EXPECT_TRUE(current().listen_ports.empty()) << "nothing reaches the holder";
  }
}

// No file is written first. An unopenable file reads as empty input, which the JSON library
// rejects with parse error 101; only that id is compared, not the wording around it.
TEST_F(TrafficStatisticsTest, MissingFileIsFatalAtStartup) {
  ParseResult r = config_.parseTrafficStatisticsConfig(dir_.folder() + "traffic_statistics.json", true);
  EXPECT_FALSE(r.second);
  ASSERT_EQ(logs_.fatalTexts().size(), 1u);
  EXPECT_NE(logs_.fatalTexts()[0].find("parse_error.101"), std::string::npos);
}

// The first shape has no interface at all, the second an address with an empty domain list. Both
// leave the domain list empty, which is logged as a note and accepted, whereas missing ports would
// refuse the file.
TEST_F(TrafficStatisticsTest, NodeWithoutDomainsOrInterfacesCountsNothing) {
  // Shapes the agent writes for a node that serves no site yet.
  const std::vector<ordered_json> docs = {
      {{"ListenPorts", {80}}},
      {{"ListenPorts", {80}}, {"eth0", {{"10.0.0.1", ordered_json::array()}}}},
  };
  for (const ordered_json& doc : docs) {
    SCOPED_TRACE(doc.dump());
    ASSERT_EQ(load(doc), ParseResult("ok", true));
    EXPECT_TRUE(current().domains.empty());
    EXPECT_EQ(current().listen_ports, std::vector<uint16_t>{80});
  }
  EXPECT_TRUE(logs_.fatalTexts().empty());
}

// The second file also holds valid changes, port 443 and a good address, to show that a reload is
// all or nothing: the bad address throws before the store, so neither is taken over.
TEST_F(TrafficStatisticsTest, AddressThatIsNotIpv4AtReloadKeepsTheRunningConfiguration) {
  ASSERT_EQ(load({{"ListenPorts", {80}}, {"eth0", {{"10.0.0.1", {"a.example.com"}}}}}), ParseResult("ok", true));
  const ParseResult r = load({{"ListenPorts", {80, 443}},
                              {"eth0", {{"10.0.0.1", {"a.example.com"}}, {"300.1.1.1", {"b.example.com"}}}}},
                             false);
  // The reply carries the file name prefix in front of the check's text, and since at_startup is
  // false the failure is logged as an error instead of a fatal.
  EXPECT_EQ(r, ParseResult("traffic_statistics.json parse error: traffic_statistics中发现错误的IP", false));
  EXPECT_TRUE(logs_.fatalTexts().empty());
  EXPECT_EQ(current().listen_ports, std::vector<uint16_t>{80});
  EXPECT_EQ(current().domains, std::vector<std::string>{"a.example.com"});
}

// The statistics load builds the domain-to-interface map, here a.example.com to eth3, and runs
// before the site files are parsed. Two site names differing only in case give two records, and
// only the one spelled as in the statistics gets the interface.
TEST_F(TrafficStatisticsTest, InterfaceOfAHostComesFromTheStatistics) {
  ASSERT_EQ(load({{"ListenPorts", {80}}, {"eth3", {{"10.0.0.1", {"a.example.com"}}}}}), ParseResult("ok", true));
  dir_.write("node.json", testing::nodeJson(true));
  ASSERT_EQ(config_.parseNodeFileConfig(dir_.folder() + "node.json", true), ParseResult("ok", true));
  dir_.write("a.example.com.json", testing::siteJson(1));
  dir_.write("A.example.com.json", testing::siteJson(1));
  ASSERT_TRUE(config_.parseHostBaseConfigFile(dir_.folder(), "a.example.com.json").second);
  ASSERT_TRUE(config_.parseHostBaseConfigFile(dir_.folder(), "A.example.com.json").second);
  // hosts_ is read directly, so the test takes the lock itself, and only after the loads, because
  // the statistics and node loaders lock the same mutex exclusively.
  std::shared_lock lock(g_config_rw_mutex);
  EXPECT_EQ(config_.hosts_.at("a.example.com").bandwidth_limit.nic, "eth3");
  EXPECT_EQ(config_.hosts_.at("A.example.com").bandwidth_limit.nic, "");  // byte-for-byte
}

}  // namespace
}  // namespace tavrel
