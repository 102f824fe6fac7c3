/*
 * Checks the exact byte layout of the counters and that they survive closing and reopening a
 * LevelDB store.
 */
#include "pkg/xdb/xdb.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace xdb {
namespace {

TEST(XdbTest, BigEndianTwosComplement) {
  // The explicit length is needed because the text starts with zero bytes, which would otherwise
  // end it.
  EXPECT_EQ(Int64ToBytes(1), std::string("\0\0\0\0\0\0\0\1", 8));
  EXPECT_EQ(Int64ToBytes(-1), std::string(8, '\xff'));
  EXPECT_EQ(Int64ToBytes(0x0102030405060708), "\x01\x02\x03\x04\x05\x06\x07\x08");
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, INT64_MIN, INT64_MAX, int64_t{0x0102030405060708}}) {
    EXPECT_EQ(BytesToInt64(Int64ToBytes(v)).value(), v);
  }
  // Seven bytes are one too few, while a ninth byte is ignored.
  EXPECT_FALSE(BytesToInt64(std::string(7, '\0')).ok());
  EXPECT_FALSE(BytesToInt64("").ok());
  EXPECT_EQ(BytesToInt64(Int64ToBytes(5) + "x").value(), 5);
}

TEST(XdbTest, CountersReadBackAfterReopen) {
  testsupport::TempDir dir("xdb");
  std::string path = (dir / "db").string();
  {
    auto db = backend::OpenLevelDB(path, 2);
    ASSERT_TRUE(db.ok()) << db.error().ToString();
    // A counter never written must be distinguishable from a damaged one, such as the three-byte
    // value stored below.
    EXPECT_TRUE(backend::IsNotFound(GetInt64(**db, "incrID").error()));
    ASSERT_FALSE(PutInt64(**db, "incrID", 41));
    ASSERT_FALSE(PutInt64(**db, "neg", -2));
    ASSERT_FALSE((*db)->Put("short", "abc"));
    // LevelDB locks its folder, so the first handle has to be closed before the second open.
    ASSERT_FALSE((*db)->Close());
  }
  auto db = backend::OpenLevelDB(path, 0);
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(GetInt64(**db, "incrID").value(), 41);
  EXPECT_EQ(GetInt64(**db, "neg").value(), -2);
  EXPECT_EQ((*db)->Get("incrID").value(), Int64ToBytes(41));
  auto bad = GetInt64(**db, "short");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(backend::IsNotFound(bad.error()));
}

}  // namespace
}  // namespace xdb
