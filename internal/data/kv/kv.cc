#include "internal/data/kv/kv.h"

#include <errno.h>
#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

namespace kv {

namespace {

const xerrors::Error kTxNotWritable = xerrors::Error::Plain("tx not writable");
const xerrors::Error kBucketNotFound = xerrors::Error::Plain("bucket not found");
const xerrors::Error kKeyRequired = xerrors::Error::Plain("key required");
const xerrors::Error kKeyTooLarge = xerrors::Error::Plain("key too large");

// How many times a write that ran out of map room is retried with a bigger
// map before giving up (each retry doubles the map at least).
constexpr int kMaxGrowRetries = 16;

xerrors::Error MdbError(std::string_view what, int rc) {
  return xerrors::Error::Plain(fmt::format("kv: {}: {}", what, mdb_strerror(rc)));
}

xerrors::Error ClosedError(const std::string& path) { return xerrors::Error::Plain("kv: store closed: " + path); }

MDB_val ToVal(std::string_view s) {
  MDB_val v;
  v.mv_size = s.size();
  v.mv_data = const_cast<char*>(s.data());
  return v;
}

std::string_view FromVal(const MDB_val& v) { return {static_cast<const char*>(v.mv_data), v.mv_size}; }

bool SameError(const xerrors::Error& err, const xerrors::Error& want) {
  return err && !err.structured() && err.message() == want.message();
}

// A cursor that closes itself.
class RawCursor {
 public:
  RawCursor(MDB_txn* txn, MDB_dbi dbi) { rc_ = mdb_cursor_open(txn, dbi, &c_); }
  ~RawCursor() {
    if (c_) mdb_cursor_close(c_);
  }
  RawCursor(const RawCursor&) = delete;
  RawCursor& operator=(const RawCursor&) = delete;
  int rc() const { return rc_; }
  int Get(MDB_val* k, MDB_val* v, MDB_cursor_op op) { return mdb_cursor_get(c_, k, v, op); }

 private:
  MDB_cursor* c_ = nullptr;
  int rc_ = 0;
};

}  // namespace

xerrors::Error ErrTxNotWritable() { return kTxNotWritable; }
xerrors::Error ErrBucketNotFound() { return kBucketNotFound; }
xerrors::Error ErrKeyRequired() { return kKeyRequired; }
xerrors::Error ErrKeyTooLarge() { return kKeyTooLarge; }
bool IsTxNotWritable(const xerrors::Error& err) { return SameError(err, kTxNotWritable); }
bool IsBucketNotFound(const xerrors::Error& err) { return SameError(err, kBucketNotFound); }

// Uncommitted changes of one watched bucket: key -> flags (0 = not indexed).
struct Overlay {
  bool cleared = false;  // the bucket was emptied: the committed keys no longer count
  std::map<std::string, uint32_t, std::less<>> changes;

  // A key written again (most are) keeps its node: no copy of the key.
  void Set(std::string_view key, uint32_t flags) {
    auto it = changes.lower_bound(key);
    if (it != changes.end() && it->first == key) {
      it->second = flags;
    } else {
      changes.emplace_hint(it, key, flags);
    }
  }

