#pragma once
// backend: the agent's persistent LevelDB store in reportOption.levelDBPath
// (the uploader's resend queue and pack counter live there). Start-up opens
// it, the cron hub compacts it every day at 04:30:00 and the shutdown hook
// closes it.
//
// Keys and values are byte strings; iteration runs in ascending byte order.
// Get, Put and Delete work on the live database at once. A ReadTransaction
// reads a snapshot taken when it began. A WriteTransaction reads its own
// snapshot (its pending writes are not seen) and gathers writes in a batch
// that is written atomically when it reaches 1 MiB, at a Checkpoint once it
// holds 64 KiB, and at Commit; before each write its commit hooks run, and a
// hook's error keeps the batch unwritten.
//
// Opening: the tuning (0 automatic: large when the folder holds more than
// 200 MiB besides "LOG"; 2 large; other small) picks cache, block, table and
// write-buffer sizes. A corrupted database is repaired; when the repair fails
// too, LevelDB's own files in the folder are removed (nothing else there) and
// an empty database is made. The environment variable
// "STDEBUG_CompactEverything" (a non-zero integer) compacts everything after
// the open.
//
// Close first refuses new snapshots, transactions, iterators and compactions
// ("database is closed"), waits until those in use are released, then closes
// the database; later Get, Put and Delete fail with "leveldb: closed".
//
// Thread safety: the Backend may be used from any thread. One transaction or
// iterator belongs to one task at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/xerrors/error.h"

namespace backend {

// "database is closed": refused because Close has begun.
const xerrors::Error& ErrClosed();
// The store's answer for a missing key.
bool IsNotFound(const xerrors::Error& err);
// A damaged database (the store's corruption errors, or a text that says so).
bool IsCorruption(const xerrors::Error& err);

struct Core;

// A cursor over a key range. Next() from a fresh iterator moves to the first
// key. Released on destruction.
class Iterator {
 public:
  ~Iterator();
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;

  bool Next();
  bool Prev();
  bool First();
  bool Last();
  // Moves to the first key at or after `key` within the range.
  bool Seek(std::string_view key);
  bool Valid() const;
  // Valid only while the iterator is on a key.
  std::string_view Key() const;
  std::string_view Value() const;
  // A failure met while iterating (none when the range simply ended).
  xerrors::Error Error() const;
  void Release();

  struct State;

 private:
  friend struct Core;
  explicit Iterator(std::unique_ptr<State> s);
  bool Settle();
  bool Step(bool forward);
  std::unique_ptr<State> s_;
};

// Reads of one snapshot.
class ReadTransaction {
 public:
  virtual ~ReadTransaction() = default;
  virtual xerrors::Result<std::string> Get(std::string_view key) = 0;
  virtual xerrors::Result<std::unique_ptr<Iterator>> NewPrefixIterator(std::string_view prefix) = 0;
  // Keys from `start` (included) to `limit` (excluded); an absent side is open.
  virtual xerrors::Result<std::unique_ptr<Iterator>> NewRangeIterator(std::optional<std::string_view> start,
                                                                      std::optional<std::string_view> limit) = 0;
  // Frees the snapshot; later calls are no-ops.
  virtual void Release() = 0;
};

class WriteTransaction : public ReadTransaction {
 public:
  virtual xerrors::Error Put(std::string_view key, std::string_view value) = 0;
  virtual xerrors::Error Delete(std::string_view key) = 0;
  // Writes the batch when it holds at least 64 KiB.
  virtual xerrors::Error Checkpoint() = 0;
  // Writes what is pending, then releases the transaction.
  virtual xerrors::Error Commit() = 0;
};

using CommitHook = std::function<xerrors::Error(WriteTransaction&)>;

class Backend {
 public:
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  xerrors::Error Close();
  // Compacts the whole key range.
  xerrors::Error Compact();
  // A missing key is no error.
  xerrors::Error Delete(std::string_view key);
  xerrors::Result<std::string> Get(std::string_view key);
  const std::string& Location() const { return path_; }
  xerrors::Result<std::unique_ptr<Iterator>> NewPrefixIterator(std::string_view prefix);
  xerrors::Result<std::unique_ptr<Iterator>> NewRangeIterator(std::optional<std::string_view> start,
                                                              std::optional<std::string_view> limit);
  xerrors::Result<std::unique_ptr<ReadTransaction>> NewReadTransaction();
  xerrors::Result<std::unique_ptr<WriteTransaction>> NewWriteTransaction(std::vector<CommitHook> hooks = {});
  xerrors::Error Put(std::string_view key, std::string_view value);

 private:
  friend struct Opener;
  Backend(std::string path, std::shared_ptr<Core> core) : path_(std::move(path)), core_(std::move(core)) {}

  const std::string path_;
  std::shared_ptr<Core> core_;
};

// How a damaged database is mended: by default LevelDB's repair of the
// folder; tests put a repair that fails in its place.
using RepairFn = std::function<xerrors::Error(const std::string& path)>;

// Opens (creating when missing) the database in the folder `path`. `tuning`:
// 0 automatic, 2 large, other small.
xerrors::Result<std::shared_ptr<Backend>> OpenLevelDB(const std::string& path, int tuning,
                                                      const RepairFn& repair = nullptr);

// The limit of a prefix scan: the prefix cut after its last byte that is not
// 0xff, that byte plus one; none for an empty prefix or one of 0xff only.
std::optional<std::string> PrefixLimit(std::string_view prefix);

}  // namespace backend
