/*
 * Runs the store against real files in a temporary directory of its own per test and checks what
 * the public interface lets a caller see. Simple tests commit in one transaction and read back in
 * another, often through a reopened handle. Random tests apply the same operations to the store
 * and to plain std::map models, then compare the two inside the transaction, after the commit or
 * through Check; their seeds are fixed, so the generators give the same draws on every run. ASSERT
 * macros need a function that returns void, so functions that return an Error to Update or View
 * use EXPECT or pass the error out.
 */
#include "internal/data/kv/kv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace kv {
namespace {

namespace fs = std::filesystem;

// The handles are local to the test bodies, so they are closed before TearDown removes the
// directory with the store and its lock file.
class KvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kv_test_XXXXXX";
    // A fatal failure here makes gtest skip the test body, so no test runs with an empty path_.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/config.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Returns null when the open fails. The EXPECT records the failure but does not stop the test,
  // and the callers dereference the result without a check.
  std::shared_ptr<DB> OpenDB(Options opts = {}) {
    auto db = DB::Open(path_, std::move(opts));
    EXPECT_TRUE(db.ok()) << db.error().ToString();
    return db.ok() ? *db : nullptr;
  }

  static std::string GetOr(DB& db, const std::string& bucket, const std::string& key, std::string dflt = "<none>") {
    std::string out = dflt;
    auto err = db.View([&](Txn& tx) -> xerrors::Error {
      auto b = tx.OpenBucket(bucket);
      if (!b.ok()) return {};
      auto v = b->Get(key);
      if (!v.ok()) return v.error();
      // Copied into an owned string because the view ends with the transaction, while `out` is
      // returned after it.
      if (*v) out = std::string(**v);
      return {};
    });
    EXPECT_FALSE(err) << err.ToString();
    return out;
  }

  std::string dir_, path_;
};

TEST_F(KvTest, PutGetDeleteAndPersistAcrossReopen) {
  {
    // The inner scope drops this handle before the second OpenDB. By default an opener waits for
    // the file, so a handle still alive here would hold up the reopen.
    auto db = OpenDB();
    ASSERT_FALSE(db->Update([](Txn& tx) -> xerrors::Error {
      auto b = tx.CreateBucketIfNotExists("_raw/domain");
      if (!b.ok()) return b.error();
      if (auto e = b->Put("a.com", "A"); e) return e;
      if (auto e = b->Put("empty", ""); e) return e;
      return b->Put("b.com", "B");
    }));
    ASSERT_FALSE(db->Update([](Txn& tx) -> xerrors::Error {
      auto b = tx.OpenBucket("_raw/domain");
      if (!b.ok()) return b.error();
      return b->Delete("b.com");
    }));
  }
  auto db = OpenDB();
  EXPECT_EQ(GetOr(*db, "_raw/domain", "a.com"), "A");
  EXPECT_EQ(GetOr(*db, "_raw/domain", "empty"), "");  // a zero-length value is a value
  EXPECT_EQ(GetOr(*db, "_raw/domain", "b.com"), "<none>");
  EXPECT_FALSE(db->Check());
}

