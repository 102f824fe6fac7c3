#pragma once
// kv: the single-file transactional key-value store under config.db.
//
// A `DB` is one LMDB file (no sub-directory; LMDB keeps its reader table in
// "<path>-lock"). Its top-level buckets are LMDB named databases: named maps
// of byte keys to byte values, keys kept in byte order. A bucket exists or
// not; `CreateBucketIfNotExists` makes one, `DeleteBucket` removes it with all
// its entries.
//
// Transactions: at most one read-write transaction at a time in the process
// (others wait in `Update`), any number of read-only ones beside it, each
// seeing the database as it was committed when it began. A read-write
// transaction commits only when its function returns no error; an error or an
// exception rolls it back.
//
// The map (LMDB's fixed address window over the file) starts small and grows:
// before a write transaction when the file fills three quarters of it, and
// when a write still runs out of room (MDB_MAP_FULL), in which case the
// transaction is rolled back, the map doubled and the function run again from
// the start. Functions given to `Update` must therefore leave nothing behind
// but their writes to the transaction (everything that uses this store does).
//
// Watched buckets: `Options::indexes` names buckets whose values are sorted
// into flag classes by a classifier when they are written. The DB keeps the
// keys with non-zero flags in memory (rebuilt by a scan when the file is
// opened) so that a writer can walk, say, only the modified entries of a large
// bucket in key order (`Txn::NextIndexed`). Only read-write transactions see
// the index; it always reflects their own uncommitted writes.
//
// Kept state: an object that lives beside one bucket for as long as the DB is
// open, such as a copy of the bucket's values in memory that read-write
// transactions read instead of walking the file (`Txn::Keep`). It sees every
// change of its bucket as it is made. Only read-write transactions reach it,
// and a read-write transaction that does not commit (an error, an exception, a
// failed commit, a run again after the map grew) drops every kept state that
// it reached or changed: kept state never holds a change that was rolled back,
// and its next user builds it again from the file.
//
// Thread safety: `DB` may be used from any thread. A `Txn` and its `Bucket`s
// belong to the one task that runs the transaction's function and must not be
// used after it returns. Sessions do not nest: a function given to `Update`
// must not call `Update` or `View` again.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/xerrors/error.h"

struct MDB_env;
struct MDB_txn;
struct MDB_cursor;

namespace kv {

// The store's own errors (plain errors, like those of the engine).
xerrors::Error ErrTxNotWritable();   // "tx not writable"
xerrors::Error ErrBucketNotFound();  // "bucket not found"
xerrors::Error ErrKeyRequired();     // "key required"
xerrors::Error ErrKeyTooLarge();     // "key too large"
bool IsTxNotWritable(const xerrors::Error& err);
bool IsBucketNotFound(const xerrors::Error& err);

// Sorts a value of a watched bucket into flag classes; 0 = not indexed.
using Classifier = std::function<uint32_t(std::string_view value)>;

struct IndexSpec {
  std::string bucket;
  Classifier classify;
};

struct Options {
  // Mode of a new file and of its lock file. config.db holds private keys.
  mode_t file_mode = 0600;
  // Initial map size; it doubles whenever the file needs more.
  size_t initial_map_size = size_t{64} << 20;
  // Upper bound of the number of buckets.
  unsigned max_buckets = 256;
  // Wait while another process has the file open (true), or fail at once.
  bool wait_for_lock = true;
  std::vector<IndexSpec> indexes;
};

class Txn;
class DB;

// State kept beside a bucket (see the header comment). The calls come from
// the writes of the bucket, in order, before the transaction commits.
class Kept {
 public:
  virtual ~Kept() = default;
  virtual void Put(std::string_view key, std::string_view value) = 0;
  virtual void Delete(std::string_view key) = 0;
  // The bucket was removed with all its entries.
  virtual void Clear() = 0;
};

// A reader-writer lock that lets a waiting writer in before new readers, so a
// steady stream of read transactions cannot starve a commit that needs the
// store to itself. Not recursive.
class WriterFirstLock {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int waiting_writers_ = 0;
  bool writer_ = false;
};

// A bucket of one transaction. Cheap to copy; valid while its transaction
// runs and until the bucket is deleted in it.
class Cursor;

class Bucket {
 public:
  Bucket() = default;

  const std::string& name() const { return *name_; }

