/*
 * Exercises the LevelDB store through its public interface, each test in a temporary folder of its
 * own. An xerrors::Error converts to true when it holds a failure, so EXPECT_FALSE around a call
 * means that the call succeeded. MustOpen supplies an open store, Keys drains an iterator into a
 * list, and Fill leaves a closed store on disk for the tests that damage or reopen it. Order
 * matters in the later tests: an open transaction holds Close back, and a store is closed before
 * its files are altered.
 */
#include "pkg/xdb/xleveldb/backend/backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace backend {
namespace {

namespace fs = std::filesystem;

// A failed open is reported here and gives back a null pointer, because gtest's ASSERT macros
// cannot be used in a function that returns a value. A test that must stop then checks the pointer
// itself.
std::shared_ptr<Backend> MustOpen(const std::string& path, int tuning = 2) {
  auto db = OpenLevelDB(path, tuning);
  EXPECT_TRUE(db.ok()) << db.error().ToString();
  return db.ok() ? *db : nullptr;
}

// Expects a fresh iterator, whose first Next() lands on the first key. Each key is copied because
// the view from Key() holds only while the iterator stays there. The error check matters since a
// failed scan also ends the loop and would look like a short range.
std::vector<std::string> Keys(Iterator& it) {
  std::vector<std::string> out;
  while (it.Next()) out.emplace_back(it.Key());
  EXPECT_FALSE(it.Error());
  return out;
}

TEST(BackendTest, OpensCompactsAndClosesOnce) {
  testsupport::TempDir dir("backend");
  auto db = MustOpen((dir / "db").string());
  ASSERT_TRUE(db);
  EXPECT_TRUE(fs::exists(dir / "db" / "CURRENT"));
  EXPECT_EQ(db->Location(), (dir / "db").string());
  EXPECT_FALSE(db->Compact());
  EXPECT_FALSE(db->Close());
  // The first Close succeeded, so a second one reports an error instead of passing silently.
  EXPECT_TRUE(db->Close());
  EXPECT_EQ(db->Compact().ToString(), "database is closed");
  EXPECT_TRUE(db->Get("a").error());
  EXPECT_TRUE(db->Put("a", "b"));
  EXPECT_TRUE(db->Delete("a"));
  EXPECT_EQ(db->NewReadTransaction().error().ToString(), "database is closed");
  EXPECT_EQ(db->NewWriteTransaction().error().ToString(), "database is closed");
  EXPECT_FALSE(db->NewPrefixIterator("r").ok());

  std::ofstream(dir / "plain-file") << "x";
  // A regular file stands where the database folder would have to be, so the open must fail, as it
  // must for an empty path.
  EXPECT_FALSE(OpenLevelDB((dir / "plain-file").string(), 2).ok());
  EXPECT_FALSE(OpenLevelDB("", 2).ok());
}

TEST(BackendTest, GetPutDeleteAndTunings) {
  testsupport::TempDir dir("backend");
  // A new folder holds far less than 200 MiB, so 0 picks the small sizes here, as 1 does; 2 picks
  // the large ones. Behaviour must not differ between them.
  for (int tuning : {0, 1, 2}) {
    auto db = MustOpen((dir / ("db" + std::to_string(tuning))).string(), tuning);
    ASSERT_TRUE(db);
    EXPECT_TRUE(IsNotFound(db->Get("k").error()));
    // The explicit length keeps the zero byte and the "w" after it; built from the literal alone,
    // the string would end at "v".
    ASSERT_FALSE(db->Put("k", std::string("v\0w", 3)));
    EXPECT_EQ(db->Get("k").value(), std::string("v\0w", 3));
    ASSERT_FALSE(db->Delete("k"));
    EXPECT_FALSE(db->Delete("never there"));
    EXPECT_TRUE(IsNotFound(db->Get("k").error()));
  }
}

TEST(BackendTest, PrefixAndRangeIterators) {
  EXPECT_EQ(PrefixLimit("r"), "s");
  // The trailing 0xff cannot be raised, so it is cut and "a" becomes "b". With 0xff bytes only,
  // nothing is left to raise and the scan has no upper limit.
  EXPECT_EQ(PrefixLimit("a\xff"), "b");
  EXPECT_EQ(PrefixLimit("\xff\xff"), std::nullopt);
  EXPECT_EQ(PrefixLimit(""), std::nullopt);

  testsupport::TempDir dir("backend");
  auto db = MustOpen((dir / "db").string());
  ASSERT_TRUE(db);
  // The neighbours are chosen to catch errors at the edges: "q" and "s" lie just outside prefix
  // "r", and "b" is exactly the excluded limit of prefix "a\xff".
  for (const char* k : {"q", "r", "r1", "r2", "s", "a\xff", "a\xff\x01", "b"}) ASSERT_FALSE(db->Put(k, "v"));
  auto r = db->NewPrefixIterator("r");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Keys(**r), (std::vector<std::string>{"r", "r1", "r2"}));
  auto ff = db->NewPrefixIterator("a\xff");
  EXPECT_EQ(Keys(**ff), (std::vector<std::string>{"a\xff", "a\xff\x01"}));
  auto range = db->NewRangeIterator("r1", "s");
  EXPECT_EQ(Keys(**range), (std::vector<std::string>{"r1", "r2"}));
  auto open_start = db->NewRangeIterator(std::nullopt, "b");
  EXPECT_EQ(Keys(**open_start), (std::vector<std::string>{"a\xff", "a\xff\x01"}));
  auto open_end = db->NewRangeIterator("r2", std::nullopt);
  EXPECT_EQ(Keys(**open_end), (std::vector<std::string>{"r2", "s"}));
  // An empty limit is present, unlike nullopt, and no key sorts before the empty string, so the
  // range holds nothing.
  auto empty_limit = db->NewRangeIterator(std::nullopt, "");
  EXPECT_TRUE(Keys(**empty_limit).empty());

