/*
 * Pins down the behaviour of the control command helpers with plain values, so no proxy has to
 * run. Small helpers build IPv4 and IPv6 socket addresses and pass them as the generic sockaddr
 * pointer the client check takes. The path and file name rules are checked as tables of input and
 * expected result, with nullopt standing for a refusal. The statistics text is compared byte for
 * byte and then parsed as JSON, so both its layout and its validity are held.
 */
#include "plugins/tavrel/control_commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrel {
namespace {

// `text` must be a numeric dotted address: inet_pton resolves no host names, and its result is not
// tested here.
sockaddr_in v4(const char* text) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(51234);
  inet_pton(AF_INET, text, &in.sin_addr);
  return in;
}

sockaddr_in6 v6(const char* text) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &in6.sin6_addr);
  return in6;
}

const sockaddr* sa(const sockaddr_in& in) { return reinterpret_cast<const sockaddr*>(&in); }
const sockaddr* sa(const sockaddr_in6& in6) { return reinterpret_cast<const sockaddr*>(&in6); }

// The client is the loopback address in every row, so the path alone decides. A trailing slash, a
// different case or a leading extra character each turn a command into an ordinary path.
TEST(LocalCommands, RecognisesExactPathsFromTheLoopbackClientOnly) {
  const sockaddr_in local = v4("127.0.0.1");
  const struct {
    const char* path;
    std::optional<LocalCommand> command;
  } cases[] = {
      {"_update_config", LocalCommand::kUpdateConfig},
      {"_ats_cache_control", LocalCommand::kCacheControl},
      {"_update_ip_data", LocalCommand::kUpdateIpData},
      {"_get_proxy_running", LocalCommand::kGetProxyRunning},
      {"_get_proxy_stats", LocalCommand::kGetProxyStats},
      {"_update_config/", std::nullopt},
      {"_Update_config", std::nullopt},
      {"x_get_proxy_running", std::nullopt},
      {"", std::nullopt},
      {"index.html", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(recognizeLocalCommand(c.path, sa(local)), c.command) << c.path;
}

TEST(LocalCommands, OnlyTheIpv4LoopbackSocketAddressMaySendCommands) {
  EXPECT_TRUE(isLocalControlClient(sa(v4("127.0.0.1"))));
  EXPECT_TRUE(isLocalControlClient(sa(v6("::ffff:127.0.0.1"))));
  EXPECT_FALSE(isLocalControlClient(sa(v4("10.0.0.5"))));
  EXPECT_FALSE(isLocalControlClient(sa(v4("192.0.2.1"))));
  EXPECT_FALSE(isLocalControlClient(sa(v4("127.0.0.2"))));
  EXPECT_FALSE(isLocalControlClient(sa(v6("::1"))));
  EXPECT_FALSE(isLocalControlClient(sa(v6("::ffff:10.0.0.5"))));
  EXPECT_FALSE(isLocalControlClient(nullptr));
  // Both paths are valid command names, so the empty result can only come from the client: a
  // remote one, then a null address.
  EXPECT_FALSE(recognizeLocalCommand("_get_proxy_running", sa(v4("10.0.0.5"))).has_value());
  EXPECT_FALSE(recognizeLocalCommand("_update_config", nullptr).has_value());
}

TEST(LocalCommands, IpDataFileNameIsEverythingAfterTheFirstFileKeyDecoded) {
  EXPECT_EQ(ipDataFileName("file=ip.dat"), "ip.dat");
  // The name does not end at "&": what follows belongs to it, so "&y=2" stays.
  EXPECT_EQ(ipDataFileName("x=1&file=ip.dat&y=2"), "ip.dat&y=2");
  EXPECT_EQ(ipDataFileName("ip.dat"), "ip.dat");
  EXPECT_EQ(ipDataFileName(""), "");
  EXPECT_EQ(ipDataFileName("file=%2Fopt%2Fats%2Fvar%2Fip.dat"), "/opt/ats/var/ip.dat");
  // Hex digits of either case decode. The result's first component is "a..", which is not the
  // parent folder "..".
  EXPECT_EQ(ipDataFileName("file=a%2e%2E%2Fb"), "a../b");
  // Malformed escapes, with non-hex digits or cut short at the end, stay as they were written.
  EXPECT_EQ(ipDataFileName("file=bad%zzescape%4"), "bad%zzescape%4");
}

// "/opt/ats/var/runx" shares the folder's leading text but not its last component, so a bare
// prefix comparison would wrongly accept it. The folder itself names no file, and a ".." is
// refused even where the path would resolve back inside.
TEST(LocalCommands, IpDataPathStaysInsideTheRuntimeFolder) {
  const std::string run = "/opt/ats/var/run";
  const struct {
    const char* name;
    std::optional<std::string> path;
  } cases[] = {
      {"ip.dat", "/opt/ats/var/run/ip.dat"},
      {"sub/ip.dat", "/opt/ats/var/run/sub/ip.dat"},
      {"./ip.dat", "/opt/ats/var/run/ip.dat"},
      {"ip.dat&y=2", "/opt/ats/var/run/ip.dat&y=2"},
      {"/opt/ats/var/run/ip.dat", "/opt/ats/var/run/ip.dat"},
      {"/opt/ats/var/run//db/ip.dat", "/opt/ats/var/run/db/ip.dat"},
      {"../ip.dat", std::nullopt},
      {"sub/../../etc/passwd", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"/opt/ats/var/runx/ip.dat", std::nullopt},
      {"/opt/ats/var/run", std::nullopt},
      {"/opt/ats/var/run/../run/ip.dat", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ipDataPath(run, c.name), c.path) << c.name;
  // The explicit length 7 keeps the NUL and the ".dat" after it; built from the bare literal, the
  // string would end at "ip" and pass as a good name.
  EXPECT_FALSE(ipDataPath(run, std::string("ip\0.dat", 7)).has_value());
  EXPECT_EQ(ipDataPath("/opt/ats/var/run/", "ip.dat"), "/opt/ats/var/run/ip.dat");
}

TEST(LocalCommands, StatsTextKeepsItsLayoutAndIsValidJson) {
  ProxyStatsText text;
  text.addInteger("proxy.process.http.completed_requests", 42);
  // The value is unsigned, so -1 wraps to 2^64 - 1 and is printed as 18446744073709551615.
  text.addInteger("proxy.process.negative", static_cast<uint64_t>(-1));
  text.addFloat("proxy.process.half", 0.5);
  // Floats are written with six significant digits, hence 1.23457e+06 below.
  text.addFloat("proxy.process.big", 1234567.0);
  text.addFloat("proxy.process.nan", std::nan(""));
  text.addString("proxy.node.hostname", "edge-1");
  text.addString("proxy.node.empty", nullptr);
  text.addString("proxy.node.quote\"d", "va\"l\\ue\n");
  const std::string out = text.finish("9.2.9");
  EXPECT_EQ(out,
            "{ \"global\": {\n"
            "\"proxy.process.http.completed_requests\": 42,\n"
            "\"proxy.process.negative\": 18446744073709551615,\n"
            "\"proxy.process.half\": 0.5,\n"
            "\"proxy.process.big\": 1.23457e+06,\n"
            "\"proxy.process.nan\": null,\n"
            "\"proxy.node.hostname\": \"edge-1\",\n"
            "\"proxy.node.empty\": \"\",\n"
            "\"proxy.node.quote\\\"d\": \"va\\\"l\\\\ue\\n\",\n"
            "\"server\": \"9.2.9\"\n"
            "  }\n"
            "}\n");
  // Parsing back shows that the escapes restore the original quote, backslash and newline, which
  // the text comparison alone would not prove.
  nlohmann::json doc = nlohmann::json::parse(out);
  EXPECT_EQ(doc["global"]["server"], "9.2.9");
  EXPECT_EQ(doc["global"]["proxy.node.quote\"d"], "va\"l\\ue\n");
}

TEST(LocalCommands, StatusBodiesAreWrittenExactly) {
  EXPECT_STREQ(kStatusOkBody, "{\"status\": \"ok\"}");
  EXPECT_STREQ(kStatusFailBody, "{\"status\": \"fail\"}");
}

}  // namespace
}  // namespace tavrel
