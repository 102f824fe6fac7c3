/*
 * Checks sessions against a real database file in a temporary directory: commit, rollback after an
 * error or an exception, refused writes in a read-only session, and the fatal stop when the
 * context lacks what is needed. Put and Read are the shared helpers. Put works inside a session
 * the test opened, while Read opens its own and so must be called outside one.
 */
#include "internal/sessions/sessions.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/logkit/logkit.h"

namespace sessions {
namespace {

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sessions_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = kv::DB::Open(dir_ + "/config.db");
    ASSERT_TRUE(db.ok());
    db_ = *db;
    ctx_ = SetBblot(xsync::Context::Background(), db_);
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  xerrors::Error Put(const xsync::Context& ctx, const std::string& k, const std::string& v) {
    auto b = GetBblotTx(ctx).CreateBucketIfNotExists("b");
    if (!b.ok()) return b.error();
    return b->Put(k, v);
  }
  std::string Read(const std::string& k) {
    std::string out = "<none>";
    EXPECT_FALSE(View(ctx_, [&](const xsync::Context& ctx) -> xerrors::Error {
      auto b = GetBblotTx(ctx).OpenBucket("b");
      if (!b.ok()) return {};
      auto v = b->Get(k);
      if (v.ok() && *v) out = std::string(**v);
      return {};
    }));
    return out;
  }

  std::string dir_;
  std::shared_ptr<kv::DB> db_;
  xsync::Context ctx_ = xsync::Context::Background();
};

TEST_F(SessionsTest, UpdateCommitsAndViewReads) {
  ASSERT_FALSE(Update(ctx_, [&](const xsync::Context& ctx) { return Put(ctx, "k", "v"); }));
  EXPECT_EQ(Read("k"), "v");
}

TEST_F(SessionsTest, FailedUpdateLeavesNothingAndKeepsTheErrorValue) {
  // A distinctive error, so the checks below can tell it from one made by the database.
  const xerrors::Error mine = xerrors::Error::New(404, "ResourceNotFound", "x");
  auto err = Update(ctx_, [&](const xsync::Context& ctx) -> xerrors::Error {
    (void)Put(ctx, "a", "1");
    (void)Put(ctx, "b", "2");
    return mine;
  });
  EXPECT_EQ(err.reason(), "ResourceNotFound");
  EXPECT_EQ(err.message(), "x");
  // Both writes succeeded inside the session, so only the rollback explains the missing key.
  EXPECT_EQ(Read("a"), "<none>");
}

TEST_F(SessionsTest, FatalStopInsideUpdateRollsBack) {
  EXPECT_THROW(Update(ctx_, [&](const xsync::Context& ctx) -> xerrors::Error {
    (void)Put(ctx, "a", "1");
    throw logkit::PanicError("stop");
  }),
               logkit::PanicError);
  EXPECT_EQ(Read("a"), "<none>");
  // A new write session must be possible after the exception. If the broken transaction were still
  // open, this call would wait for it.
  ASSERT_FALSE(Update(ctx_, [&](const xsync::Context& ctx) { return Put(ctx, "a", "2"); }));
  EXPECT_EQ(Read("a"), "2");
}

TEST_F(SessionsTest, WriteInsideViewFailsWithNotWritable) {
  // Put already fails at creating the bucket, since that is a write too.
  auto err = View(ctx_, [&](const xsync::Context& ctx) { return Put(ctx, "a", "1"); });
  EXPECT_TRUE(kv::IsTxNotWritable(err));
  EXPECT_EQ(Read("a"), "<none>");
}

TEST_F(SessionsTest, MissingDatabaseOrTransactionIsAFatalStop) {
  auto bare = xsync::Context::Background();
  EXPECT_THROW(Update(bare, [](const xsync::Context&) { return xerrors::Error(); }), logkit::PanicError);
  EXPECT_THROW(View(bare, [](const xsync::Context&) { return xerrors::Error(); }), logkit::PanicError);
  // This context carries a database but no transaction, which shows that GetBblotTx does not open
  // one itself.
  EXPECT_THROW(GetBblotTx(ctx_), logkit::PanicError);
  try {
    GetBblotTx(bare);
  } catch (const logkit::PanicError& e) {
    EXPECT_STREQ(e.what(), "key isn't present");
  }
}

TEST_F(SessionsTest, GetBblot) {
  auto [db, ok] = GetBblot(ctx_);
  EXPECT_TRUE(ok);
  EXPECT_EQ(db, db_);
  auto [none, ok2] = GetBblot(xsync::Context::Background());
  EXPECT_FALSE(ok2);
  EXPECT_EQ(none, nullptr);
}

}  // namespace
}  // namespace sessions
