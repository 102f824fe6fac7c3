// Encodings, readers and registration of the repository's layout.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/data/configstore/layout.h"

namespace configstore {
namespace {

// Keys follow the rules of integer literals: 0x1bb is 256 + 176 + 11 = 443, and a leading 0 means
// octal, so 017 is 15 while 08 does not parse. A key that does not parse gives 0, the same as the
// key "0", whereas one out of range gives the nearest bound, even when it has more digits than 64
// bits hold.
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
  // 2^30 is 0x40000000, so only the fourth byte is set. The explicit length is needed because the
  // literal would otherwise end at its first zero byte.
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
  // Both numbers decode as a PortRc but are none of the accepted protocols, hence a different
  // error from the undecodable bytes below.
  for (int32_t bad : {0, 4}) {
    model::PortRc rc;
    rc.set_port(bad);
    rc.set_rc(1);
    auto r = parseListenPortData(rc.SerializeAsString());
    EXPECT_EQ(r.error().reason(), "StoreDataInvalid") << bad;
  }
  // A lone 0xff announces a further byte that does not come, so the parse itself fails.
  auto undecodable = parseListenPortData("\xff");
  EXPECT_EQ(undecodable.error().reason(), "OperationFailed");
  EXPECT_EQ(undecodable.error().Meta("describe"), "解析protobuf失败");
  EXPECT_TRUE(undecodable.error().cause());
}

TEST(LayoutTest, RegistrationOrderAndIdentities) {
  const Layout& l = layout();
  // The internal id keeps only the bucket part, so ":ports" is gone. Below, a full id ignores the
  // key passed to ID and a half id appends it.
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

namespace configstore {
namespace {

// The length prefix takes one byte up to 127, two from 128 and three from 16384, so the values
// cover all three sizes and the empty text.
TEST(LayoutTest, WholeBucketListIsTheStringsEncoding) {
  // Values of every length class of the length prefix.
  std::vector<std::string> values = {"", "a", std::string(127, 'x'), std::string(128, 'y'), std::string(20000, 'z')};
  model::Strings want;
  for (const auto& v : values) want.add_data(v);
  std::string got;
  auto dir = std::string("/tmp/layout_test_XXXXXX");
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  {
    auto db = kv::DB::Open(dir + "/config.db");
    ASSERT_TRUE(db.ok());
    ASSERT_FALSE((*db)->Update([&](kv::Txn& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("x");
      // The walk goes in key order, which equals the order of `values` because k0 to k4 sort as
      // they count; with more than ten values k10 would come before k2.
      for (size_t i = 0; i < values.size(); ++i) (void)b->Put("k" + std::to_string(i), values[i]);
      auto r = takeStringToStrings(*b, "ignored");
      if (!r.ok()) return r.error();
      got = *r;
      return {};
    }));
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(got, want.SerializeAsString());
}

}  // namespace
}  // namespace configstore

namespace configstore {
namespace {

TEST(LayoutTest, StringsDecodingAgreesWithTheFullDecoder) {
  model::Strings ascii, utf8;
  ascii.add_data("a.com");
  ascii.add_data("");
  utf8.add_data("bücher.de");
  // 10 01 is field 2 with the number 1. The fast scan refuses it, so this input and the non-ASCII
  // one take the full decoder, while the other two stay on the scan.
  std::string unknownField = ascii.SerializeAsString() + std::string("\x10\x01", 2);
  for (const std::string& bytes : {ascii.SerializeAsString(), utf8.SerializeAsString(), unknownField,
                                   std::string()}) {
    std::vector<std::string> got;
    ASSERT_FALSE(decodeStrings(bytes, got));
    model::Strings want;
    ASSERT_TRUE(want.ParseFromString(bytes));
    EXPECT_EQ(got, std::vector<std::string>(want.data().begin(), want.data().end()));
  }
  // The first record announces five bytes and holds two; the second has the right length but is
  // not valid UTF-8. The literal is split before "ab" because a and b would be read as more hex
  // digits.
  for (const std::string& bad : {std::string("\x0a\x05" "ab", 4), std::string("\x0a\x02\xff\xfe", 4)}) {
    std::vector<std::string> got;
    auto err = decodeStrings(bad, got);
    EXPECT_EQ(err.reason(), "OperationFailed");
    EXPECT_EQ(err.Meta("describe"), "解析protobuf失败");
    EXPECT_TRUE(got.empty());
  }
}

}  // namespace
}  // namespace configstore

namespace configstore {
namespace {

// The traffic statistic is built in its wire form: it must be the bytes of
// the message filled and encoded.
TEST(LayoutTest, TrafficStatisticBytesAreTheMessageEncoding) {
  auto compose = newTrafficStatisticCompose();
  model::Strings a, b, ips;
  a.add_data("a.com");
  a.add_data("");
  b.add_data("bücher.de");  // not ASCII: decoded on the slow path
  ips.add_data("203.0.113.7");
  model::ListenPorts ports;
  // -1 and 70000 are no real port numbers and must still come through unchanged, in the order
  // given.
  for (int32_t p : {443, 80, -1, 70000}) ports.add_data()->set_port(p);
  ASSERT_FALSE(compose->Apply("global/subdomain:a.com", a.SerializeAsString()));
  ASSERT_FALSE(compose->Apply("global/subdomain:b.de", b.SerializeAsString()));
  ASSERT_FALSE(compose->Apply("global/listen_port:ports", ports.SerializeAsString()));
  ASSERT_FALSE(compose->Apply("raw/ip:ip", ips.SerializeAsString()));
  auto got = compose->Build(Context::Background());
  ASSERT_TRUE(got.ok());
  // The message writes its fields in number order however they were filled, so the composer must
  // group them that way whatever the order of the Apply calls.
  model::TrafficStatistic want;
  for (int32_t p : {443, 80, -1, 70000}) want.add_ports(p);
  want.add_domains("a.com");
  want.add_domains("");
  want.add_domains("bücher.de");
  want.add_ips("203.0.113.7");
  EXPECT_EQ(*got, want.SerializeAsString());
  EXPECT_EQ(*newTrafficStatisticCompose()->Build(Context::Background()), "");
  // Nine bytes are announced and one is present: the error comes from Apply and does not wait for
  // Build.
  auto bad = newTrafficStatisticCompose()->Apply("global/subdomain:x", std::string("\x0a\x09x", 3));
  EXPECT_EQ(bad.reason(), "OperationFailed");
}

}  // namespace
}  // namespace configstore