  // Applies the changes to the committed index. Both are in key order: the
  // place of each change is searched from the place of the one before (a
  // few steps forward, or a search when it is further away). New keys get
  // nodes of their own, made one after the other: the walks of the index
  // go faster over them than over the changes' nodes, made among the
  // transaction's other work.
  void ApplyTo(std::map<std::string, uint32_t, std::less<>>& flagged) {
    if (cleared) flagged.clear();
    auto at = flagged.begin();
    for (auto it = changes.begin(); it != changes.end(); ++it) {
      for (int steps = 0; at != flagged.end() && at->first < it->first; ++steps) {
        if (steps == 8) {
          at = flagged.lower_bound(it->first);
          break;
        }
        ++at;
      }
      const bool present = at != flagged.end() && at->first == it->first;
      if (it->second == 0) {
        if (present) at = flagged.erase(at);
      } else if (present) {
        at->second = it->second;
        ++at;
      } else {
        at = std::next(flagged.emplace_hint(at, it->first, it->second));
      }
    }
  }
};

struct DB::Index {
  Classifier classify;
  std::map<std::string, uint32_t, std::less<>> flagged;
};

// The place of a walk of NextIndexed just after the key it returned: valid
// while the transaction has made no write since (map iterators stay valid,
// and no write means neither map changed).
struct IndexedWalk {
  using Iter = std::map<std::string, uint32_t, std::less<>>::const_iterator;
  const void* index = nullptr;  // the DB's index of the bucket
  const Overlay* overlay = nullptr;
  uint64_t writes = 0;
  uint32_t mask = 0;
  std::string key;  // the key returned
  Iter bi, oi;      // the next candidates of the committed keys and of the overlay
};

// ---------------------------------------------------------------------------
// WriterFirstLock

void WriterFirstLock::lock() {
  std::unique_lock l(mu_);
  ++waiting_writers_;
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --waiting_writers_;
  writer_ = true;
}

void WriterFirstLock::unlock() {
  {
    std::lock_guard l(mu_);
    writer_ = false;
  }
  cv_.notify_all();
}

void WriterFirstLock::lock_shared() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !writer_ && waiting_writers_ == 0; });
  ++readers_;
}

void WriterFirstLock::unlock_shared() {
  bool last;
  {
    std::lock_guard l(mu_);
    last = --readers_ == 0;
  }
  if (last) cv_.notify_all();
}

// ---------------------------------------------------------------------------
// Bucket

xerrors::Result<std::optional<std::string_view>> Bucket::Get(std::string_view key) const {
  if (key.empty() || key.size() > txn_->db_->max_key_) return std::optional<std::string_view>();
  MDB_val k = ToVal(key), v;
  MDB_cursor* c = txn_->CursorFor(dbi_);
  int rc = c ? mdb_cursor_get(c, &k, &v, MDB_SET) : mdb_get(txn_->txn_, dbi_, &k, &v);
  if (rc == MDB_NOTFOUND) return std::optional<std::string_view>();
  if (rc != 0) return txn_->Fail("get", rc);
  return std::optional<std::string_view>(FromVal(v));
}

xerrors::Error Bucket::Put(std::string_view key, std::string_view value) const {
  if (!txn_->writable_) return kTxNotWritable;
  if (key.empty()) return kKeyRequired;
  if (key.size() > txn_->db_->max_key_) return kKeyTooLarge;
  MDB_val k = ToVal(key), v = ToVal(value);
  MDB_cursor* c = txn_->CursorFor(dbi_);
  if (int rc = c ? mdb_cursor_put(c, &k, &v, 0) : mdb_put(txn_->txn_, dbi_, &k, &v, 0); rc != 0)
    return txn_->Fail("put", rc);
  ++txn_->writes_;
  if (overlay_) overlay_->Set(key, (*classify_)(value));
  if (Kept* kept = txn_->KeptForWrite(*name_)) kept->Put(key, value);
  return {};
}

xerrors::Error Bucket::Delete(std::string_view key) const {
  if (!txn_->writable_) return kTxNotWritable;
  if (key.empty() || key.size() > txn_->db_->max_key_) return {};
  MDB_val k = ToVal(key);
  int rc = mdb_del(txn_->txn_, dbi_, &k, nullptr);
  if (rc != 0 && rc != MDB_NOTFOUND) return txn_->Fail("delete", rc);
  ++txn_->writes_;
  if (overlay_) overlay_->Set(key, 0u);
  if (Kept* kept = txn_->KeptForWrite(*name_)) kept->Delete(key);
  return {};
}

xerrors::Error Bucket::ForEach(
    const std::function<xerrors::Error(std::string_view key, std::string_view value)>& fn) const {
  RawCursor c(txn_->txn_, dbi_);
  if (c.rc() != 0) return txn_->Fail("cursor", c.rc());
  MDB_val k, v;
  for (int rc = c.Get(&k, &v, MDB_FIRST);; rc = c.Get(&k, &v, MDB_NEXT)) {
    if (rc == MDB_NOTFOUND) return {};
    if (rc != 0) return txn_->Fail("cursor", rc);
    if (auto err = fn(FromVal(k), FromVal(v)); err) return err;
  }
}

