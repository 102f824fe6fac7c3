#pragma once
// backend: the agent's persistent LevelDB store in reportOption.levelDBPath
// (the uploader's resend queue and pack counter live there). Start-up opens
// it, the cron hub compacts it every day at 04:30:00 and the shutdown hook
// closes it.
//
// NOT BUILT YET: the record operations (Get, Put, Delete, iterators, read and
// write transactions) and the tuning profiles; OpenLevelDB opens the database
// with LevelDB's own settings whatever profile it is given. Open, Compact and
// Close are real.
//
// Thread safety: every member may be called from any thread; Close waits for
// a compaction in progress.

#include <memory>
#include <shared_mutex>
#include <string>

#include "pkg/xerrors/error.h"

namespace leveldb {
class DB;
}  // namespace leveldb

namespace backend {

class Backend {
 public:
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Compacts the whole key range.
  xerrors::Error Compact();
  // Closes the database; later calls fail with "leveldb: closed".
  xerrors::Error Close();
  const std::string& Location() const { return path_; }

 private:
  friend xerrors::Result<std::shared_ptr<Backend>> OpenLevelDB(const std::string& path, int tuning);
  Backend(std::string path, leveldb::DB* db) : path_(std::move(path)), db_(db) {}

  const std::string path_;
  std::shared_mutex mu_;  // shared by operations, exclusive by Close
  leveldb::DB* db_;
};

// Opens (creating when missing) the database in the folder `path`. `tuning`:
// 0 automatic, 2 large, other small.
xerrors::Result<std::shared_ptr<Backend>> OpenLevelDB(const std::string& path, int tuning);

}  // namespace backend
