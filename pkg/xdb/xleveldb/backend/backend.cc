/*
 * Wraps a LevelDB store so that it can be closed while other threads still use it. Backend and the
 * objects it hands out share one Core; transactions, snapshots, iterators and compactions register
 * there as users, and closing waits until the last has gone. Transactions read from a snapshot,
 * and a write transaction gathers its changes in a batch that is written in one or more flushes.
 * Opening goes through Opener, which tries a repair on corruption and, if that does not help,
 * starts again with an empty store.
 */
#include "pkg/xdb/xleveldb/backend/backend.h"

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/iterator.h>
#include <leveldb/write_batch.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

namespace backend {

namespace {

constexpr size_t kFlushBytes = 1 << 20;       // a write transaction writes its batch at 1 MiB
constexpr size_t kCheckpointBytes = 64 << 10;  // and at a checkpoint from 64 KiB
constexpr uint64_t kLargeFolderBytes = 200ull << 20;
constexpr int kTuningAuto = 0;
constexpr int kTuningLarge = 2;
// IsNotFound compares against this exact text, so FromStatus has to return it without additions.
constexpr char kNotFoundText[] = "leveldb: not found";
constexpr char kClosedText[] = "leveldb: closed";
constexpr char kDeleteFailed[] = "failed to delete corrupted database";
constexpr char kOpenFailed[] = "is another node agent using this folder?";

xerrors::Error FromStatus(const leveldb::Status& s) {
  if (s.ok()) return {};
  if (s.IsNotFound()) return xerrors::Error::Plain(kNotFoundText);
  // The status text is kept because IsCorruption searches it for the word "Corruption".
  return xerrors::Error::Plain("leveldb: " + s.ToString());
}

// "<error> (<suggestion>)".
xerrors::Error WithSuggestion(const xerrors::Error& inner, const std::string& suggestion) {
  return xerrors::Error::Plain(inner.ToString() + " (" + suggestion + ")");
}

leveldb::Slice AsSlice(std::string_view s) { return leveldb::Slice(s.data(), s.size()); }

// A folder holds a large database when its files, "LOG" aside, pass 200 MiB.
bool IsLarge(const std::string& path) {
  std::error_code ec;
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
    // This is LevelDB's own message log, which says nothing about the amount of data.
    if (entry.path().filename() == "LOG") continue;
    std::error_code size_ec;
    uint64_t size = entry.is_regular_file(size_ec) ? entry.file_size(size_ec) : 0;
    if (!size_ec) total += size;
  }
  // A folder that can't be listed, such as one not created yet, counts as small.
  return !ec && total > kLargeFolderBytes;
}

// A debug value "STDEBUG_<name>": a decimal integer within 63 bits, else `def`.
int64_t DebugEnvValue(const std::string& name, int64_t def) {
  const char* v = std::getenv(("STDEBUG_" + name).c_str());
  if (v == nullptr) return def;
  std::string_view text(v);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  // The range runs from -2^62 to 2^62 - 1, half of what the type itself can hold on each side.
  constexpr int64_t kMax63 = (int64_t{1} << 62) - 1;
  // The whole text must be a number: "12x" and an empty value both give the default.
  if (ec != std::errc() || end != text.data() + text.size() || out > kMax63 || out < -kMax63 - 1) return def;
  return out;
}

}  // namespace

const xerrors::Error& ErrClosed() {
  static const xerrors::Error err = xerrors::Error::Plain("database is closed");
  return err;
}

// The whole text has to match, so a not-found error wrapped in further words is no longer
// recognised.
bool IsNotFound(const xerrors::Error& err) { return err && err.ToString() == kNotFoundText; }

// Looks for the words anywhere in the text, so a wrapped error still counts.
bool IsCorruption(const xerrors::Error& err) {
  if (!err) return false;
  std::string text = err.ToString();
  return text.find("Corruption") != std::string::npos || text.find("corrupted") != std::string::npos;
}

// Gives the exclusive upper end of the keys that begin with the prefix, by raising the last byte
// that is not 0xff and dropping those after it: "ab" gives "ac", and "a" followed by 0xff gives
// "b". An empty prefix, or one of 0xff bytes only, has no such end, and the range is then open.
std::optional<std::string> PrefixLimit(std::string_view prefix) {
  std::string limit(prefix);
  while (!limit.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(limit.back());
    if (last != 0xff) {
      ++last;
      return limit;
    }
    limit.pop_back();
  }
  return std::nullopt;
}

// The open database and the count of its users (snapshots, transactions,
// iterators, compactions) that Close waits for.
struct Core {
  ~Core() {
    delete db;  // before the cache it reads through
  }

