/*
 * Exercises the database layer on real files, each test in a temporary directory of its own that
 * is deleted afterwards. The tests cover the process-wide handle, the binding of values and the
 * rollback of transactions. An Error converts to true when something failed, so EXPECT_TRUE on one
 * expects a failure.
 */
#include "infrastructure/sql/sqlite/sqlite.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sqlite_test_XXXXXX";
    // mkdtemp replaces the X characters in tmpl itself, so dir_ is set from it afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SqliteTest, ConnectSetsTheProcessWideHandleOnlyOnSuccess) {
  EXPECT_TRUE(Connect(dir_ + "/missing/dir/data.db"));
  // The handle can be expected to be null because no other test here calls Connect.
  EXPECT_EQ(DB(), nullptr);
  ASSERT_FALSE(Connect(dir_ + "/data.db"));
  ASSERT_NE(DB(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/data.db"));
  auto kept = DB();
  EXPECT_TRUE(Connect(dir_ + "/missing/dir/data.db"));
  EXPECT_EQ(DB(), kept);
}

TEST_F(SqliteTest, StatementsBindValuesAndNeverTheirText) {
  auto db = Database::Open(dir_ + "/data.db");
  ASSERT_TRUE(db.ok()) << db.error().ToString();
  auto& d = **db;
  ASSERT_TRUE(d.Exec("CREATE TABLE stats (id integer PRIMARY KEY, is_running integer, note text)").ok());
  // A hostile text stays a value.
  std::string hostile = "x'); DROP TABLE stats; --";
  auto n = d.Exec("INSERT INTO stats (id, is_running, note) VALUES (?, ?, ?)", {int64_t{1}, int64_t{2}, hostile});
  ASSERT_TRUE(n.ok()) << n.error().ToString();
  EXPECT_EQ(*n, 1);
  auto row = d.QueryRow("SELECT is_running, note FROM stats WHERE id = ?", {int64_t{1}});
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->Int(0), 2);
  EXPECT_EQ(row->Text(1), hostile);
  auto none = d.QueryRow("SELECT is_running FROM stats WHERE id = ?", {int64_t{9}});
  EXPECT_TRUE(IsRecordNotFound(none.error()));
  EXPECT_TRUE(d.Exec("SELECT ?", {}).error());  // placeholder count checked
  EXPECT_TRUE(d.Exec("SELECT 1; SELECT 2").error());
}

TEST_F(SqliteTest, TransactionRollsBackOnError) {
  auto db = Database::Open(dir_ + "/data.db");
  ASSERT_TRUE(db.ok());
  auto& d = **db;
  ASSERT_TRUE(d.Exec("CREATE TABLE t (v integer)").ok());
  auto err = d.Transaction([](Database& tx) -> xerrors::Error {
    (void)tx.Exec("INSERT INTO t (v) VALUES (?)", {int64_t{1}});
    return xerrors::Error::Plain("no");
  });
  EXPECT_EQ(err.message(), "no");
  ASSERT_FALSE(d.Transaction([](Database& tx) { return tx.Exec("INSERT INTO t (v) VALUES (?)", {int64_t{2}}).error(); }));
  // Starts at -1 so that a callback that did not run is told apart from an empty table.
  int64_t count = -1;
  ASSERT_FALSE(d.Query("SELECT count(*), sum(v) FROM t", {}, [&](const Row& r) -> xerrors::Error {
    count = r.Int(0);
    // The sum shows which insert survived: 2 means the second alone, while a kept first row would
    // give 3.
    EXPECT_EQ(r.Int(1), 2);
    return {};
  }));
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace sqlite