  auto moves = db->NewPrefixIterator("r");
  Iterator& it = **moves;
  ASSERT_TRUE(it.Last());
  EXPECT_EQ(it.Key(), "r2");
  ASSERT_TRUE(it.Prev());
  EXPECT_EQ(it.Key(), "r1");
  // "a" lies before the range, so the seek lands on its first key, "r", and not on "a\xff" or "q",
  // which the store also holds.
  ASSERT_TRUE(it.Seek("a"));
  EXPECT_EQ(it.Key(), "r");
  EXPECT_EQ(it.Value(), "v");
  // The store still has "s" after "r3", but it is outside the prefix, so the iterator ends up on
  // no key.
  EXPECT_FALSE(it.Seek("r3"));
  EXPECT_FALSE(it.Valid());
  it.Release();
  it.Release();
  EXPECT_FALSE(it.Next());
}

TEST(BackendTest, SnapshotsReadWhatWasThere) {
  testsupport::TempDir dir("backend");
  auto db = MustOpen((dir / "db").string());
  ASSERT_FALSE(db->Put("a", "1"));
  // The snapshot is taken between the writes: it must keep a=1 and never show the later a=2 or the
  // new key "b".
  auto snap = db->NewReadTransaction();
  ASSERT_TRUE(snap.ok());
  ASSERT_FALSE(db->Put("a", "2"));
  ASSERT_FALSE(db->Put("b", "2"));
  EXPECT_EQ((*snap)->Get("a").value(), "1");
  EXPECT_TRUE(IsNotFound((*snap)->Get("b").error()));
  // An empty prefix covers the whole key space, so this also shows that iterators read the
  // snapshot and not the live database.
  auto it = (*snap)->NewPrefixIterator("");
  EXPECT_EQ(Keys(**it), (std::vector<std::string>{"a"}));
  (*it)->Release();
  (*snap)->Release();
  (*snap)->Release();
  // A released transaction answers with the same error as a closed store, although the store
  // itself is still open.
  EXPECT_EQ((*snap)->Get("a").error().ToString(), "database is closed");
}

TEST(BackendTest, WriteTransactionsBatchFlushAndRunHooks) {
  testsupport::TempDir dir("backend");
  auto db = MustOpen((dir / "db").string());
  int hook_runs = 0;
  // The hook writes through the transaction it is given, so its key lands in the same atomic batch
  // as the writes that set it off. The counter tells how many batches were written.
  auto txn = db->NewWriteTransaction({[&](WriteTransaction& t) {
    ++hook_runs;
    return t.Put("hooked", std::to_string(hook_runs));  // joins the batch, no flush of its own
  }});
  ASSERT_TRUE(txn.ok());
  ASSERT_FALSE((*txn)->Put("k", "v"));
  // Its own writes are not seen, before or after they reach the store.
  EXPECT_TRUE(IsNotFound((*txn)->Get("k").error()));
  EXPECT_FALSE((*txn)->Checkpoint());  // below 64 KiB: nothing written
  EXPECT_TRUE(IsNotFound(db->Get("k").error()));
  EXPECT_EQ(hook_runs, 0);
  // 70 << 10 is 71,680 bytes: above the 65,536 at which Checkpoint writes, yet below 1 MiB, so Put
  // alone leaves the batch pending.
  ASSERT_FALSE((*txn)->Put("big", std::string(70 << 10, 'x')));
  EXPECT_TRUE(IsNotFound(db->Get("k").error()));
  ASSERT_FALSE((*txn)->Checkpoint());
  EXPECT_EQ(db->Get("k").value(), "v");
  EXPECT_EQ(db->Get("hooked").value(), "1");
  EXPECT_TRUE(IsNotFound((*txn)->Get("k").error()));
  ASSERT_FALSE((*txn)->Put("huge", std::string(1 << 20, 'y')));  // 1 MiB: written at once
  EXPECT_EQ(db->Get("huge").value().size(), size_t{1} << 20);
  ASSERT_FALSE((*txn)->Delete("k"));
  ASSERT_FALSE((*txn)->Commit());
  EXPECT_TRUE(IsNotFound(db->Get("k").error()));
  // One run each for the Checkpoint after "big", the Put of "huge" and the Commit of the delete;
  // the early Checkpoint wrote nothing and ran no hook.
  EXPECT_EQ(hook_runs, 3);
  EXPECT_TRUE((*txn)->Put("late", "x"));

  // A failing hook keeps the batch unwritten; Release drops it.
  auto refused = db->NewWriteTransaction({[](WriteTransaction&) { return xerrors::Error::Plain("no"); }});
  ASSERT_FALSE((*refused)->Put("r", "1"));
  EXPECT_EQ((*refused)->Commit().ToString(), "no");
  EXPECT_TRUE(IsNotFound(db->Get("r").error()));
  auto dropped = db->NewWriteTransaction();
  ASSERT_FALSE((*dropped)->Put("d", "1"));
  (*dropped)->Release();
  EXPECT_TRUE(IsNotFound(db->Get("d").error()));
}

