#pragma once
// data: the store's data context and the opening of config.db.
//
// Start-up opens config.db once (`OpenConfigDB`) and builds exactly one
// `Data` around it, which it hands to the generator as a sessions::DataCtx.
// `Data` does not own the database's lifetime beyond its shared handle and
// never closes it.
//
// Thread safety: Ctx and From may be called from any task.

#include <memory>
#include <string>

#include "internal/data/kv/kv.h"
#include "internal/sessions/sessions.h"
#include "pkg/xerrors/error.h"

namespace data {

class Data : public sessions::DataCtx {
 public:
  static std::shared_ptr<Data> New(std::shared_ptr<kv::DB> kvDb);

  // A new background context (never cancelled) that carries the database.
  xsync::Context Ctx() override;
  // ctx itself when it already carries a database (any database), else a
  // child of ctx that carries this one.
  xsync::Context From(const xsync::Context& ctx) override;

 private:
  explicit Data(std::shared_ptr<kv::DB> kvDb) : kvDb_(std::move(kvDb)) {}
  std::shared_ptr<kv::DB> kvDb_;
};

// The file name of the store under confOption.savePath.
inline constexpr const char* kConfigDBName = "config.db";

// Creates `savePath` with its parents (mode 0755) and opens `config.db` in it
// with the record store's metadata index. The file is created with mode 0600
// (it holds TLS private keys); opening waits while another process holds it.
xerrors::Result<std::shared_ptr<kv::DB>> OpenConfigDB(const std::string& savePath, kv::Options options = {});

}  // namespace data
