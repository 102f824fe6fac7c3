#include "internal/data/data.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace data {
namespace {

class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/data_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(DataTest, OpenConfigDBMakesFoldersAndAPrivateFile) {
  auto db = OpenConfigDB(dir_ + "/a/b");
  ASSERT_TRUE(db.ok()) << db.error().ToString();
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat((dir_ + "/a/b/config.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The metadata index is on: a write session sees it.
  ASSERT_FALSE((*db)->Update([](kv::Txn& tx) -> xerrors::Error {
    EXPECT_TRUE(tx.HasIndex("$meta"));
    return {};
  }));
}

TEST_F(DataTest, CtxAndFrom) {
  auto db = OpenConfigDB(dir_);
  ASSERT_TRUE(db.ok());
  auto d = Data::New(*db);
  auto c1 = d->Ctx();
  auto c2 = d->Ctx();
  EXPECT_EQ(sessions::GetBblot(c1).first, *db);
  EXPECT_EQ(sessions::GetBblot(c2).first, *db);
  auto [cancelCtx, cancel] = xsync::WithCancel(c1);
  cancel();
  EXPECT_TRUE(cancelCtx.IsDone());
  EXPECT_FALSE(c1.IsDone());
  EXPECT_FALSE(c2.IsDone());

  // From keeps a context that already carries a database, even another one.
  auto other = OpenConfigDB(dir_ + "/other");
  ASSERT_TRUE(other.ok());
  auto withOther = sessions::SetBblot(xsync::Context::Background(), *other);
  auto kept = d->From(withOther);
  EXPECT_EQ(sessions::GetBblot(kept).first, *other);
  auto bare = xsync::Context::Background();
  EXPECT_EQ(sessions::GetBblot(d->From(bare)).first, *db);
  EXPECT_FALSE(sessions::GetBblot(bare).second);
}

}  // namespace
}  // namespace data