std::vector<std::string> Bucket::KeysWithPrefix(std::string_view prefix) const {
  std::vector<std::string> keys;
  RawCursor c(txn_->txn_, dbi_);
  if (c.rc() != 0) return keys;
  MDB_val k = ToVal(prefix), v;
  int rc = prefix.empty() ? c.Get(&k, &v, MDB_FIRST) : c.Get(&k, &v, MDB_SET_RANGE);
  for (; rc == 0; rc = c.Get(&k, &v, MDB_NEXT)) {
    std::string_view key = FromVal(k);
    if (!key.starts_with(prefix)) break;
    keys.emplace_back(key);
  }
  return keys;
}

xerrors::Error Bucket::ForEachPrefix(
    std::string_view prefix,
    const std::function<xerrors::Error(std::string_view key, std::string_view value)>& fn) const {
  RawCursor c(txn_->txn_, dbi_);
  if (c.rc() != 0) return txn_->Fail("cursor", c.rc());
  MDB_val k = ToVal(prefix), v;
  int rc = prefix.empty() ? c.Get(&k, &v, MDB_FIRST) : c.Get(&k, &v, MDB_SET_RANGE);
  for (;; rc = c.Get(&k, &v, MDB_NEXT)) {
    if (rc == MDB_NOTFOUND) return {};
    if (rc != 0) return txn_->Fail("cursor", rc);
    std::string_view key = FromVal(k);
    if (!key.starts_with(prefix)) return {};
    if (auto err = fn(key, FromVal(v)); err) return err;
  }
}

std::optional<std::pair<std::string_view, std::string_view>> Bucket::Seek(std::string_view key,
                                                                         bool inclusive) const {
  RawCursor c(txn_->txn_, dbi_);
  if (c.rc() != 0) return std::nullopt;
  MDB_val k = ToVal(key), v;
  int rc;
  if (key.empty()) {
    rc = c.Get(&k, &v, MDB_FIRST);
    if (rc == 0 && !inclusive && k.mv_size == 0) rc = c.Get(&k, &v, MDB_NEXT);
  } else if (key.size() > txn_->db_->max_key_) {
    // No stored key is that long; find the first one after it by its prefix.
    std::string_view head = key.substr(0, txn_->db_->max_key_);
    MDB_val hk = ToVal(head);
    rc = c.Get(&hk, &v, MDB_SET_RANGE);
    while (rc == 0 && FromVal(hk) <= key) rc = c.Get(&hk, &v, MDB_NEXT);
    k = hk;
  } else {
    rc = c.Get(&k, &v, MDB_SET_RANGE);
    if (rc == 0 && !inclusive && FromVal(k) == key) rc = c.Get(&k, &v, MDB_NEXT);
  }
  if (rc != 0) return std::nullopt;
  return std::make_pair(FromVal(k), FromVal(v));
}

uint64_t Bucket::Count() const {
  MDB_stat st;
  if (mdb_stat(txn_->txn_, dbi_, &st) != 0) return 0;
  return st.ms_entries;
}

// ---------------------------------------------------------------------------
// Cursor

Cursor::Cursor(const Bucket& b) : max_key_(b.txn_->db_->max_key_) {
  if (mdb_cursor_open(b.txn_->txn_, b.dbi_, &c_) != 0) c_ = nullptr;
}

Cursor::~Cursor() {
  if (c_) mdb_cursor_close(c_);
}

std::optional<std::pair<std::string_view, std::string_view>> Cursor::Seek(std::string_view key) {
  if (!c_) return std::nullopt;
  MDB_val k = ToVal(key.substr(0, max_key_)), v;
  int rc = key.empty() ? mdb_cursor_get(c_, &k, &v, MDB_FIRST) : mdb_cursor_get(c_, &k, &v, MDB_SET_RANGE);
  while (rc == 0 && FromVal(k) < key) rc = mdb_cursor_get(c_, &k, &v, MDB_NEXT);
  if (rc != 0) return std::nullopt;
  return std::make_pair(FromVal(k), FromVal(v));
}

std::optional<std::pair<std::string_view, std::string_view>> Cursor::Next() {
  if (!c_) return std::nullopt;
  MDB_val k, v;
  if (mdb_cursor_get(c_, &k, &v, MDB_NEXT) != 0) return std::nullopt;
  return std::make_pair(FromVal(k), FromVal(v));
}

