#pragma once
// sessions: store sessions carried through a call chain in a context.
//
// A session is one transaction of config.db, read-write (`Update`) or
// read-only (`View`). The opened database travels in the context under the
// marker `bblotKey` (`SetBblot`), the transaction of the running session under
// `bblotTxKey`. Every store operation takes only a context and finds its
// transaction there (`GetBblotTx`); nothing in the store opens a transaction
// by itself.
//
// Sessions do not nest on one task: a function given to Update or View must
// not open another session. The context handed to the function must not be
// kept after the function returns.
//
// A context without a database (Update, View) or without a transaction
// (GetBblotTx) is a programming error: a fatal stop (logkit::PanicError,
// "key isn't present"), which unwinds the task and, inside a session, rolls
// the transaction back first.
//
// Thread safety: every function may be called from any task.

#include <functional>
#include <memory>
#include <utility>

#include "internal/data/kv/kv.h"
#include "pkg/xerrors/error.h"
#include "pkg/xsync/context.h"

namespace sessions {

// Context values: the opened database, and the running transaction.
struct bblotKey {
  std::shared_ptr<kv::DB> db;
};
struct bblotTxKey {
  kv::Txn* tx = nullptr;
};

using SessionFunc = std::function<xerrors::Error(const xsync::Context&)>;

// Runs `fn` in one read-write transaction of the context's database: waits
// while another one is open, rolls back and returns fn's error unchanged when
// it fails (or throws), otherwise commits and returns the commit's error.
xerrors::Error Update(const xsync::Context& ctx, const SessionFunc& fn);
// The same with a read-only transaction; fn's error is returned unchanged.
xerrors::Error View(const xsync::Context& ctx, const SessionFunc& fn);

// A child of ctx that carries `db`.
xsync::Context SetBblot(const xsync::Context& ctx, std::shared_ptr<kv::DB> db);
// The database that ctx carries, and whether there is one.
std::pair<std::shared_ptr<kv::DB>, bool> GetBblot(const xsync::Context& ctx);
// The transaction of the current session; a fatal stop outside a session.
kv::Txn& GetBblotTx(const xsync::Context& ctx);

// Hands out contexts that carry the store's database (implemented by
// data::Data). Ctx: a fresh background context; From: ctx itself when it
// already carries a database, else a child that carries this one.
class DataCtx {
 public:
  virtual ~DataCtx() = default;
  virtual xsync::Context Ctx() = 0;
  virtual xsync::Context From(const xsync::Context& ctx) = 0;
};

}  // namespace sessions
