#include "pkg/xdb/xleveldb/backend/backend.h"

#include <leveldb/db.h>

#include <mutex>

namespace backend {

Backend::~Backend() { Close(); }

xerrors::Error Backend::Compact() {
  std::shared_lock l(mu_);
  if (!db_) return xerrors::Error::Plain("leveldb: closed");
  db_->CompactRange(nullptr, nullptr);
  return {};
}

xerrors::Error Backend::Close() {
  std::unique_lock l(mu_);
  if (!db_) return xerrors::Error::Plain("leveldb: closed");
  delete db_;
  db_ = nullptr;
  return {};
}

xerrors::Result<std::shared_ptr<Backend>> OpenLevelDB(const std::string& path, int /*tuning*/) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status s = leveldb::DB::Open(options, path, &db);
  if (!s.ok()) return xerrors::Error::Plain("leveldb: open " + path + ": " + s.ToString());
  return std::shared_ptr<Backend>(new Backend(path, db));
}

}  // namespace backend
