/*
 * Pins the wire bytes and reflected names of the node log messages, so a schema edit that alters
 * them fails here. Two tests serialize a message and parse it back, while the third reads
 * descriptors and encodes nothing. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/nodelog/v1/logger.pb.h"

namespace nodelog::v1 {
namespace {

TEST(NodeLogSchemaTest, EmptyRawRecordEncodesToNothing) {
  byteLog b;
  // This is the enum's default value, so it adds no bytes and parsing an empty string restores it.
  b.set_ty(byteLog::logTpRawAtsLog);
  std::string wire;
  ASSERT_TRUE(b.SerializeToString(&wire));
  EXPECT_TRUE(wire.empty());
  byteLog back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.ty(), byteLog::logTpRawAtsLog);
  EXPECT_TRUE(back.data().empty());
}

TEST(NodeLogSchemaTest, PackCarriesOnlyTheSetFields) {
  pack p;
  p.set_id(7);
  p.set_count(1);
  auto* rec = p.add_data();
  rec->set_ty(byteLog::logTpWAF);
  WafLog w;
  w.set_ruleid("r1");
  rec->set_data(w.SerializeAsString());
  std::string wire = p.SerializeAsString();
  // Tags in field-number order: 1 (varint), 2 (bytes), 3 (varint).
  ASSERT_GE(wire.size(), 4u);
  EXPECT_EQ(static_cast<uint8_t>(wire[0]), (1 << 3) | 0);
  // The id 7 fits one varint byte, so tag and value fill bytes 0 and 1.
  EXPECT_EQ(static_cast<uint8_t>(wire[2]), (2 << 3) | 2);
  // A count of 128 or more would need a longer varint and move this tag.
  EXPECT_EQ(static_cast<uint8_t>(wire[wire.size() - 2]), (3 << 3) | 0);

  pack back;
  ASSERT_TRUE(back.ParseFromString(wire));
  ASSERT_EQ(back.data_size(), 1);
  WafLog w2;
  // The payload is itself a serialized message, hence the second parse.
  ASSERT_TRUE(w2.ParseFromString(back.data(0).data()));
  EXPECT_EQ(w2.ruleid(), "r1");
  EXPECT_EQ(back.nodeid(), 0);
}

TEST(NodeLogSchemaTest, NamesAndNumbersAreTheSchemas) {
  const auto* d = handleStat::descriptor();
  EXPECT_EQ(d->FindFieldByNumber(10)->json_name(), "lastMinuteHandledCOunt");
  EXPECT_EQ(noteMsgStat::descriptor()->FindFieldByNumber(2)->json_name(), "NodeInnerLogCount");
  const auto* codes = collectedSiteInfo::descriptor()->FindFieldByName("codes");
  ASSERT_TRUE(codes->is_map());
  EXPECT_EQ(codes->message_type()->map_key()->type(), google::protobuf::FieldDescriptor::TYPE_INT32);
  EXPECT_EQ(byteLog::logTp_Name(byteLog::logTpDNS), "logTpDNS");
  EXPECT_EQ(static_cast<int>(byteLog::logTpDNS), 5);
  EXPECT_EQ(Method_Name(POST), "POST");
  EXPECT_EQ(AtsStat_Name(Stopped), "Stopped");
  // Giving a field number 5 would break this check.
  EXPECT_EQ(rawAtsLog::descriptor()->FindFieldByNumber(5), nullptr);
  EXPECT_EQ(rawAtsLog::descriptor()->FindFieldByName("rawSiteName")->number(), 24);
}

}  // namespace
}  // namespace nodelog::v1