  // The value under `key`, or nullopt when there is none. The view stays
  // valid until this transaction writes again or ends.
  xerrors::Result<std::optional<std::string_view>> Get(std::string_view key) const;
  // Writes `value` under `key` (an empty value is a value). Read-write only.
  xerrors::Error Put(std::string_view key, std::string_view value) const;
  // Removes `key`; a missing key is no error. Read-write only.
  xerrors::Error Delete(std::string_view key) const;

  // Every entry in key order. `fn` must not write to this bucket; its first
  // error ends the walk and is returned.
  xerrors::Error ForEach(const std::function<xerrors::Error(std::string_view key, std::string_view value)>& fn) const;
  // Every key that starts with `prefix`, in key order.
  std::vector<std::string> KeysWithPrefix(std::string_view prefix) const;
  // Every entry whose key starts with `prefix`, in key order; `fn` must not
  // write to this bucket.
  xerrors::Error ForEachPrefix(std::string_view prefix,
                               const std::function<xerrors::Error(std::string_view key, std::string_view value)>& fn) const;
  // The first entry whose key is >= `key` (or > `key` when !inclusive).
  // Safe to use between writes to the same bucket.
  std::optional<std::pair<std::string_view, std::string_view>> Seek(std::string_view key, bool inclusive) const;
  // The number of entries.
  uint64_t Count() const;

 private:
  friend class Txn;
  friend class Cursor;
  Txn* txn_ = nullptr;
  unsigned dbi_ = 0;
  const std::string* name_ = nullptr;
  struct Overlay* overlay_ = nullptr;  // watched buckets only, read-write txns only
  const Classifier* classify_ = nullptr;
};

// A position in one bucket that moves forward. Entries it returns stay valid
// until the transaction writes to this bucket or ends.
class Cursor {
 public:
  explicit Cursor(const Bucket& b);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  // The first entry whose key is >= key.
  std::optional<std::pair<std::string_view, std::string_view>> Seek(std::string_view key);
  // The entry after the current one.
  std::optional<std::pair<std::string_view, std::string_view>> Next();

 private:
  struct MDB_cursor* c_ = nullptr;
  size_t max_key_;
};

class Txn {
 public:
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;
  ~Txn();

  bool writable() const { return writable_; }

  // An existing bucket; ErrBucketNotFound when there is none.
  xerrors::Result<Bucket> OpenBucket(std::string_view name);
  // The bucket, created when missing; ErrTxNotWritable in a read-only txn.
  xerrors::Result<Bucket> CreateBucketIfNotExists(std::string_view name);
  // Removes the bucket and everything in it; ErrBucketNotFound when missing.
  xerrors::Error DeleteBucket(std::string_view name);
  // The names of all buckets, in byte order.
  std::vector<std::string> BucketNames() const;

  // The number of writes (puts, deletes, bucket changes) made so far: equal
  // counts mean that nothing changed in between.
  uint64_t writes() const { return writes_; }
  // A slot that lives as long as the transaction, for caches that are only
  // valid inside it.
  std::shared_ptr<void>& Scratch(std::string_view name);

  // The state kept beside `bucket`, or null: none is kept, or this
  // transaction is read-only.
  Kept* FindKept(std::string_view bucket);
  // Keeps `state` beside `bucket` from now on, in place of any other, and
  // returns it; it must reflect the bucket as this transaction sees it.
  // Read-write only: null (and `state` dropped) otherwise.
  Kept* Keep(std::string_view bucket, std::unique_ptr<Kept> state);

  // Whether `bucket` is watched (read-write transactions only).
  bool HasIndex(std::string_view bucket) const;
  // The first key of the watched bucket after `after` (or at it, when
  // inclusive) whose flags share a bit with `mask`, with those flags. A
  // walk that asks for the key after the one it was just given, with no
  // write in between, goes on from there without a search.
  std::optional<std::pair<std::string, uint32_t>> NextIndexed(std::string_view bucket, std::string_view after,
                                                              bool inclusive, uint32_t mask) const;

 private:
  friend class DB;
  friend class Bucket;
  friend class Cursor;
  Txn(DB* db, MDB_txn* txn, bool writable);

  xerrors::Error Fail(const char* what, int rc);
  struct Overlay* OverlayFor(const std::string& bucket);
  // The kept state of `bucket` that a write must change, or null.
  Kept* KeptForWrite(std::string_view bucket);
  Bucket MakeBucket(const std::string* name, unsigned dbi);
  // The bucket `name` if it was opened lately in this transaction (most
  // opens are of a few buckets); null otherwise.
  const Bucket* Opened(std::string_view name) const;