// ---------------------------------------------------------------------------
// Txn

Txn::Txn(DB* db, MDB_txn* txn, bool writable) : db_(db), txn_(txn), writable_(writable) {}

Txn::~Txn() {
  CloseCursors();
  if (txn_) mdb_txn_abort(txn_);
  if (writable_ && !committed_)
    for (const auto& name : kept_reached_) db_->kept_.erase(name);
}

Kept* Txn::FindKept(std::string_view bucket) {
  if (!writable_) return nullptr;
  auto it = db_->kept_.find(bucket);
  if (it == db_->kept_.end()) return nullptr;
  if (!kept_reached_.contains(bucket)) kept_reached_.emplace(bucket);
  return it->second.get();
}

Kept* Txn::KeptForWrite(std::string_view bucket) {
  if (db_->kept_.empty()) return nullptr;
  return FindKept(bucket);
}

Kept* Txn::Keep(std::string_view bucket, std::unique_ptr<Kept> state) {
  if (!writable_) return nullptr;
  Kept* kept = state.get();
  db_->kept_.insert_or_assign(std::string(bucket), std::move(state));
  kept_reached_.emplace(bucket);
  return kept;
}

MDB_cursor* Txn::CursorFor(unsigned dbi) {
  if (dbi >= cursors_.size()) cursors_.resize(dbi + 1, nullptr);
  MDB_cursor*& c = cursors_[dbi];
  if (!c && mdb_cursor_open(txn_, dbi, &c) != 0) c = nullptr;
  return c;
}

void Txn::CloseCursor(unsigned dbi) {
  if (dbi < cursors_.size() && cursors_[dbi]) {
    mdb_cursor_close(cursors_[dbi]);
    cursors_[dbi] = nullptr;
  }
}

// The engine frees a write transaction's cursors when it ends and leaves a
// read-only one's to the caller: closing them all before the end suits both.
void Txn::CloseCursors() {
  for (unsigned dbi = 0; dbi < cursors_.size(); ++dbi) CloseCursor(dbi);
}

xerrors::Error Txn::Fail(const char* what, int rc) {
  if (rc == MDB_MAP_FULL) map_full_ = true;
  return MdbError(what, rc);
}

Overlay* Txn::OverlayFor(const std::string& bucket) {
  if (!writable_) return nullptr;
  if (!db_->FindIndex(bucket)) return nullptr;
  auto it = overlays_.find(bucket);
  if (it == overlays_.end()) it = overlays_.emplace(bucket, std::make_unique<Overlay>()).first;
  return it->second.get();
}

Bucket Txn::MakeBucket(const std::string* name, unsigned dbi) {
  Bucket b;
  b.txn_ = this;
  b.dbi_ = dbi;
  b.name_ = name;
  b.overlay_ = OverlayFor(*name);
  if (b.overlay_) b.classify_ = &db_->FindIndex(*name)->classify;
  opened_[opened_next_] = b;
  opened_next_ = (opened_next_ + 1) % opened_.size();
  return b;
}

const Bucket* Txn::Opened(std::string_view name) const {
  for (const Bucket& b : opened_)
    if (b.name_ && b.name_->size() == name.size() && *b.name_ == name) return &b;
  return nullptr;
}

xerrors::Result<Bucket> Txn::OpenBucket(std::string_view name) {
  if (const Bucket* b = Opened(name)) return *b;
  if (writable_) {
    if (deleted_.contains(name)) return kBucketNotFound;
    if (auto it = created_.find(name); it != created_.end()) return MakeBucket(&it->first, it->second);
  }
  if (auto it = db_->dbis_.find(name); it != db_->dbis_.end()) return MakeBucket(&it->first, it->second);
  return kBucketNotFound;
}

