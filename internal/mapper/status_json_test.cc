/*
 * Compares the encoded text byte for byte with stored files and short literals, which pins down
 * key order, tabs and the quoting of 64-bit integers.
 */
#include "internal/mapper/status_json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Binary mode keeps the line ends as they are stored. A file that cannot be opened fails the test
// and gives an empty string.
std::string Golden(const std::string& name) {
  std::ifstream in(std::string(MAPPER_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(NodeInfoJson, MatchesGolden) {
  corvane::v1::NodeInfo info;
  info.set_id("n1");
  info.set_upload_speed(1200);
  info.set_cpu_used(37);
  info.set_disk_used(2550);
  info.set_version("9.2.3");
  info.set_cdn_zorvik_version("v1.2.3");
  info.set_os("linux");
  info.set_ats_is_running(true);
  info.set_expect_send_count(10);
  info.set_per_minute_response_length_for_log_flow(4096);
  info.set_per_minute_recv_ats_log_count(3);
  info.set_sync_status(1);
  info.add_error_log("2024-01-01T00:00:00+08:00 boom");
  // Holds < and &, which some JSON writers escape, so the golden file fixes how they come out.
  info.add_error_log("x<y&z");
  EXPECT_EQ(mapper::NodeInfoJson(info), Golden("node_info.json"));
}

TEST(NodeInfoJson, ZeroValuesAreLeftOut) {
  EXPECT_EQ(mapper::NodeInfoJson(corvane::v1::NodeInfo()), "{}");
  corvane::v1::NodeInfo info;
  // A field set to 0 by hand is left out just like one never set.
  info.set_per_minute_response_length_for_real_flow(0);
  info.set_sync_status(2);
  EXPECT_EQ(mapper::NodeInfoJson(info), "{\n\t\"sync_status\": \"2\"\n}");
}

TEST(NodeHeartUpJson, Forms) {
  EXPECT_EQ(mapper::NodeHeartUpJson(corvane::v1::NodeHeartUp()), "{}");
  corvane::v1::NodeHeartUp heart;
  heart.set_id("n1");
  EXPECT_EQ(mapper::NodeHeartUpJson(heart), Golden("node_heartup.json"));
}

}  // namespace