  DB* db_;
  MDB_txn* txn_;
  bool writable_;
  bool map_full_ = false;
  bool committed_ = false;
  uint64_t writes_ = 0;
  // Buckets whose kept state this transaction reached: dropped unless it
  // commits.
  std::set<std::string, std::less<>> kept_reached_;
  std::map<std::string, std::shared_ptr<void>, std::less<>> scratch_;
  // Buckets made by this txn, and buckets removed by it (emptied now, removed
  // from the file at commit). Names live here so Bucket can point at them.
  std::map<std::string, unsigned, std::less<>> created_;
  std::set<std::string, std::less<>> deleted_;
  std::map<std::string, std::unique_ptr<struct Overlay>, std::less<>> overlays_;
  // Buckets opened lately, replaced in turn; emptied when a bucket is
  // deleted (only an existing bucket is kept here).
  std::array<Bucket, 8> opened_;
  size_t opened_next_ = 0;
  // Where the last NextIndexed stopped (see there).
  mutable std::unique_ptr<struct IndexedWalk> indexed_walk_;
  // One cursor per bucket handle for Get and Put, kept where its last
  // search ended: the engine searches the page it is on first, so reads and
  // writes of nearby keys (a walk in key order, a read then the write of the
  // same key) skip the descent from the root. Closed before the transaction
  // ends (see CloseCursors).
  std::vector<MDB_cursor*> cursors_;
  MDB_cursor* CursorFor(unsigned dbi);
  void CloseCursor(unsigned dbi);
  void CloseCursors();
};

class DB {
 public:
  // Opens (creating when missing) the store file at `path`.
  static xerrors::Result<std::shared_ptr<DB>> Open(const std::string& path, Options options = {});
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  ~DB();

  // Runs `fn` in a read-write transaction; see the header comment.
  xerrors::Error Update(const std::function<xerrors::Error(Txn&)>& fn);
  // Runs `fn` in a read-only transaction.
  xerrors::Error View(const std::function<xerrors::Error(Txn&)>& fn);

  // Closes the store before its last handle goes: waits for the running
  // transactions, then closes the file and releases it, so that another
  // process may open it at once. Later transactions fail ("kv: store closed").
  // Must not be called from inside a transaction. A second call does nothing.
  void Close();

  // Reads every entry of every bucket through the engine and compares the
  // in-memory indexes with the file: an error names the first fault.
  xerrors::Error Check();

  const std::string& path() const { return path_; }
  size_t map_size() const;

 private:
  friend class Txn;
  friend class Bucket;
  friend class Cursor;
  struct Index;
  DB() = default;

  xerrors::Error OpenEnv(size_t map_size);
  xerrors::Error LoadBuckets();
  xerrors::Error BuildIndexes();
  xerrors::Error GrowLocked(std::unique_lock<WriterFirstLock>& exclusive, size_t at_least);
  void MaybeGrow();
  xerrors::Error Commit(Txn& txn, std::shared_lock<WriterFirstLock>& shared);
  xerrors::Error ReopenBuckets(const std::vector<std::string>& names);
  const Index* FindIndex(std::string_view bucket) const;

  std::string path_;
  Options options_;
  MDB_env* env_ = nullptr;
  int lock_fd_ = -1;
  size_t map_size_ = 0;
  size_t max_key_ = 511;
  // One writer at a time (held for a whole Update).
  std::mutex writer_mu_;
  // Shared by every running transaction; exclusive while the map grows and
  // while a commit creates or removes buckets, which LMDB requires to happen
  // with no other transaction using the handles.
  mutable WriterFirstLock env_mu_;
  // Bucket name -> handle, for every bucket of the last commit. Changed only
  // under env_mu_ exclusive.
  std::map<std::string, unsigned, std::less<>> dbis_;
  // Kept state by bucket name. Used and changed by writers only.
  std::map<std::string, std::unique_ptr<Kept>, std::less<>> kept_;
  // Watched buckets: committed flagged keys. Used and changed by writers only.
  std::map<std::string, std::unique_ptr<Index>, std::less<>> indexes_;
  bool broken_ = false;
  // Set by Close under writer_mu_ and env_mu_ exclusive.
  bool closed_ = false;
};

}  // namespace kv