xerrors::Result<Bucket> Txn::CreateBucketIfNotExists(std::string_view name) {
  if (!writable_) return kTxNotWritable;
  if (const Bucket* b = Opened(name)) return *b;
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return xerrors::Error::Plain("kv: invalid bucket name");
  if (auto d = deleted_.find(name); d != deleted_.end()) {
    deleted_.erase(d);  // emptied already; it exists again from here on
    ++writes_;
  }
  if (auto it = created_.find(name); it != created_.end()) return MakeBucket(&it->first, it->second);
  if (auto it = db_->dbis_.find(name); it != db_->dbis_.end()) return MakeBucket(&it->first, it->second);
  std::string owned(name);
  MDB_dbi dbi;
  if (int rc = mdb_dbi_open(txn_, owned.c_str(), MDB_CREATE, &dbi); rc != 0) return Fail("create bucket", rc);
  auto it = created_.emplace(std::move(owned), dbi).first;
  ++writes_;
  return MakeBucket(&it->first, it->second);
}

xerrors::Error Txn::DeleteBucket(std::string_view name) {
  if (!writable_) return kTxNotWritable;
  auto b = OpenBucket(name);
  if (!b.ok()) return b.error();
  // Empty it now; the bucket itself is removed at commit (see DB::Commit).
  CloseCursor(b->dbi_);
  if (int rc = mdb_drop(txn_, b->dbi_, 0); rc != 0) return Fail("delete bucket", rc);
  opened_.fill(Bucket());
  deleted_.emplace(name);
  ++writes_;
  if (Overlay* o = OverlayFor(std::string(name))) {
    o->cleared = true;
    o->changes.clear();
  }
  if (Kept* kept = KeptForWrite(name)) kept->Clear();
  return {};
}

std::shared_ptr<void>& Txn::Scratch(std::string_view name) {
  auto it = scratch_.find(name);
  if (it == scratch_.end()) it = scratch_.emplace(std::string(name), nullptr).first;
  return it->second;
}

std::vector<std::string> Txn::BucketNames() const {
  std::set<std::string> names;
  for (const auto& [name, dbi] : db_->dbis_) names.insert(name);
  if (writable_) {
    for (const auto& [name, dbi] : created_) names.insert(name);
    for (const auto& name : deleted_) names.erase(name);
  }
  return {names.begin(), names.end()};
}

bool Txn::HasIndex(std::string_view bucket) const { return writable_ && db_->FindIndex(bucket) != nullptr; }

std::optional<std::pair<std::string, uint32_t>> Txn::NextIndexed(std::string_view bucket, std::string_view after,
                                                                 bool inclusive, uint32_t mask) const {
  const DB::Index* index = writable_ ? db_->FindIndex(bucket) : nullptr;
  if (!index) return std::nullopt;
  const Overlay* overlay = nullptr;
  if (auto it = overlays_.find(bucket); it != overlays_.end()) overlay = it->second.get();
  const auto& base = index->flagged;
  const auto oend = overlay ? overlay->changes.end() : base.end();
  IndexedWalk::Iter bi, oi;
  IndexedWalk* w = indexed_walk_.get();
  if (w && !inclusive && w->index == index && w->overlay == overlay && w->writes == writes_ && w->mask == mask &&
      w->key == after) {
    bi = w->bi;
    oi = w->oi;
  } else {
    auto bound = [&](const auto& m) { return inclusive ? m.lower_bound(after) : m.upper_bound(after); };
    bi = (overlay && overlay->cleared) ? base.end() : bound(base);
    oi = overlay ? bound(overlay->changes) : base.end();
  }
  // The two maps merged in key order. Every key of either map before bi or
  // oi was passed, so a committed key the overlay also holds (and decides)
  // is met at the same time as the overlay's.
  while (true) {
    bool have_b = bi != base.end(), have_o = overlay && oi != oend;
    if (!have_b && !have_o) return std::nullopt;
    const int order = !have_b ? -1 : !have_o ? 1 : oi->first.compare(bi->first);
    if (order == 0) {
      ++bi;
      continue;
    }
    const bool take_o = order < 0;
    const auto& entry = take_o ? *oi : *bi;
    if (take_o) {
      ++oi;
    } else {
      ++bi;
    }
    if (entry.second & mask) {
      if (!w) {
        indexed_walk_ = std::make_unique<IndexedWalk>();
        w = indexed_walk_.get();
      }
      w->index = index;
      w->overlay = overlay;
      w->writes = writes_;
      w->mask = mask;
      w->key = entry.first;
      w->bi = bi;
      w->oi = oi;
      return std::make_pair(entry.first, entry.second);
    }
  }
}