  // The flag is tested and the count raised under one lock, so no user can slip in once Close has
  // set the flag. Each success must be paired with one DoneUser, which a User object takes care
  // of.
  xerrors::Error AddUser() {
    std::lock_guard l(wg_mu);
    if (closed) return ErrClosed();
    ++users;
    return {};
  }
  void DoneUser() {
    std::lock_guard l(wg_mu);
    if (--users == 0) wg_cv.notify_all();
  }

  // An iterator over `snapshot` (the live database when null) that holds
  // one user of `core`.
  static xerrors::Result<std::unique_ptr<Iterator>> NewIterator(const std::shared_ptr<Core>& core,
                                                                const leveldb::Snapshot* snapshot,
                                                                std::optional<std::string_view> start,
                                                                std::optional<std::string_view> limit);

  std::shared_mutex mu;  // shared by Get, Put and Delete; exclusive while the database closes
  // Null after closing; Get, Put and Delete test for that while they hold the lock above.
  leveldb::DB* db = nullptr;
  // Set only for large tuning. LevelDB merely borrows it, so it must outlive the database.
  std::unique_ptr<leveldb::Cache> cache;
  std::mutex wg_mu;
  std::condition_variable wg_cv;
  // The count and the flag below are guarded by wg_mu.
  int users = 0;
  bool closed = false;
};

namespace {

// One registered user of a Core, released once however often it is asked.
class User {
 public:
  User() = default;
  // Takes over a user that AddUser has already registered; it does not register one itself.
  explicit User(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // The source is left empty, so the user is given back only once.
  User(User&& o) noexcept : core_(std::move(o.core_)) {}
  User& operator=(User&&) = delete;
  ~User() { Release(); }
  void Release() {
    if (core_) core_->DoneUser();
    core_.reset();
  }
  bool held() const { return core_ != nullptr; }

 private:
  std::shared_ptr<Core> core_;
};

// A database snapshot and its user.
class Snapshot {
 public:
  // The user must be registered already: it keeps the database open while the snapshot is taken.
  // The snapshot is read through core_, so that member has to be declared before snap_.
  Snapshot(std::shared_ptr<Core> core, User user)
      : core_(std::move(core)), user_(std::move(user)), snap_(core_->db->GetSnapshot()) {}
  ~Snapshot() { Release(); }
  void Release() {
    if (!user_.held()) return;
    // The snapshot goes back before the user does; in the other order Close could delete the
    // database in between.
    core_->db->ReleaseSnapshot(snap_);
    user_.Release();
  }
  bool live() const { return user_.held(); }
  const leveldb::Snapshot* get() const { return snap_; }

