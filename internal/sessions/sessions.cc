/*
 * Binds store transactions to contexts: Update and View fetch the database from the context, open
 * a transaction on it and run the function with a child context that carries the transaction.
 * Values are looked up by type, so the two marker structs serve as both key and content.
 */
#include "internal/sessions/sessions.h"

#include "common/logkit/logkit.h"

namespace sessions {

namespace {

template <typename T>
std::pair<std::shared_ptr<T>, bool> get(const xsync::Context& ctx) {
  auto v = ctx.Value<T>();
  return {v, v != nullptr};
}

template <typename T>
std::shared_ptr<T> mustGet(const xsync::Context& ctx) {
  auto v = ctx.Value<T>();
  // Turns a missing value into a fatal stop, so callers may use the result without a null check.
  if (!v) throw logkit::PanicError("key isn't present");
  return v;
}

xsync::Context setBblotTx(const xsync::Context& ctx, kv::Txn* tx) {
  // Holds a plain pointer that does not own the transaction, so it is valid only while the
  // database's callback runs.
  return xsync::WithValue(ctx, std::make_shared<bblotTxKey>(bblotTxKey{tx}));
}

}  // namespace

xerrors::Error Update(const xsync::Context& ctx, const SessionFunc& fn) {
  auto db = mustGet<bblotKey>(ctx)->db;
  if (!db) throw logkit::PanicError("key isn't present");
  return db->Update([&](kv::Txn& tx) { return fn(setBblotTx(ctx, &tx)); });
}

xerrors::Error View(const xsync::Context& ctx, const SessionFunc& fn) {
  auto db = mustGet<bblotKey>(ctx)->db;
  if (!db) throw logkit::PanicError("key isn't present");
  return db->View([&](kv::Txn& tx) { return fn(setBblotTx(ctx, &tx)); });
}

xsync::Context SetBblot(const xsync::Context& ctx, std::shared_ptr<kv::DB> db) {
  return xsync::WithValue(ctx, std::make_shared<bblotKey>(bblotKey{std::move(db)}));
}

std::pair<std::shared_ptr<kv::DB>, bool> GetBblot(const xsync::Context& ctx) {
  auto [v, ok] = get<bblotKey>(ctx);
  // A marker holding a null database counts as no database.
  if (!ok || !v->db) return {nullptr, false};
  return {v->db, true};
}

kv::Txn& GetBblotTx(const xsync::Context& ctx) {
  auto v = mustGet<bblotTxKey>(ctx);
  if (!v->tx) throw logkit::PanicError("key isn't present");
  return *v->tx;
}

}  // namespace sessions
