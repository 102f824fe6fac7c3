// Encodings, readers and registration of the repository's layout.
#include <gtest/gtest.h>

#include "internal/data/configstore/layout.h"

namespace configstore {
namespace {

TEST(LayoutTest, PortKeysParseLikeIntegerLiterals) {
  struct Case {
    std::string_view key;
    int32_t want;
  } cases[] = {
      {"80", 80},         {"443", 443},       {"0x1bb", 443},      {"0o17", 15},        {"0b101", 5},
      {"017", 15},        {"0", 0},           {"+8", 8},           {"-8", -8},          {"1_000", 1000},
      {"1__0", 0},        {"_1", 0},          {"abc", 0},          {"", 0},             {"08", 0},
      {"0x", 0},          {"99999999999", 2147483647},             {"-99999999999", -2147483648},
      {"2147483648", 2147483647},              {"-2147483648", -2147483648},            {"0xffffffffffffffffff", 2147483647},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePortKey(c.key), c.want) << c.key;
}

TEST(LayoutTest, MaxSizeIsEightLittleEndianBytes) {
  EXPECT_EQ(int64toBytes(1073741824), std::string("\x00\x00\x00\x40\x00\x00\x00\x00", 8));
  EXPECT_EQ(bytes2int64(int64toBytes(-5)), -5);
  EXPECT_EQ(bytes2int64(std::string("\x01\x02", 2)), 0x0201);  // a short value reads no further
  EXPECT_EQ(bytes2int64(int64toBytes(7) + "junk"), 7);
}

TEST(LayoutTest, ListenPortData) {
  auto ok = parseListenPortData(composeListenPortData(model::ListenPort::HTTPS, 3));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, model::ListenPort::HTTPS);
  EXPECT_EQ(ok->second, 3);
  for (int32_t bad : {0, 4}) {
    model::PortRc rc;
    rc.set_port(bad);
    rc.set_rc(1);
    auto r = parseListenPortData(rc.SerializeAsString());
    EXPECT_EQ(r.error().reason(), "StoreDataInvalid") << bad;
  }
  auto undecodable = parseListenPortData("\xff");
  EXPECT_EQ(undecodable.error().reason(), "OperationFailed");
  EXPECT_EQ(undecodable.error().Meta("describe"), "解析protobuf失败");
  EXPECT_TRUE(undecodable.error().cause());
}

TEST(LayoutTest, RegistrationOrderAndIdentities) {
  const Layout& l = layout();
  EXPECT_EQ(storemodel::generateInternalID(l.listenPort->Key), "_global/listen_port");
  EXPECT_EQ(storemodel::generateInternalID(l.rawDomain->Key), "_raw/domain");
  EXPECT_EQ(l.renderRecords->ID().ID("x"), "system/render/records:records");
  EXPECT_EQ(l.calcExtraDomain->ID().ID("www.a.com"), "calculate/extra/domain:www.a.com");
  // "raw" does not claim the ids of "raw/domain" or "raw/ip".
  EXPECT_FALSE(l.raw->ID().IsMyID("raw/domain:a.com"));
  EXPECT_FALSE(l.raw->ID().IsMyID("raw/ip:ip"));
  EXPECT_TRUE(l.raw->ID().IsMyID("raw:n"));
  // Building twice is the same layout.
  EXPECT_EQ(&layout(), &l);
}

}  // namespace
}  // namespace configstore