 private:
  std::shared_ptr<Core> core_;
  User user_;
  const leveldb::Snapshot* snap_;
};

}  // namespace

struct Iterator::State {
  explicit State(User u) : user(std::move(u)) {}
  User user;  // declared first: released after the store's iterator is gone
  std::unique_ptr<leveldb::Iterator> it;
  // The bounds are copies, since the caller's views need not outlive the call that creates the
  // iterator.
  std::optional<std::string> start;
  std::optional<std::string> limit;
  // False until the first move, which lets Next and Prev on a fresh iterator act as First and
  // Last.
  bool started = false;
  bool valid = false;
};

Iterator::Iterator(std::unique_ptr<State> s) : s_(std::move(s)) {}
Iterator::~Iterator() { Release(); }

// The state stays in place with a null store iterator, which the other methods test, so later
// calls give false or empty results. The store's iterator must go before the user, because the
// database may be deleted as soon as the user is gone.
void Iterator::Release() {
  if (!s_) return;
  s_->valid = false;
  s_->it.reset();
  s_->user.Release();
}

// Each move ends here, where the new position is tested against the range. The start is included
// and the limit is not: from "b" to "d", the keys "b" and "c" are valid and "d" is not.
bool Iterator::Settle() {
  s_->started = true;
  const auto& it = s_->it;
  s_->valid = it->Valid() && (!s_->start || it->key().compare(AsSlice(*s_->start)) >= 0) &&
              (!s_->limit || it->key().compare(AsSlice(*s_->limit)) < 0);
  return s_->valid;
}

bool Iterator::First() {
  if (!s_->it) return false;
  if (s_->start) {
    s_->it->Seek(AsSlice(*s_->start));
  } else {
    s_->it->SeekToFirst();
  }
  return Settle();
}

bool Iterator::Last() {
  if (!s_->it) return false;
  if (s_->limit) {
    // Seek lands on the first key at or after the limit, so the key before it is the candidate.
    // With keys "a" and "c" and limit "b" it lands on "c" and steps back to "a". If no key reaches
    // the limit, the last key of the store is taken. Settle then rejects a key that lies before
    // the start.
    s_->it->Seek(AsSlice(*s_->limit));
    if (s_->it->Valid()) {
      s_->it->Prev();
    } else {
      s_->it->SeekToLast();
    }
  } else {
    s_->it->SeekToLast();
  }
  return Settle();
}

bool Iterator::Next() { return Step(true); }
bool Iterator::Prev() { return Step(false); }

bool Iterator::Step(bool forward) {
  if (!s_->it) return false;
  if (!s_->started) return forward ? First() : Last();
  // Once outside the range, stepping does not lead back in; First, Last or Seek must set a new
  // position.
  if (!s_->valid) return false;
  if (forward) {
    s_->it->Next();
  } else {
    s_->it->Prev();
  }
  return Settle();
}

bool Iterator::Seek(std::string_view key) {
  if (!s_->it) return false;
  // A key before the range is raised to its start, so the search finds the first key in the range
  // instead of one ahead of it.
  if (s_->start && key < std::string_view(*s_->start)) key = *s_->start;
  s_->it->Seek(AsSlice(key));
  return Settle();
}

bool Iterator::Valid() const { return s_->it && s_->valid; }

// The view points into the store's iterator and holds only until the next move or Release.
std::string_view Iterator::Key() const {
  if (!Valid()) return {};
  auto k = s_->it->key();
  return std::string_view(k.data(), k.size());
}

std::string_view Iterator::Value() const {
  if (!Valid()) return {};
  auto v = s_->it->value();
  return std::string_view(v.data(), v.size());
}

// A released iterator reports no error, so a failed scan has to be noticed before Release.
xerrors::Error Iterator::Error() const { return s_->it ? FromStatus(s_->it->status()) : xerrors::Error(); }

xerrors::Result<std::unique_ptr<Iterator>> Core::NewIterator(const std::shared_ptr<Core>& core,
                                                             const leveldb::Snapshot* snapshot,
                                                             std::optional<std::string_view> start,
                                                             std::optional<std::string_view> limit) {
  // Registering comes before the database pointer is used, as it keeps Close from deleting the
  // database meanwhile.
  if (auto err = core->AddUser(); err) return err;
  auto state = std::make_unique<Iterator::State>(User(core));
  leveldb::ReadOptions ro;
  ro.snapshot = snapshot;
  state->it.reset(core->db->NewIterator(ro));
  if (start) state->start = std::string(*start);
  if (limit) state->limit = std::string(*limit);
  return std::unique_ptr<Iterator>(new Iterator(std::move(state)));
}

namespace {

// Reads of one snapshot; the base of both transactions.
template <typename Base>
class SnapshotReads : public Base {
 public:
  SnapshotReads(std::shared_ptr<Core> core, std::unique_ptr<Snapshot> snap)
      : core_(std::move(core)), snap_(std::move(snap)) {}

  xerrors::Result<std::string> Get(std::string_view key) override {
    // The snapshot pointer is not cleared on release, so this test has to come before its use.
    if (!snap_->live()) return ErrClosed();
    leveldb::ReadOptions ro;
    ro.snapshot = snap_->get();
    std::string value;
    if (auto err = FromStatus(core_->db->Get(ro, AsSlice(key), &value)); err) return err;
    return value;
  }
  xerrors::Result<std::unique_ptr<Iterator>> NewPrefixIterator(std::string_view prefix) override {
    // Owns the bytes that the view in the next call refers to, so it must live until that call
    // returns.
    auto limit = PrefixLimit(prefix);
    return NewRangeIterator(prefix, limit ? std::optional<std::string_view>(*limit) : std::nullopt);
  }
  xerrors::Result<std::unique_ptr<Iterator>> NewRangeIterator(std::optional<std::string_view> start,
                                                              std::optional<std::string_view> limit) override {
    if (!snap_->live()) return ErrClosed();
    // The iterator registers a user of its own, so Close waits for it even after this transaction
    // is released.
    return Core::NewIterator(core_, snap_->get(), start, limit);
  }
  void Release() override { snap_->Release(); }