// ---------------------------------------------------------------------------
// DB

xerrors::Result<std::shared_ptr<DB>> DB::Open(const std::string& path, Options options) {
  std::shared_ptr<DB> db(new DB());
  db->path_ = path;
  db->options_ = std::move(options);

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, db->options_.file_mode);
  if (fd < 0) return xerrors::Error::FromErrno("kv: open " + path, errno);
  db->lock_fd_ = fd;
  // A file that an older build made readable by others is narrowed: it holds
  // private keys.
  struct stat st;
  if (fstat(fd, &st) == 0 && (st.st_mode & 0777 & ~db->options_.file_mode) != 0)
    (void)fchmod(fd, st.st_mode & 0777 & db->options_.file_mode);
  // One process owns the file; another one waits (or fails) here.
  int op = LOCK_EX | (db->options_.wait_for_lock ? 0 : LOCK_NB);
  int rc;
  while ((rc = flock(fd, op)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return xerrors::Error::FromErrno("kv: lock " + path, errno);

  if (auto err = db->OpenEnv(db->options_.initial_map_size); err) return err;
  std::string lock_path = path + "-lock";
  if (stat(lock_path.c_str(), &st) == 0 && (st.st_mode & 0777 & ~db->options_.file_mode) != 0)
    (void)chmod(lock_path.c_str(), st.st_mode & 0777 & db->options_.file_mode);
  if (auto err = db->LoadBuckets(); err) return err;
  if (auto err = db->BuildIndexes(); err) return err;
  return db;
}

DB::~DB() { Close(); }

void DB::Close() {
  std::unique_lock writer(writer_mu_);
  std::unique_lock ex(env_mu_);
  if (closed_) return;
  closed_ = true;
  if (env_) mdb_env_close(env_);
  env_ = nullptr;
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

xerrors::Error DB::OpenEnv(size_t map_size) {
  if (int rc = mdb_env_create(&env_); rc != 0) {
    env_ = nullptr;
    return MdbError("create env", rc);
  }
  if (int rc = mdb_env_set_maxdbs(env_, options_.max_buckets); rc != 0) return MdbError("set max buckets", rc);
  if (int rc = mdb_env_set_mapsize(env_, map_size); rc != 0) return MdbError("set map size", rc);
  // NOTLS: read transactions are not tied to the thread that began them.
  if (int rc = mdb_env_open(env_, path_.c_str(), MDB_NOSUBDIR | MDB_NOTLS, options_.file_mode); rc != 0)
    return MdbError("open " + path_, rc);
  max_key_ = static_cast<size_t>(mdb_env_get_maxkeysize(env_));
  MDB_envinfo info;
  mdb_env_info(env_, &info);
  map_size_ = info.me_mapsize;
  return {};
}

xerrors::Error DB::LoadBuckets() {
  // Handles of the buckets already in the file, opened once by a committed
  // write transaction so that every later transaction may use them.
  MDB_txn* txn;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return MdbError("begin", rc);
  MDB_dbi main;
  std::vector<std::pair<std::string, MDB_dbi>> found;
  int rc = mdb_dbi_open(txn, nullptr, 0, &main);
  if (rc == 0) {
    RawCursor c(txn, main);
    rc = c.rc();
    MDB_val k, v;
    for (int crc = rc ? rc : c.Get(&k, &v, MDB_FIRST); crc == 0; crc = c.Get(&k, &v, MDB_NEXT))
      found.emplace_back(std::string(FromVal(k)), 0);
  }
  for (auto& [name, dbi] : found) {
    if (rc != 0) break;
    int orc = mdb_dbi_open(txn, name.c_str(), 0, &dbi);
    if (orc == MDB_INCOMPATIBLE) {
      dbi = 0;  // a plain key of the main database, not a bucket
      continue;
    }
    rc = orc;
  }
  if (rc != 0) {
    mdb_txn_abort(txn);
    return MdbError("open buckets", rc);
  }
  if (rc = mdb_txn_commit(txn); rc != 0) return MdbError("open buckets", rc);
  for (auto& [name, dbi] : found)
    if (dbi != 0) dbis_.emplace(name, dbi);
  return {};
}

xerrors::Error DB::BuildIndexes() {
  for (const auto& spec : options_.indexes) {
    auto index = std::make_unique<Index>();
    index->classify = spec.classify;
    indexes_.emplace(spec.bucket, std::move(index));
  }
  return View([&](Txn& txn) -> xerrors::Error {
    for (auto& [name, index] : indexes_) {
      auto b = txn.OpenBucket(name);
      if (!b.ok()) continue;
      auto* idx = index.get();
      if (auto err = b->ForEach([&](std::string_view k, std::string_view v) -> xerrors::Error {
            if (uint32_t flags = idx->classify(v)) idx->flagged.emplace(std::string(k), flags);
            return {};
          });
          err)
        return err;
    }
    return {};
  });
}

const DB::Index* DB::FindIndex(std::string_view bucket) const {
  auto it = indexes_.find(bucket);
  return it == indexes_.end() ? nullptr : it->second.get();
}

size_t DB::map_size() const {
  // Kept equal to the engine's map size at every open and growth.
  std::shared_lock shared(env_mu_);
  return map_size_;
}

xerrors::Error DB::GrowLocked(std::unique_lock<WriterFirstLock>& exclusive, size_t at_least) {
  (void)exclusive;  // proves that no transaction runs
  size_t want = std::max(map_size_ * 2, at_least);
  if (int rc = mdb_env_set_mapsize(env_, want); rc != 0) return MdbError("grow map", rc);
  MDB_envinfo info;
  mdb_env_info(env_, &info);
  map_size_ = info.me_mapsize;
  return {};
}

void DB::MaybeGrow() {
  MDB_envinfo info;
  MDB_stat st;
  if (mdb_env_info(env_, &info) != 0 || mdb_env_stat(env_, &st) != 0) return;
  size_t used = (info.me_last_pgno + 1) * static_cast<size_t>(st.ms_psize);
  if (used * 4 < map_size_ * 3) return;
  std::unique_lock ex(env_mu_);
  (void)GrowLocked(ex, 0);
}

xerrors::Error DB::Update(const std::function<xerrors::Error(Txn&)>& fn) {
  std::unique_lock writer(writer_mu_);
  if (closed_) return ClosedError(path_);
  if (broken_) return xerrors::Error::Plain("kv: store unusable after a failed recovery, reopen it: " + path_);
  for (int attempt = 0;; ++attempt) {
    MaybeGrow();
    std::shared_lock shared(env_mu_);
    MDB_txn* raw;
    if (int rc = mdb_txn_begin(env_, nullptr, 0, &raw); rc != 0) return MdbError("begin", rc);
    xerrors::Error err;
    {
      Txn txn(this, raw, true);
      err = fn(txn);  // an exception aborts the txn on the way out
      if (!txn.map_full_) {
        if (err) return err;
        err = Commit(txn, shared);
        if (!err || !txn.map_full_) return err;
      }
    }
    // Out of map room: the transaction is gone; grow the map and run again.
    if (shared.owns_lock()) shared.unlock();
    if (attempt >= kMaxGrowRetries) return err ? err : MdbError("put", MDB_MAP_FULL);
    std::unique_lock ex(env_mu_);
    if (auto gerr = GrowLocked(ex, 0); gerr) return gerr;
  }
}

xerrors::Error DB::Commit(Txn& txn, std::shared_lock<WriterFirstLock>& shared) {
  auto apply_indexes = [&] {
    txn.indexed_walk_.reset();  // its places are in the maps changed here
    for (auto& [bucket, overlay] : txn.overlays_) {
      auto it = indexes_.find(bucket);
      if (it == indexes_.end()) continue;
      overlay->ApplyTo(it->second->flagged);
    }
  };

  txn.CloseCursors();
  if (txn.created_.empty() && txn.deleted_.empty()) {
    int rc = mdb_txn_commit(txn.txn_);
    txn.txn_ = nullptr;
    if (rc != 0) return txn.Fail("commit", rc);
    txn.committed_ = true;
    apply_indexes();
    return {};
  }

  // LMDB publishes new handles and closes removed ones for the whole process:
  // no other transaction may run meanwhile.
  shared.unlock();
  std::unique_lock ex(env_mu_);
  std::vector<std::string> dropped;  // names whose handle LMDB closed
  int rc = 0;
  for (const auto& name : txn.deleted_) {
    MDB_dbi dbi;
    if (auto it = txn.created_.find(name); it != txn.created_.end()) {
      dbi = it->second;
    } else if (auto jt = dbis_.find(name); jt != dbis_.end()) {
      dbi = jt->second;
    } else {
      continue;
    }
    rc = mdb_drop(txn.txn_, dbi, 1);
    if (rc != 0) break;
    dropped.push_back(name);
  }
  if (rc == 0) rc = mdb_txn_commit(txn.txn_);
  else mdb_txn_abort(txn.txn_);
  txn.txn_ = nullptr;
  if (rc == 0) {
    for (const auto& [name, dbi] : txn.created_)
      if (!txn.deleted_.contains(name)) dbis_.insert_or_assign(name, dbi);
    for (const auto& name : txn.deleted_) dbis_.erase(name);
    txn.committed_ = true;
    apply_indexes();
    return {};
  }
  // The buckets are still in the file but their handles were closed: open
  // them again so that later transactions find them.
  xerrors::Error err = txn.Fail("commit", rc);
  std::vector<std::string> reopen;
  for (const auto& name : dropped) {
    if (dbis_.erase(name)) reopen.push_back(name);
  }
  if (!reopen.empty()) {
    if (auto rerr = ReopenBuckets(reopen); rerr) {
      broken_ = true;
      return rerr;
    }
  }
  return err;
}

xerrors::Error DB::ReopenBuckets(const std::vector<std::string>& names) {
  MDB_txn* txn;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return MdbError("begin", rc);
  std::vector<std::pair<std::string, MDB_dbi>> opened;
  for (const auto& name : names) {
    MDB_dbi dbi;
    int rc = mdb_dbi_open(txn, name.c_str(), 0, &dbi);
    if (rc == MDB_NOTFOUND) continue;
    if (rc != 0) {
      mdb_txn_abort(txn);
      return MdbError("reopen buckets", rc);
    }
    opened.emplace_back(name, dbi);
  }
  if (int rc = mdb_txn_commit(txn); rc != 0) return MdbError("reopen buckets", rc);
  for (auto& [name, dbi] : opened) dbis_.insert_or_assign(name, dbi);
  return {};
}

xerrors::Error DB::View(const std::function<xerrors::Error(Txn&)>& fn) {
  std::shared_lock shared(env_mu_);
  if (closed_) return ClosedError(path_);
  MDB_txn* raw;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &raw); rc != 0) return MdbError("begin", rc);
  Txn txn(this, raw, false);
  return fn(txn);
}