TEST_F(KvTest, FileIsPrivate) {
  auto db = OpenDB();
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((path_ + "-lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KvTest, ExistingWorldReadableFileIsNarrowed) {
  { OpenDB(); }
  // The mode is widened while no handle is open, so the reopen below is what has to narrow it:
  // 0644 must come back as 0600.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  auto db = OpenDB();
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KvTest, SecondOpenerIsLockedOut) {
  auto db = OpenDB();
  Options o;
  // With the default of true the second open would wait for a handle that this same test holds,
  // and the test would hang.
  o.wait_for_lock = false;
  auto second = DB::Open(path_, o);
  EXPECT_FALSE(second.ok());
}

// Close lets the running write finish, then hands the file to the next
// opener while the handle still lives; the handle refuses further use.
TEST_F(KvTest, CloseWaitsForTheRunningWriteAndReleasesTheFile) {
  auto db = OpenDB();
  std::atomic<bool> inside{false}, release{false};
  std::thread writer([&] {
    auto err = db->Update([&](Txn& tx) -> xerrors::Error {
      auto b = tx.CreateBucketIfNotExists("x");
      if (!b.ok()) return b.error();
      // Set from inside the function, so the main thread starts the closer only once the write
      // transaction is running.
      inside = true;
      while (!release) std::this_thread::yield();
      return b->Put("k", "written before the close");
    });
    EXPECT_FALSE(err) << err.ToString();
  });
  while (!inside) std::this_thread::yield();
  std::thread closer([&] { db->Close(); });
  // Close may be called before or after the writer finishes, as nothing orders the two threads
  // from here. Either way the write must commit: Close waits for it, or finds it done.
  release = true;
  writer.join();
  closer.join();

  // The function would return no error, so the message can only come from the store refusing to
  // run it.
  EXPECT_EQ(db->Update([](Txn&) { return xerrors::Error(); }).ToString(), "kv: store closed: " + path_);
  EXPECT_EQ(db->View([](Txn&) { return xerrors::Error(); }).ToString(), "kv: store closed: " + path_);
  EXPECT_GT(db->map_size(), 0u);
  db->Close();
  Options o;
  o.wait_for_lock = false;
  // `db` is still in scope, so this open succeeds only if Close itself released the file and did
  // not leave that to the destructor.
  auto next = DB::Open(path_, o);
  ASSERT_TRUE(next.ok()) << next.error().ToString();
  EXPECT_EQ(GetOr(**next, "x", "k"), "written before the close");
}

TEST_F(KvTest, ReadOnlyTransactionRefusesWrites) {
  auto db = OpenDB();
  ASSERT_FALSE(db->Update([](Txn& tx) { return tx.CreateBucketIfNotExists("x").error(); }));
  auto err = db->View([](Txn& tx) -> xerrors::Error {
    EXPECT_TRUE(IsTxNotWritable(tx.CreateBucketIfNotExists("x").error()));
    EXPECT_TRUE(IsTxNotWritable(tx.DeleteBucket("x")));
    auto b = tx.OpenBucket("x");
    EXPECT_TRUE(b.ok());
    // Opening the bucket is allowed in a read-only transaction; the write through it is refused.
    // Its error becomes the result of View, which the check after the call looks at.
    return b->Put("k", "v");
  });
  EXPECT_TRUE(IsTxNotWritable(err));
  EXPECT_EQ(GetOr(*db, "x", "k"), "<none>");
}

TEST_F(KvTest, KeyRules) {
  auto db = OpenDB();
  ASSERT_FALSE(db->Update([](Txn& tx) -> xerrors::Error {
    auto b = tx.CreateBucketIfNotExists("x");
    EXPECT_EQ(b->Put("", "v").message(), ErrKeyRequired().message());
    // 600 bytes is above the store's default key limit of 511.
    EXPECT_EQ(b->Put(std::string(600, 'k'), "v").message(), ErrKeyTooLarge().message());
    // The empty key is refused only by Put. Since it can never be stored, Delete treats it as a
    // missing key and Get reports no value.
    EXPECT_FALSE(b->Delete(""));
    auto v = b->Get("");
    EXPECT_TRUE(v.ok() && !*v);
    return {};
  }));
}

TEST_F(KvTest, ErrorAndExceptionRollBack) {
  auto db = OpenDB();
  ASSERT_FALSE(db->Update([](Txn& tx) { return tx.CreateBucketIfNotExists("x")->Put("k", "old"); }));
  // Rolls back a changed value and a new bucket together: afterwards "x" must hold "old" again and
  // "y" must not exist.
  auto err = db->Update([](Txn& tx) -> xerrors::Error {
    auto b = tx.OpenBucket("x");
    (void)b->Put("k", "new");
    (void)tx.CreateBucketIfNotExists("y")->Put("k", "v");
    return xerrors::Error::Plain("boom");
  });
  EXPECT_EQ(err.message(), "boom");
  // The exception has to reach the caller of Update after the rollback. The put and the bucket
  // removal before it must both be undone, which the read of "old" below shows.
  EXPECT_THROW(db->Update([](Txn& tx) -> xerrors::Error {
    (void)tx.OpenBucket("x")->Put("k", "thrown");
    (void)tx.DeleteBucket("x");
    throw std::runtime_error("panic");
  }),
               std::runtime_error);
  EXPECT_EQ(GetOr(*db, "x", "k"), "old");
  EXPECT_EQ(GetOr(*db, "y", "k"), "<none>");
  // The store is still usable after both.
  ASSERT_FALSE(db->Update([](Txn& tx) { return tx.OpenBucket("x")->Put("k", "later"); }));
  EXPECT_EQ(GetOr(*db, "x", "k"), "later");
  EXPECT_FALSE(db->Check());
}

TEST_F(KvTest, DeleteBucketThenRecreateInOneTransaction) {
  auto db = OpenDB();
  ASSERT_FALSE(db->Update([](Txn& tx) -> xerrors::Error {
    auto b = tx.CreateBucketIfNotExists("x");
    (void)b->Put("a", "1");
    return b->Put("b", "2");
  }));
  ASSERT_FALSE(db->Update([](Txn& tx) -> xerrors::Error {
    if (auto e = tx.DeleteBucket("x"); e) return e;
    EXPECT_TRUE(IsBucketNotFound(tx.OpenBucket("x").error()));
    EXPECT_TRUE(IsBucketNotFound(tx.DeleteBucket("x")));
    auto b = tx.CreateBucketIfNotExists("x");
    // The removed bucket leaves the file only at commit, yet the one made again under its name
    // must already look empty here.
    EXPECT_EQ(b->Count(), 0u);
    return b->Put("c", "3");
  }));
  EXPECT_EQ(GetOr(*db, "x", "a"), "<none>");
  EXPECT_EQ(GetOr(*db, "x", "c"), "3");
  ASSERT_FALSE(db->Update([](Txn& tx) { return tx.DeleteBucket("x"); }));
  auto err = db->View([](Txn& tx) { return tx.OpenBucket("x").error(); });
  EXPECT_TRUE(IsBucketNotFound(err));
  EXPECT_TRUE(db->View([](Txn& tx) -> xerrors::Error {
                  EXPECT_TRUE(tx.BucketNames().empty());
                  return {};
                }).ok());
}

// More buckets than a transaction remembers as opened, opened again and
// again in changing order, by names that share their first bytes and their
// length: each open finds its own bucket.
TEST_F(KvTest, ManyBucketsOpenedInTurnAreEachTheirOwn) {
  auto db = OpenDB();
  std::vector<std::string> names;
  // Gives "_render-data/a" to "_render-data/t": equal length, different only in the last byte, so
  // a lookup that compared only length and leading bytes would mix them up.
  for (int i = 0; i < 20; ++i) names.push_back("_render-data/" + std::string(1, static_cast<char>('a' + i)));
  ASSERT_FALSE(db->Update([&](Txn& tx) -> xerrors::Error {
    for (const auto& n : names)
      if (auto e = tx.CreateBucketIfNotExists(n)->Put("k", n); e) return e;
    return {};
  }));
  auto check = [&](Txn& tx) -> xerrors::Error {
    for (int round = 0; round < 3; ++round)
      for (size_t i = 0; i < names.size(); ++i) {
        // The step is 3, 4 or 5 by round. Step 3 shares no factor with 20 and visits all 20 names,
        // more than the 8 a transaction remembers. Step 4 cycles through 5 names and step 5
        // through 4, so those rounds mostly open names that are still remembered.
        const std::string& n = names[(i * (round + 3)) % names.size()];
        // Round 1 of a write transaction goes through the creating call, which must find the
        // existing bucket too. The same lambda also runs under View, where that call would be
        // refused.
        auto b = round == 1 && tx.writable() ? tx.CreateBucketIfNotExists(n) : tx.OpenBucket(n);
        EXPECT_TRUE(b.ok()) << n;
        if (!b.ok()) continue;
        EXPECT_EQ(b->name(), n);
        auto v = b->Get("k");
        EXPECT_TRUE(v.ok() && *v && **v == n) << n;
      }
    return {};
  };
  ASSERT_FALSE(db->Update(check));
  ASSERT_FALSE(db->View(check));
}

TEST_F(KvTest, ReaderKeepsItsSnapshotWhileWriterCommits) {
  auto db = OpenDB();
  ASSERT_FALSE(db->Update([](Txn& tx) { return tx.CreateBucketIfNotExists("x")->Put("k", "1"); }));
  std::atomic<int> stage{0};
  std::thread reader([&] {
    auto err = db->View([&](Txn& tx) -> xerrors::Error {
      // By now the read transaction has begun, so its snapshot is fixed before the main thread
      // commits "2".
      stage = 1;
      while (stage.load() != 2) std::this_thread::yield();
      // Opened and read only after "2" was committed; it must still give the value from when the
      // transaction began.
      auto v = tx.OpenBucket("x")->Get("k");
      EXPECT_EQ(std::string(**v), "1");
      EXPECT_TRUE(IsBucketNotFound(tx.OpenBucket("new").error()));
      return {};
    });
    EXPECT_FALSE(err);
  });
  while (stage.load() != 1) std::this_thread::yield();
  // A plain write does not wait for the reader.
  ASSERT_FALSE(db->Update([](Txn& tx) { return tx.OpenBucket("x")->Put("k", "2"); }));
  stage = 2;
  reader.join();
  // A write that creates a bucket waits for readers; run it after.
  ASSERT_FALSE(db->Update([](Txn& tx) { return tx.CreateBucketIfNotExists("new")->Put("k", "n"); }));
  EXPECT_EQ(GetOr(*db, "x", "k"), "2");
  EXPECT_EQ(GetOr(*db, "new", "k"), "n");
}

// Every bucket stores its own name as the value, so a reader that reaches a wrong, empty or
// half-made bucket sees a mismatch at once. Each pass of the writer creates or removes a bucket,
// the kind of commit that needs the store to itself, while four readers keep opening transactions.
TEST_F(KvTest, ConcurrentReadersAndStructuralWriters) {
  auto db = OpenDB();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        auto err = db->View([](Txn& tx) -> xerrors::Error {
          for (const auto& name : tx.BucketNames()) {
            auto b = tx.OpenBucket(name);
            if (!b.ok()) return b.error();
            auto v = b->Get("k");
            if (!v.ok()) return v.error();
            if (!*v || **v != name) return xerrors::Error::Plain("torn bucket " + name);
          }
          return {};
        });
        EXPECT_FALSE(err) << err.ToString();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // Seven names toggle between present and absent. 200 passes give b0 to b3 29 turns each and b4
    // to b6 28, so the first four exist at the end and the other three do not.
    std::string name = "b" + std::to_string(i % 7);
    auto err = db->Update([&](Txn& tx) -> xerrors::Error {
      if (tx.OpenBucket(name).ok()) return tx.DeleteBucket(name);
      return tx.CreateBucketIfNotExists(name)->Put("k", name);
    });
    ASSERT_FALSE(err) << err.ToString();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(db->Check());
}

// Reads and writes of one transaction go through a cursor per bucket that
// stays where its last search ended. Mixed with walks, deletes that merge
// pages, values that split them, a bucket emptied and made again, and a
// transaction rolled back, every read still finds what a plain map holds.
TEST_F(KvTest, ReadsAndWritesNearbyAgreeWithAMap) {
  auto db = OpenDB();
  using Model = std::map<std::string, std::string>;
  std::map<std::string, Model> want;  // committed state by bucket
  std::mt19937 rng(7);
  auto keyOf = [&](int n) { return "site" + std::to_string(n) + ".example.com"; };
  // Returns void so that it can use ASSERT, which leaves only this lambda and not the transaction
  // function. It compares a full walk first, then single reads of every seventh key, present or
  // not, since the two take different paths through the store.
  auto check = [&](Txn& tx, const std::map<std::string, Model>& model) {
    for (const auto& [name, entries] : model) {
      auto b = tx.OpenBucket(name);
      ASSERT_TRUE(b.ok());
      Model seen;
      ASSERT_FALSE(b->ForEach([&](std::string_view k, std::string_view v) -> xerrors::Error {
        seen.emplace(k, v);
        return {};
      }));
      EXPECT_EQ(seen, entries) << name;
      for (int n = 0; n < 300; n += 7) {
        auto v = b->Get(keyOf(n));
        ASSERT_TRUE(v.ok());
        auto it = entries.find(keyOf(n));
        EXPECT_EQ(v->has_value(), it != entries.end()) << name << " " << n;
        if (*v && it != entries.end()) {
          EXPECT_EQ(**v, it->second);
        }
      }
    }
  };
  for (int round = 0; round < 6; ++round) {
    std::map<std::string, Model> work = want;
    const bool rollback = round == 3;
    auto err = db->Update([&](Txn& tx) -> xerrors::Error {
      // Update may run the function again after the map grows. Starting from the committed model
      // each time drops what a rolled back attempt had added to `work`.
      work = want;
      for (int step = 0; step < 3000; ++step) {
        const std::string name = rng() % 3 == 0 ? "b" : "a";
        auto b = tx.CreateBucketIfNotExists(name);
        if (!b.ok()) return b.error();
        Model& m = work[name];
        // Runs of nearby keys, as walks in key order make them.
        const std::string key = keyOf((step / 4 + static_cast<int>(rng() % 3)) % 300);
        switch (rng() % 8) {
          case 0:
          case 1: {
            if (auto e = b->Delete(key); e) return e;
            m.erase(key);
            break;
          }
          case 2: {
            // A walk with its own cursor between the reads and writes.
            auto next = b->Seek(key, false);
            // upper_bound finds the first key strictly greater, the same rule as Seek with
            // inclusive set to false, whether or not `key` itself exists.
            auto it = m.upper_bound(key);
            EXPECT_EQ(next.has_value(), it != m.end());
            if (next && it != m.end()) {
              EXPECT_EQ(next->first, it->first);
            }
            break;
          }
          default: {
            auto old = b->Get(key);
            // `old` holds a view that the Put below makes invalid, so it is compared with the
            // model before that write.
            if (!old.ok()) return old.error();
            auto it = m.find(key);
            EXPECT_EQ(old->has_value(), it != m.end()) << key;
            if (*old && it != m.end()) {
              EXPECT_EQ(**old, it->second) << key;
            }
            // Lengths run from 0 to 699, so entries shrink, grow and become empty as they are
            // overwritten. The fill letter changes with the step, which lets a stale value of
            // equal length show up.
            std::string value(static_cast<size_t>(rng() % 700), static_cast<char>('a' + step % 26));
            if (auto e = b->Put(key, value); e) return e;
            m[key] = value;
            auto back = b->Get(key);
            if (!back.ok()) return back.error();
            EXPECT_TRUE(*back && **back == value) << key;
          }
        }
        if (step == 1500 && round == 4) {
          // Emptied and made again: the first reads after it find nothing.
          if (auto e = tx.DeleteBucket("a"); e) return e;
          auto again = tx.CreateBucketIfNotExists("a");
          if (!again.ok()) return again.error();
          work["a"].clear();
          auto gone = again->Get(keyOf(1));
          EXPECT_TRUE(gone.ok() && !gone->has_value());
        }
      }
      // Compares the uncommitted state before the function returns, so round 3 is checked both
      // with its changes in place and, in the View below, without them.
      check(tx, work);
      return rollback ? xerrors::Error::Plain("rolled back") : xerrors::Error();
    });
    if (rollback) {
      EXPECT_EQ(err.message(), "rolled back");
    } else {
      ASSERT_FALSE(err) << err.ToString();
      // The model moves on only after a commit. Round 3 leaves it as round 2 committed it, and
      // round 4 starts from there.
      want = work;
    }
    ASSERT_FALSE(db->View([&](Txn& tx) -> xerrors::Error {
      check(tx, want);
      return {};
    }));
  }
  EXPECT_FALSE(db->Check());
}

TEST_F(KvTest, MapGrowsWhenFull) {
  Options o;
  // 256 KiB. The 400 values of 4000 bytes below come to 1,600,000 bytes, so even a map doubled
  // twice, to 1 MiB, would not hold them.
  o.initial_map_size = 256 << 10;
  auto db = OpenDB(o);
  size_t before = db->map_size();
  std::string value(4000, 'v');
  // One transaction larger than the whole initial map: it must be retried.
  ASSERT_FALSE(db->Update([&](Txn& tx) -> xerrors::Error {
    auto b = tx.CreateBucketIfNotExists("big");
    if (!b.ok()) return b.error();
    for (int i = 0; i < 400; ++i)
      if (auto e = b->Put("k" + std::to_string(i), value); e) return e;
    return {};
  }));
  // Many small ones.
  for (int i = 0; i < 400; ++i) {
    // Each put is a transaction of its own, so here the map can also grow between transactions, by
    // its fill level, and not only after a write that ran out of room.
    ASSERT_FALSE(db->Update([&](Txn& tx) { return tx.CreateBucketIfNotExists("small")->Put(std::to_string(i), value); }));
  }
  EXPECT_GT(db->map_size(), before);
  EXPECT_EQ(GetOr(*db, "big", "k399"), value);
  EXPECT_EQ(GetOr(*db, "small", "399"), value);
  EXPECT_FALSE(db->Check());
}

TEST_F(KvTest, SeekAndPrefix) {
  auto db = OpenDB();
  ASSERT_FALSE(db->Update([](Txn& tx) -> xerrors::Error {
    auto b = tx.CreateBucketIfNotExists("m");
    // Byte order puts ':' before the letters, so the keys sort as a:1, a:2, ab, b:1, and "ab"
    // falls outside the prefix "a:".
    for (const char* k : {"a:1", "a:2", "ab", "b:1"}) (void)b->Put(k, k);
    EXPECT_EQ(b->KeysWithPrefix("a:"), (std::vector<std::string>{"a:1", "a:2"}));
    // The empty key cannot be stored, but as a starting point it sorts before every key and finds
    // the first entry.
    EXPECT_EQ(b->Seek("", true)->first, "a:1");
    EXPECT_EQ(b->Seek("a:1", false)->first, "a:2");
    EXPECT_EQ(b->Seek("a:1", true)->first, "a:1");
    // "a:3" is not stored; the search lands on the next key in order, past the end of the "a:"
    // prefix.
    EXPECT_EQ(b->Seek("a:3", true)->first, "ab");
    EXPECT_FALSE(b->Seek("b:1", false).has_value());
    // A search key above the size limit must still find its place. Its second byte 'a' sorts after
    // the ':' of "a:2" and before the 'b' of "ab", so "ab" is the next entry.
    EXPECT_EQ(b->Seek(std::string(600, 'a'), false)->first, "ab");
    return {};
  }));
}

// The flag classes of the index tests: 1 for a value holding "d", 2 for one
// holding "r".
uint32_t classify(std::string_view v) {
  // The classes are bits that combine: "dr" gives 3, "d" gives 1, and "x" gives 0, which keeps the
  // entry out of the index.
  uint32_t f = 0;
  if (v.find('d') != std::string_view::npos) f |= 1;
  if (v.find('r') != std::string_view::npos) f |= 2;
  return f;
}

// The index of a watched bucket follows every write, rollback and bucket
// removal, and agrees with a scan of the file after a reopen.
TEST_F(KvTest, IndexFollowsWritesAndRollbacks) {
  Options o;
  o.indexes.push_back({"$meta", classify});
  std::mt19937 rng(7);
  std::map<std::string, std::string> model;
  {
    auto db = OpenDB(o);
    for (int round = 0; round < 300; ++round) {
      bool fail = rng() % 5 == 0;
      // Changes go to a copy that replaces `model` only when the round commits, so a failed round
      // leaves the expected state untouched.
      std::map<std::string, std::string> next = model;
      auto err = db->Update([&](Txn& tx) -> xerrors::Error {
        if (rng() % 40 == 0) {
          (void)tx.DeleteBucket("$meta");
          next.clear();
        }
        auto b = tx.CreateBucketIfNotExists("$meta");
        for (int i = 0; i < 5; ++i) {
          std::string key = "k" + std::to_string(rng() % 50);
          switch (rng() % 4) {
            case 0: (void)b->Delete(key); next.erase(key); break;
            case 1: (void)b->Put(key, "d"); next[key] = "d"; break;
            case 2: (void)b->Put(key, "r"); next[key] = "r"; break;
            default: (void)b->Put(key, "x"); next[key] = "x"; break;
          }
        }
        // The writer sees its own changes in the index.
        std::map<std::string, uint32_t> want, got;
        // The mask selects which keys are found, but the index returns all flags of the key, so
        // the full class is stored here and not just the bit tested.
        for (auto& [k, v] : next)
          if (classify(v) & 1) want[k] = classify(v);
        std::string at;
        bool inclusive = true;
        // The first call may return a key equal to `at`, here the empty start. Later calls exclude
        // the key just found; without that change the loop would return the same key for ever.
        while (auto n = tx.NextIndexed("$meta", at, inclusive, 1)) {
          got[n->first] = n->second;
          at = n->first;
          inclusive = false;
        }
        EXPECT_EQ(got, want);
        return fail ? xerrors::Error::Plain("rollback") : xerrors::Error();
      });
      if (!fail) {
        ASSERT_FALSE(err) << err.ToString();
        model = next;
      }
      ASSERT_FALSE(db->Check()) << db->Check().ToString();
    }
  }
  // The new handle has no index in memory from the old one and must build it from the file, so
  // this compares the rebuilt index with the model.
  auto db = OpenDB(o);
  EXPECT_FALSE(db->Check());
  ASSERT_FALSE(db->Update([&](Txn& tx) -> xerrors::Error {
    size_t n = 0;
    std::string at;
    bool inclusive = true;
    while (auto e = tx.NextIndexed("$meta", at, inclusive, 3)) {
      // A key that is not in the model is inserted here with an empty value, whose class is 0, so
      // an index entry without a stored key fails this check as well.
      EXPECT_NE(classify(model[e->first]), 0u);
      ++n;
      at = e->first;
      inclusive = false;
    }
    size_t want = 0;
    for (auto& [k, v] : model) want += classify(v) != 0;
    EXPECT_EQ(n, want);
    return {};
  }));
}

// Commits of many keys into a large index, near and far from each other
// (runs of neighbours, single keys, keys that leave it), with some rounds
// that empty the bucket first: the index always agrees with the file.
TEST_F(KvTest, IndexFollowsLargeCommits) {
  auto flagsOf = [](std::string_view v) -> uint32_t { return v == "x" ? 0 : v == "d" ? 1 : 2; };
  Options o;
  o.indexes.push_back({"$meta", flagsOf});
  auto db = OpenDB(o);
  std::mt19937 rng(11);
  std::map<std::string, std::string> model;
  auto key = [](unsigned i) {
    std::string n = std::to_string(i);
    // Zero padding to five digits makes byte order match numeric order, so consecutive numbers are
    // neighbours in the index: 42 becomes "00042". The largest number used is 19999 + 199 = 20198;
    // a sixth digit would make the unsigned subtraction wrap.
    return "calculate/extra/domain:site" + std::string(5 - n.size(), '0') + n + ".example.com";
  };
  for (int round = 0; round < 40; ++round) {
    ASSERT_FALSE(db->Update([&](Txn& tx) -> xerrors::Error {
      // True in rounds 12, 25 and 38, so the index is emptied and refilled within one commit three
      // times.
      if (round % 13 == 12) {
        (void)tx.DeleteBucket("$meta");
        model.clear();
      }
      auto b = tx.CreateBucketIfNotExists("$meta");
      const char* values[] = {"d", "r", "x"};
      for (int run = 0; run < 30; ++run) {
        unsigned at = rng() % 20000;
        // About a third of the runs cover 1 to 200 neighbouring keys; the rest touch a single one.
        unsigned len = rng() % 3 == 0 ? 1 + rng() % 200 : 1;
        for (unsigned i = at; i < at + len; ++i) {
          std::string k = key(i);
          if (rng() % 7 == 0) {
            (void)b->Delete(k);
            model.erase(k);
          } else {
            const char* v = values[rng() % 3];
            (void)b->Put(k, v);
            model[k] = v;
          }
        }
      }
      return {};
    }));
    ASSERT_FALSE(db->Check()) << round << ": " << db->Check().ToString();
  }
  size_t want = 0;
  for (auto& [k, v] : model) want += flagsOf(v) != 0;
  // Guards that the index really was large. After the bucket is emptied in round 38, only rounds
  // 38 and 39 fill it, so the count depends on the seed and on the number and order of draws; a
  // change to any of them may need another bound.
  EXPECT_GT(want, 1000u);
}

// A walk of the index that writes as it goes (ahead of its place, behind it,
// at it, in another watched bucket) and changes its mask finds at each step
// what a search of the index as it then stands finds.
TEST_F(KvTest, IndexWalkSeesTheWritesMadeDuringIt) {
  Options o;
  o.indexes.push_back({"$meta", classify});
  o.indexes.push_back({"$other", classify});
  auto db = OpenDB(o);
  std::mt19937 rng(11);
  std::map<std::string, std::map<std::string, std::string>> model;
  const std::vector<std::string> names{"$meta", "$other"};
  const char* values[] = {"d", "r", "dr", "x"};
  auto key = [&] {
    char k[8];
    snprintf(k, sizeof k, "k%03u", static_cast<unsigned>(rng() % 200));
    return std::string(k);
  };
  // Committed entries first: the walk starts from the index of the file.
  ASSERT_FALSE(db->Update([&](Txn& tx) -> xerrors::Error {
    for (const auto& name : names) {
      auto b = tx.CreateBucketIfNotExists(name);
      for (int i = 0; i < 120; ++i) {
        std::string k = key(), v = values[rng() % 4];
        (void)b->Put(k, v);
        model[name][k] = v;
      }
    }
    return {};
  }));
  // All 40 walks share one transaction, so each starts from the committed index plus the
  // uncommitted writes of the walks before it.
  ASSERT_FALSE(db->Update([&](Txn& tx) -> xerrors::Error {
    for (int walk = 0; walk < 40; ++walk) {
      std::string at;
      bool inclusive = true;
      uint32_t mask = 1 + rng() % 3;
      size_t steps = 0;
      while (true) {
        // What a search finds, from the model.
        std::optional<std::pair<std::string, uint32_t>> want;
        // `at` may have been deleted since it was returned. lower_bound then lands on the
        // following key, and the skip below applies only when `at` is still there.
        for (auto it = model["$meta"].lower_bound(at); it != model["$meta"].end(); ++it) {
          if (!inclusive && it->first == at) continue;
          if (classify(it->second) & mask) {
            want = std::make_pair(it->first, classify(it->second));
            break;
          }
        }
        auto got = tx.NextIndexed("$meta", at, inclusive, mask);
        EXPECT_EQ(got, want) << "walk " << walk << " step " << steps << " after " << at;
        // Once the two disagree, the later steps would compare walks at different places, so the
        // walk stops and the error fails the ASSERT around Update.
        if (got != want) return xerrors::Error::Plain("walk went astray");
        if (!got) break;
        // Each key found is greater than the one before and only 200 keys are possible, so a walk
        // ends within 200 steps even though it writes ahead of itself.
        at = got->first;
        inclusive = false;
        ++steps;
        // Draws 4 and 5 do nothing, so about a third of the steps go straight on from the last
        // key, the case that NextIndexed serves without a search. The other cases disturb the
        // place it remembers.
        switch (rng() % 6) {
          case 0: {  // a write in this bucket, anywhere
            auto b = tx.OpenBucket("$meta");
            std::string k = rng() % 3 == 0 ? at : key();
            if (rng() % 4 == 0) {
              (void)b->Delete(k);
              model["$meta"].erase(k);
            } else {
              std::string v = values[rng() % 4];
              (void)b->Put(k, v);
              model["$meta"][k] = v;
            }
            break;
          }
          case 1: {  // a write in the other watched bucket
            auto b = tx.OpenBucket("$other");
            std::string k = key(), v = values[rng() % 4];
            (void)b->Put(k, v);
            model["$other"][k] = v;
            break;
          }
          case 2:  // a step of another walk in between
            (void)tx.NextIndexed("$other", key(), false, 3);
            break;
          case 3:  // the same walk with another mask from here on
            mask = 1 + rng() % 3;
            break;
          default:
            break;
        }
      }
    }
    return {};
  }));
  EXPECT_FALSE(db->Check());
}

// A copy of a bucket in memory, kept beside it.
class Mirror : public Kept {
 public:
  std::map<std::string, std::string> entries;
  // Both views are copied into owned strings, because the memory they point at need not outlive
  // the call.
  void Put(std::string_view k, std::string_view v) override { entries[std::string(k)] = std::string(v); }
  void Delete(std::string_view k) override { entries.erase(std::string(k)); }
  void Clear() override { entries.clear(); }
};

// Reads through the given transaction, so its own uncommitted writes are included. A missing
// bucket gives an empty map, which matches a Mirror after Clear.
std::map<std::string, std::string> ReadBucket(Txn& tx, std::string_view name) {
  std::map<std::string, std::string> out;
  if (auto b = tx.OpenBucket(name); b.ok())
    (void)b->ForEach([&](std::string_view k, std::string_view v) -> xerrors::Error {
      out.emplace(k, v);
      return {};
    });
  return out;
}

// Kept state follows every committed write and never outlives a transaction
// that did not commit (an error, an exception, a map that had to grow), in
// which case the next writer finds none and builds it again; read-only
// transactions never reach it.
TEST_F(KvTest, KeptStateFollowsCommitsAndIsDroppedByRollbacks) {
  enum class End { kCommit, kError, kThrow };
  std::mt19937 rng(11);
  // A 1 MiB map, so the 3 MiB value written in a `big` round cannot fit at first and forces the
  // rollback, growth and second run.
  auto db = OpenDB(Options{.initial_map_size = size_t{1} << 20});
  int rebuilt = 0, reused = 0;
  for (int round = 0; round < 200; ++round) {
    // About a quarter of the rounds do not commit, split roughly evenly between a returned error
    // and an exception.
    End end = rng() % 4 == 0 ? (rng() % 2 ? End::kError : End::kThrow) : End::kCommit;
    bool big = rng() % 50 == 0;  // a write that makes the map grow and the function run again
    auto run = [&] {
      return db->Update([&](Txn& tx) -> xerrors::Error {
        // The cast relies on this test being the only one to keep state beside "b" in this store,
        // and on that state being a Mirror.
        auto* kept = static_cast<Mirror*>(tx.FindKept("b"));
        if (kept) {
          ++reused;
          // Compared before this transaction writes, so it shows that the state followed the
          // earlier commits and holds nothing that was rolled back.
          EXPECT_EQ(kept->entries, ReadBucket(tx, "b")) << "round " << round;
        } else {
          ++rebuilt;
          auto fresh = std::make_unique<Mirror>();
          // Filled before the first write: Keep requires state that matches the bucket as the
          // transaction sees it, and later changes reach it through the Put, Delete and Clear
          // calls.
          fresh->entries = ReadBucket(tx, "b");
          tx.Keep("b", std::move(fresh));
        }
        if (rng() % 30 == 0) (void)tx.DeleteBucket("b");
        auto b = tx.CreateBucketIfNotExists("b");
        if (!b.ok()) return b.error();
        for (int i = 0; i < 4; ++i) {
          std::string key = "k" + std::to_string(rng() % 40);
          if (rng() % 3 == 0) {
            if (auto e = b->Delete(key); e) return e;
          } else if (auto e = b->Put(key, std::to_string(rng())); e) {
            return e;
          }
        }
        if (big) {
          if (auto e = b->Put("big", std::string(size_t{3} << 20, 'x')); e) return e;
          // Reached only when the large write went through. If the map is full, Put fails and
          // returns first, `big` stays true, and the run after the growth tries the same write
          // again.
          big = false;
        }
        // Now includes this transaction's own changes, among them a bucket removed and made again,
        // which the Mirror must have seen as a Clear.
        EXPECT_EQ(static_cast<Mirror*>(tx.FindKept("b"))->entries, ReadBucket(tx, "b"));
        // Both failing ends come after the writes, so the kept state already holds changes that
        // are about to be rolled back, and reusing it would show in the next round's comparison.
        if (end == End::kThrow) throw std::runtime_error("abort");
        return end == End::kError ? xerrors::Error::Plain("rollback") : xerrors::Error();
      });
    };
    if (end == End::kThrow) {
      EXPECT_THROW(run(), std::runtime_error);
    } else {
      auto err = run();
      EXPECT_EQ(static_cast<bool>(err), end == End::kError);
    }
    ASSERT_FALSE(db->View([&](Txn& tx) -> xerrors::Error {
      EXPECT_EQ(tx.FindKept("b"), nullptr);
      return {};
    }));
  }
  // Shows that both branches above were really taken. The counters count runs of the function, not
  // rounds, so a run repeated after the map grew adds to them again.
  EXPECT_GT(reused, 100);
  EXPECT_GT(rebuilt, 10);
}

}  // namespace
}  // namespace kv