 protected:
  std::shared_ptr<Core> core_;
  std::unique_ptr<Snapshot> snap_;
};

class LevelDBSnapshot final : public SnapshotReads<ReadTransaction> {
 public:
  using SnapshotReads::SnapshotReads;
};

// Holds two users, one inside the snapshot and one for writing. Reads come from the snapshot taken
// at the start, so a transaction does not see its own changes, even after a flush. A large
// transaction may be written in several batches, and only each batch is atomic: releasing without
// Commit drops just the part not yet flushed.
class LevelDBTransaction final : public SnapshotReads<WriteTransaction> {
 public:
  LevelDBTransaction(std::shared_ptr<Core> core, std::unique_ptr<Snapshot> snap, User user,
                     std::vector<CommitHook> hooks)
      : SnapshotReads(std::move(core), std::move(snap)), user_(std::move(user)), hooks_(std::move(hooks)) {}
  ~LevelDBTransaction() override { Release(); }

  xerrors::Error Put(std::string_view key, std::string_view value) override {
    if (!user_.held()) return ErrClosed();
    batch_.Put(AsSlice(key), AsSlice(value));
    ++pending_;
    // The change is in the batch by now, so an error here comes from a hook or from writing the
    // batch.
    return FlushFrom(kFlushBytes);
  }
  xerrors::Error Delete(std::string_view key) override {
    if (!user_.held()) return ErrClosed();
    batch_.Delete(AsSlice(key));
    ++pending_;
    return FlushFrom(kFlushBytes);
  }
  xerrors::Error Checkpoint() override {
    if (!user_.held()) return ErrClosed();
    return FlushFrom(kCheckpointBytes);
  }
  xerrors::Error Commit() override {
    if (!user_.held()) return ErrClosed();
    // Flushes whatever the size, so the hooks run even when nothing was put. The transaction is
    // released on failure too and can't be committed again.
    xerrors::Error err = Flush();
    Release();
    return err;
  }
  void Release() override {
    snap_->Release();
    user_.Release();
  }

 private:
  xerrors::Error FlushFrom(size_t bytes) {
    // Puts and deletes made by a hook come back through here; the flag stops them from starting a
    // flush inside a flush, and they simply join the batch.
    if (in_flush_ || batch_.ApproximateSize() < bytes) return {};
    return Flush();
  }
  // Hooks first (their writes join this batch), then one atomic write.
  xerrors::Error Flush() {
    in_flush_ = true;
    // Resets the flag on each way out, the error returns included.
    struct Clear {
      bool& flag;
      ~Clear() { flag = false; }
    } clear{in_flush_};
    // Hooks run at each flush, not only at Commit, and before the test for an empty batch, because
    // they may add its first entries.
    for (const auto& hook : hooks_) {
      if (auto err = hook(*this); err) return err;
    }
    if (pending_ == 0) return {};
    if (auto err = FromStatus(core_->db->Write(leveldb::WriteOptions(), &batch_)); err) return err;
    // Cleared only after a successful write; after an error the batch and its count stay, and a
    // later flush tries them again.
    batch_.Clear();
    pending_ = 0;
    return {};
  }

