/*
 * Drives the interface reading and the traffic statistics file with a fake source, so that
 * addresses and failures can be chosen, and reads the real system in the last test. The fake fails
 * either the name list or the addresses of one interface, which reaches both error paths of
 * ReadInterfaces. An observing logger records the warnings.
 */
#include "internal/atscfggen/gen/exact/netif.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "internal/global/errors.h"

namespace atscfggen::exact {
namespace {

using ::testing::Contains;

// Answers from plain fields that a test fills in. By default it has no interfaces and reports no
// failure.
class FakeInterfaces final : public NetInterfaceSource {
 public:
  std::vector<std::pair<std::string, std::vector<std::string>>> interfaces;
  // A default-constructed error tests false, so the list is readable until a test sets this.
  xerrors::Error list_error;
  std::string broken;  // this interface's addresses cannot be read

  xerrors::Result<std::vector<std::string>> Interfaces() override {
    if (list_error) return list_error;
    std::vector<std::string> names;
    for (const auto& [name, _] : interfaces) names.push_back(name);
    return names;
  }
  xerrors::Result<std::vector<std::string>> Addresses(const std::string& name) override {
    if (name == broken) return xerrors::Error::Plain("ioctl: no such device");
    for (const auto& [n, addrs] : interfaces)
      if (n == name) return addrs;
    // An unknown name gives an empty list, as the system source does.
    return std::vector<std::string>{};
  }
};

model::TrafficStatistic Stat(std::vector<int> ports, std::vector<std::string> domains, std::vector<std::string> ips) {
  model::TrafficStatistic s;
  for (int p : ports) s.add_ports(p);
  for (auto& d : domains) s.add_domains(d);
  for (auto& i : ips) s.add_ips(i);
  return s;
}

TEST(TrafficStatisticTest, ReadFailures) {
  FakeInterfaces fake;
  fake.list_error = xerrors::Error::Plain("netlink: permission denied");
  auto r = ReadInterfaces(fake);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(global::OperationFailed()));
  EXPECT_EQ(r.error().Meta("describe"), "获取网络接口信息失败");
  // The outer error carries the description, while the source's own error must survive as its
  // cause.
  EXPECT_EQ(r.error().cause().Text(), "netlink: permission denied");

  FakeInterfaces none;
  EXPECT_TRUE(ReadInterfaces(none).error().Is(global::MissNetInterface()));

  FakeInterfaces broken;
  broken.interfaces = {{"lo", {"127.0.0.1"}}, {"eth0", {"192.0.2.1"}}};
  // Only lo is broken, yet the readable eth0 does not rescue the result.
  broken.broken = "lo";
  auto b = ReadInterfaces(broken);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Meta("describe"), "获取网卡ip地址失败");
}

TEST(TrafficStatisticTest, WarningsAndTheFileOrNothing) {
  auto obs = logkit::NewObserver();
  FakeInterfaces fake;
  fake.interfaces = {{"lo", {"127.0.0.1", "::1"}}, {"eth0", {"192.0.2.1", "fe80::1"}}};
  // A matched address and host names: a file.
  auto text = RenderTrafficStatistic(Stat({8080, 80}, {"b.example", "@.a.example"}, {"192.0.2.1"}), fake, obs.logger);
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(text->has_value());
  EXPECT_NE((*text)->find("\"eth0\""), std::string::npos) << **text;
  // The search includes the quotes, so "@.a.example" would not match: the leading "@." has to be
  // gone from the file.
  EXPECT_NE((*text)->find("\"a.example\""), std::string::npos) << **text;
  EXPECT_TRUE(obs.logs->FilterMessage("匹配上的接口ip为0").empty());
  // No address of the node on any interface: warned, and no file the
  // plug-in would refuse.
  auto none = RenderTrafficStatistic(Stat({80}, {"a.example"}, {"198.51.100.1"}), fake, obs.logger);
  // Having no file is a success with an empty optional, not an error.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(obs.logs->FilterMessage("匹配上的接口ip为0").size(), 1u);
  // The address matches this time, so the missing domains are the cause of the warning. Whether a
  // file results is not checked here.
  auto nameless = RenderTrafficStatistic(Stat({80}, {}, {"192.0.2.1"}), fake, obs.logger);
  ASSERT_TRUE(nameless.ok());
  EXPECT_EQ(obs.logs->FilterMessage("没有域名").size(), 1u);
}

// Depends on the machine: it needs a loopback interface named lo that carries 127.0.0.1.
TEST(TrafficStatisticTest, TheSystemListsItsLoopbackInterface) {
  auto names = OsInterfaces().Interfaces();
  ASSERT_TRUE(names.ok()) << names.error().ToString();
  ASSERT_THAT(*names, Contains("lo"));
  auto addrs = OsInterfaces().Addresses("lo");
  ASSERT_TRUE(addrs.ok());
  EXPECT_THAT(*addrs, Contains("127.0.0.1"));
}

}  // namespace
}  // namespace atscfggen::exact
