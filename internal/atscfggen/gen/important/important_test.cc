/*
 * Checks the static file set from three sides: which names it holds, whether the stock files match
 * their source directory byte for byte, and whether the generated texts keep the order and quoting
 * that the proxy depends on.
 */
#include "internal/atscfggen/gen/important/important.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace atscfggen::important {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// string, which then shows up as a mismatch.
std::string Stock(const std::string& rel) {
  std::ifstream in(std::string(CORVANE_TS_STOCK_DIR) + "/" + rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ExtraFileTest, TheFileSet) {
  const auto files = ExtraFile();
  std::vector<std::string> top;
  int pages = 0;
  for (const auto& [name, _] : files) {
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    if (name.rfind("body_factory/default/", 0) == 0) {
      ++pages;
    } else {
      top.push_back(name);
    }
  }
  EXPECT_EQ(pages, 26);  // README and 25 templates
  // ElementsAre also compares the order; it is alphabetical because the names come out of a
  // std::map.
  EXPECT_THAT(top, ::testing::ElementsAre("hosting.config", "ip_allow.yaml", "logging.yaml", "plugin.config",
                                          "sni.yaml", "socks.config", "splitdns.config", "strategies.yaml",
                                          "trafficserver-release", "volume.config"));
}

TEST(ExtraFileTest, StockFilesByteForByte) {
  const auto files = ExtraFile();
  for (const char* rel : {"hosting.config", "sni.yaml", "splitdns.config", "strategies.yaml", "volume.config",
                          "socks.config", "body_factory/default/README", "body_factory/default/default",
                          "body_factory/default/connect#failed_connect"}) {
    EXPECT_EQ(files.at(rel), Stock(rel)) << rel;
  }
  // Compared with each other and not with the stock directory, since the temporary page is a copy
  // of the permanent one.
  EXPECT_EQ(files.at("body_factory/default/redirect#moved_temporarily"),
            files.at("body_factory/default/redirect#moved_permanently"));
}

TEST(ExtraFileTest, OwnFiles) {
  const auto files = ExtraFile();
  EXPECT_EQ(files.at("plugin.config"), "pulvane_plugin.so\ntavrel_plugin.so\ngrellin_plugin.so\n");
  EXPECT_EQ(files.at("trafficserver-release"), "<TS_VERSION> 9.0.3_1.0.0\n");
  const std::string& allow = files.at("ip_allow.yaml");
  // These three checks fix the order of the entries, from the loopback addresses to the catch-all
  // ones; finding the texts alone would not notice a swap.
  EXPECT_LT(allow.find("ip_addrs: 127.0.0.1"), allow.find("ip_addrs: ::1"));
  EXPECT_LT(allow.find("ip_addrs: ::1"), allow.find("ip_addrs: 0/0"));
  EXPECT_LT(allow.find("ip_addrs: 0/0"), allow.find("ip_addrs: ::/0"));
  const std::string& log = files.at("logging.yaml");
  EXPECT_THAT(log, HasSubstr("    - name: report\n      format: '" + std::string(kReportFormat) + "'\n"));
  EXPECT_THAT(log, HasSubstr("%<{Referer}ecqh>  %<{Origin}ecqh>"));
  // Samples of the stock formats, which must stand beside the report format.
  for (const char* f : {"name: welf", "name: squid_seconds_only_timestamp", "name: squid", "name: common",
                        "'extended'", "\"extended2\""})
    EXPECT_THAT(log, HasSubstr(f));
  // Quoted: a value ending in ":" is no plain YAML scalar.
  EXPECT_THAT(log, HasSubstr("condition: 'cquuc CASE_INSENSITIVE_CONTAIN https://localhost:'\n"));
  EXPECT_THAT(log, HasSubstr("      mode: ascii_pipe\n"));
  EXPECT_THAT(log, Not(HasSubstr("mode: binary")));  // the stock squid log is not ours
}

}  // namespace
}  // namespace atscfggen::important