  User user_;
  std::vector<CommitHook> hooks_;
  leveldb::WriteBatch batch_;
  size_t pending_ = 0;
  bool in_flush_ = false;
};

}  // namespace

// The error for a database that is closed already is dropped, so an explicit Close beforehand does
// no harm.
Backend::~Backend() { (void)Close(); }

xerrors::Error Backend::Close() {
  {
    std::unique_lock l(core_->wg_mu);
    if (core_->closed) return xerrors::Error::Plain(kClosedText);
    // Set before the wait, so that no new user is let in and the count can only fall. The calling
    // thread must have released its own iterators and transactions, or the wait does not end.
    core_->closed = true;
    core_->wg_cv.wait(l, [&] { return core_->users == 0; });
  }
  // Get, Put and Delete register no user. The exclusive lock waits for those still running, and
  // the null pointer turns away those that come later.
  std::unique_lock l(core_->mu);
  delete core_->db;
  core_->db = nullptr;
  return {};
}

xerrors::Error Backend::Compact() {
  // A registered user keeps Close waiting, so the pointer needs no null test below.
  if (auto err = core_->AddUser(); err) return err;
  User user(core_);
  std::shared_lock l(core_->mu);
  // Two null bounds stand for the whole key range.
  core_->db->CompactRange(nullptr, nullptr);
  return {};
}

xerrors::Result<std::string> Backend::Get(std::string_view key) {
  // The shared lock alone keeps the database open for this one call, and calls on other threads
  // can run beside it.
  std::shared_lock l(core_->mu);
  if (core_->db == nullptr) return xerrors::Error::Plain(kClosedText);
  std::string value;
  if (auto err = FromStatus(core_->db->Get(leveldb::ReadOptions(), AsSlice(key), &value)); err) return err;
  return value;
}

xerrors::Error Backend::Put(std::string_view key, std::string_view value) {
  std::shared_lock l(core_->mu);
  if (core_->db == nullptr) return xerrors::Error::Plain(kClosedText);
  return FromStatus(core_->db->Put(leveldb::WriteOptions(), AsSlice(key), AsSlice(value)));
}

xerrors::Error Backend::Delete(std::string_view key) {
  std::shared_lock l(core_->mu);
  if (core_->db == nullptr) return xerrors::Error::Plain(kClosedText);
  return FromStatus(core_->db->Delete(leveldb::WriteOptions(), AsSlice(key)));
}

xerrors::Result<std::unique_ptr<Iterator>> Backend::NewPrefixIterator(std::string_view prefix) {
  auto limit = PrefixLimit(prefix);
  return NewRangeIterator(prefix, limit ? std::optional<std::string_view>(*limit) : std::nullopt);
}

xerrors::Result<std::unique_ptr<Iterator>> Backend::NewRangeIterator(std::optional<std::string_view> start,
                                                                     std::optional<std::string_view> limit) {
  return Core::NewIterator(core_, nullptr, start, limit);
}

xerrors::Result<std::unique_ptr<ReadTransaction>> Backend::NewReadTransaction() {
  if (auto err = core_->AddUser(); err) return err;
  User user(core_);
  return std::unique_ptr<ReadTransaction>(
      std::make_unique<LevelDBSnapshot>(core_, std::make_unique<Snapshot>(core_, std::move(user))));
}

xerrors::Result<std::unique_ptr<WriteTransaction>> Backend::NewWriteTransaction(std::vector<CommitHook> hooks) {
  if (auto err = core_->AddUser(); err) return err;
  User txn(core_);
  // The snapshot and the writing side each give back their own user, so two are registered. If the
  // database closes between the two calls, txn returns the first.
  if (auto err = core_->AddUser(); err) return err;
  User snap(core_);
  return std::unique_ptr<WriteTransaction>(std::make_unique<LevelDBTransaction>(
      core_, std::make_unique<Snapshot>(core_, std::move(snap)), std::move(txn), std::move(hooks)));
}

// Opening, with the repair of a damaged database.
struct Opener {
  static xerrors::Result<std::shared_ptr<Backend>> Open(const std::string& path, int tuning, const RepairFn& repair) {
    auto core = std::make_shared<Core>();
    leveldb::Options options;
    options.create_if_missing = true;
    options.max_open_files = 100;
    options.write_buffer_size = 16 << 20;
    // Automatic tuning goes by the size of the folder before opening, and 2 forces the large
    // settings. Other values keep the smaller ones.
    if (tuning == kTuningLarge || (tuning == kTuningAuto && IsLarge(path))) {
      core->cache.reset(leveldb::NewLRUCache(64 << 20));
      options.block_cache = core->cache.get();
      options.block_size = 64 << 10;
      options.max_file_size = 16 << 20;
      options.write_buffer_size = 64 << 20;
    }
    auto open = [&] {
      // LevelDB leaves this null when opening fails, so the core never keeps a stale pointer.
      leveldb::DB* db = nullptr;
      xerrors::Error err = FromStatus(leveldb::DB::Open(options, path, &db));
      core->db = db;
      return err;
    };
    xerrors::Error err = open();
    if (IsCorruption(err)) {
      // A repair function given by the caller takes the place of LevelDB's own. If the repair or
      // the second open still reports corruption, the store is deleted below.
      err = repair ? repair(path) : FromStatus(leveldb::RepairDB(path, options));
      if (!err) err = open();
    }
    if (IsCorruption(err)) {
      // Only the store's own files go: the folder may hold other data.
      if (auto removed = FromStatus(leveldb::DestroyDB(path, options)); removed) {
        return WithSuggestion(removed, kDeleteFailed);
      }
      // The old data is gone at this point, and create_if_missing makes a new, empty store.
      err = open();
    }
    // Errors other than corruption, such as a folder locked by another process, come straight here
    // without repair or deletion.
    if (err) return WithSuggestion(err, kOpenFailed);
    // No other code can reach the core yet, so this needs neither a user nor the lock.
    if (DebugEnvValue("CompactEverything", 0) != 0) core->db->CompactRange(nullptr, nullptr);
    return std::shared_ptr<Backend>(new Backend(path, std::move(core)));
  }
};

xerrors::Result<std::shared_ptr<Backend>> OpenLevelDB(const std::string& path, int tuning, const RepairFn& repair) {
  return Opener::Open(path, tuning, repair);
}

}  // namespace backend