xerrors::Error DB::Check() {
  std::unique_lock writer(writer_mu_);  // keeps the committed indexes still
  return View([&](Txn& txn) -> xerrors::Error {
    for (const auto& name : txn.BucketNames()) {
      auto b = txn.OpenBucket(name);
      if (!b.ok()) return b.error();
      uint64_t n = 0;
      std::map<std::string, uint32_t, std::less<>> flagged;
      const Index* index = FindIndex(name);
      std::string last;
      bool first = true;
      if (auto err = b->ForEach([&](std::string_view k, std::string_view v) -> xerrors::Error {
            if (!first && k <= last)
              return xerrors::Error::Plain(fmt::format("kv: bucket {}: keys out of order", name));
            first = false;
            last.assign(k);
            ++n;
            if (index) {
              if (uint32_t f = index->classify(v)) flagged.emplace(std::string(k), f);
            }
            return {};
          });
          err)
        return err;
      if (n != b->Count())
        return xerrors::Error::Plain(
            fmt::format("kv: bucket {}: {} entries walked, {} counted", name, n, b->Count()));
      if (index && flagged != index->flagged)
        return xerrors::Error::Plain(fmt::format("kv: bucket {}: index differs from the file", name));
    }
    for (const auto& [name, index] : indexes_) {
      if (!txn.OpenBucket(name).ok() && !index->flagged.empty())
        return xerrors::Error::Plain(fmt::format("kv: bucket {}: index of a missing bucket", name));
    }
    return {};
  });
}

}  // namespace kv