TEST(BackendTest, CloseWaitsForOpenTransactionsAndRefusesNewOnes) {
  testsupport::TempDir dir("backend");
  auto db = MustOpen((dir / "db").string());
  auto txn = db->NewWriteTransaction();
  ASSERT_TRUE(txn.ok());
  // Atomic because the closing thread sets it while the test thread reads it.
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_FALSE(db->Close());
    closed = true;
  });
  // Refusal of new transactions is the visible sign that Close has begun. Without this wait, the
  // check that Close is still blocked could pass merely because the thread had not started.
  ASSERT_TRUE(testsupport::WaitFor([&] { return db->NewReadTransaction().error().ToString() == "database is closed"; }));
  EXPECT_FALSE(closed);
  ASSERT_FALSE((*txn)->Put("k", "v"));
  // Commit both writes the pending key and releases the transaction, which lets the waiting Close
  // finish; joining before it would hang.
  ASSERT_FALSE((*txn)->Commit());
  closer.join();
  EXPECT_TRUE(closed);
  // LevelDB locks its folder while open, so reopening works only after the close, and the value
  // read shows that the late commit reached the disk.
  auto again = MustOpen((dir / "db").string());
  EXPECT_EQ(again->Get("k").value(), "v");
}

// Writes a few keys and closes the database.
void Fill(const std::string& path) {
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(db->Put("key" + std::to_string(i), "value" + std::to_string(i)));
  // Closing gives up LevelDB's lock on the folder, so the caller can alter the files and open them
  // again.
  ASSERT_FALSE(db->Close());
}

TEST(BackendTest, CorruptedManifestIsRepaired) {
  testsupport::TempDir dir("backend");
  std::string path = (dir / "db").string();
  Fill(path);
  int manifests = 0;
  for (const auto& e : fs::directory_iterator(path)) {
    // rfind with position 0 matches only at the start of the name, which makes it a prefix test.
    if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) {
      std::ofstream(e.path(), std::ios::trunc) << "this is not a manifest";
      ++manifests;
    }
  }
  // Guards against a test that passes without having damaged anything.
  ASSERT_GT(manifests, 0);
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Get("key42").value(), "value42");
}

TEST(BackendTest, UnrecoverableDamageRemovesOnlyTheStoresFiles) {
  testsupport::TempDir dir("backend");
  std::string path = (dir / "db").string();
  Fill(path);
  std::ofstream(dir / "db" / "operator-notes.txt") << "keep me";
  for (const auto& e : fs::directory_iterator(path)) {
    if (e.path().filename().string().rfind("MANIFEST-", 0) == 0) std::ofstream(e.path(), std::ios::trunc) << "x";
  }
  // The replaced repair always fails, which forces the last resort: removing LevelDB's files and
  // starting empty.
  auto db = OpenLevelDB(path, 2, [](const std::string&) { return xerrors::Error::Plain("Corruption: beyond repair"); });
  ASSERT_TRUE(db.ok()) << db.error().ToString();
  EXPECT_TRUE(IsNotFound((*db)->Get("key42").error()));  // started over, empty
  EXPECT_EQ(testsupport::ReadText(dir / "db" / "operator-notes.txt"), "keep me");
  ASSERT_FALSE((*db)->Put("new", "1"));
}

TEST(BackendTest, CompactEverythingSwitch) {
  testsupport::TempDir dir("backend");
  std::string path = (dir / "db").string();
  Fill(path);
  ::setenv("STDEBUG_CompactEverything", "1", 1);
  // The switch is read during the open, so the variable is set just around it and cleared before
  // the assertions, where a failure could otherwise leave it set for later tests.
  auto db = OpenLevelDB(path, 2);
  ::unsetenv("STDEBUG_CompactEverything");
  ASSERT_TRUE(db.ok());
  bool table = false;
  for (const auto& e : fs::directory_iterator(path)) table |= e.path().extension() == ".ldb";
  EXPECT_TRUE(table);  // the log was compacted into a table
  EXPECT_EQ((*db)->Get("key7").value(), "value7");
}

}  // namespace
}  // namespace backend
