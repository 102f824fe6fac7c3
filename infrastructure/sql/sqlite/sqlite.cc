/*
 * Runs SQL on one SQLite connection and copies the results into owned values. Exec and Query take
 * mu_, then Prepare finds or compiles the statement, Bind checks and fills its placeholders, and a
 * step loop runs it; a StmtGuard resets it on the way out. QueryRow is built on Query, and
 * Transaction wraps the caller's function in statements run through ExecLocked. Prepare, Bind,
 * Fail and ExecLocked take no lock themselves and rely on the caller holding mu_.
 */
#include "infrastructure/sql/sqlite/sqlite.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

namespace sqlite {

namespace {

const xerrors::Error kRecordNotFound = xerrors::Error::Plain("record not found");

std::mutex g_mu;
std::shared_ptr<Database> g_db;

// Resets a statement for its next use when the call is done with it.
class StmtGuard {
 public:
  explicit StmtGuard(sqlite3_stmt* s) : s_(s) {}
  ~StmtGuard() {
    // The reset ends the run, also after an early stop, so the statement no longer holds a read
    // lock; clearing the bindings then keeps old values out of the next run.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  StmtGuard(const StmtGuard&) = delete;
  StmtGuard& operator=(const StmtGuard&) = delete;

 private:
  sqlite3_stmt* s_;
};

Value ColumnValue(sqlite3_stmt* s, int col) {
  switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(s, col));
    case SQLITE_FLOAT:
      return sqlite3_column_double(s, col);
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
      // The length comes from SQLite and not from a terminator, so text with embedded zero bytes
      // is kept whole. The pointer is fetched first because that call may convert the value and
      // change its byte count.
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(s, col));
      return Blob{std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)))};
    }
    default:
      return Null{};
  }
}

Row ReadRow(sqlite3_stmt* s) {
  int n = sqlite3_column_count(s);
  std::vector<Value> values;
  values.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) values.push_back(ColumnValue(s, i));
  return Row(std::move(values));
}

}  // namespace

bool Row::IsNull(size_t col) const { return std::holds_alternative<Null>(values_.at(col)); }

// Truncates a real towards zero (2.9 gives 2) and reads the leading digits of a text ("12ab" gives
// 12). A blob gives 0 like NULL, and a column out of range throws.
int64_t Row::Int(size_t col) const {
  const Value& v = values_.at(col);
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int64_t>(*d);
  if (auto* s = std::get_if<std::string>(&v)) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

double Row::Real(size_t col) const {
  const Value& v = values_.at(col);
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v)) return std::strtod(s->c_str(), nullptr);
  return 0;
}

std::string Row::Text(size_t col) const {
  const Value& v = values_.at(col);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<Blob>(&v)) return b->bytes;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return {};
}

xerrors::Error RecordNotFound() { return kRecordNotFound; }
bool IsRecordNotFound(const xerrors::Error& err) {
  return err && !err.structured() && err.message() == kRecordNotFound.message();
}

xerrors::Result<std::shared_ptr<Database>> Database::Open(const std::string& dsn) {
  // The object owns the handle from the start, so the error returns below close it through the
  // destructor; sqlite3_open_v2 can leave a handle to close even when it fails.
  std::shared_ptr<Database> db(new Database());
  db->dsn_ = dsn;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
  int rc = sqlite3_open_v2(dsn.c_str(), &db->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db->db_ ? sqlite3_errmsg(db->db_) : sqlite3_errstr(rc);
    return xerrors::Error::Plain(fmt::format("sqlite: open {}: {}", dsn, msg));
  }
  // Extended codes make the number in Fail's text more exact: a broken UNIQUE constraint reports
  // 2067 instead of 19.
  sqlite3_extended_result_codes(db->db_, 1);
  sqlite3_busy_timeout(db->db_, 5000);
  // Opening is lazy: touch the file now so that a bad path fails here.
  auto probe = db->QueryRow("PRAGMA user_version");
  if (!probe.ok()) return xerrors::Error::Plain(fmt::format("sqlite: open {}: {}", dsn, probe.error().message()));
  return db;
}

Database::~Database() {
  for (auto& [text, stmt] : stmts_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close_v2(db_);
}

// sqlite3_errmsg describes the latest call on the connection, so this must run before another one
// is made. In the callers the message is built before StmtGuard's reset runs.
xerrors::Error Database::Fail(std::string_view what, int rc) {
  return xerrors::Error::Plain(fmt::format("sqlite: {}: {} ({})", what, sqlite3_errmsg(db_), rc));
}

xerrors::Result<sqlite3_stmt*> Database::Prepare(Sql sql) {
  // The map keys are views; they stay valid because a Sql is built from a literal at compile time.
  // Equal texts share one statement object, so running a text again inside its own row callback
  // would disturb the outer run.
  if (auto it = stmts_.find(sql.text()); it != stmts_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.text().data(), static_cast<int>(sql.text().size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, &tail);
  if (rc != SQLITE_OK) return Fail(fmt::format("prepare \"{}\"", sql.text()), rc);
  if (!stmt) return xerrors::Error::Plain(fmt::format("sqlite: empty statement \"{}\"", sql.text()));
  // One statement per text: a second one would silently not run.
  for (const char* p = tail; p && p < sql.text().data() + sql.text().size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      sqlite3_finalize(stmt);
      return xerrors::Error::Plain(fmt::format("sqlite: more than one statement in \"{}\"", sql.text()));
    }
  }
  stmts_.emplace(sql.text(), stmt);
  return stmt;
}

xerrors::Error Database::Bind(sqlite3_stmt* stmt, const Value* args, size_t n) {
  // SQLite reads an unbound placeholder as NULL, so a missing value would otherwise pass
  // unnoticed.
  if (static_cast<int>(n) != sqlite3_bind_parameter_count(stmt))
    return xerrors::Error::Plain(fmt::format("sqlite: {} values for {} placeholders", n,
                                             sqlite3_bind_parameter_count(stmt)));
  for (size_t i = 0; i < n; ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) {
            return sqlite3_bind_null(stmt, idx);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(stmt, idx, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the arguments need not outlive
            // this call.
            return sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          } else {
            return sqlite3_bind_blob64(stmt, idx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
          }
        },
        args[i]);
    if (rc != SQLITE_OK) return Fail("bind", rc);
  }
  return {};
}

xerrors::Result<int64_t> Database::ExecLocked(Sql sql, const Value* args, size_t n) {
  auto stmt = Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  StmtGuard guard(*stmt);
  if (auto err = Bind(*stmt, args, n); err) return err;
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(fmt::format("exec \"{}\"", sql.text()), rc);
  // The count belongs to the latest INSERT, UPDATE or DELETE on the connection, so it has meaning
  // only after one of these.
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

xerrors::Result<int64_t> Database::Exec(Sql sql, std::initializer_list<Value> args) {
  std::lock_guard l(mu_);
  return ExecLocked(sql, args.begin(), args.size());
}

xerrors::Result<int64_t> Database::Exec(Sql sql, const std::vector<Value>& args) {
  std::lock_guard l(mu_);
  return ExecLocked(sql, args.data(), args.size());
}

xerrors::Error Database::Query(Sql sql, const std::vector<Value>& args,
                               const std::function<xerrors::Error(const Row&)>& each) {
  std::lock_guard l(mu_);
  auto stmt = Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  StmtGuard guard(*stmt);
  if (auto err = Bind(*stmt, args.data(), args.size()); err) return err;
  int rc;
  while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    if (auto err = each(ReadRow(*stmt)); err) return err;
  }
  if (rc != SQLITE_DONE) return Fail(fmt::format("query \"{}\"", sql.text()), rc);
  return {};
}

xerrors::Result<Row> Database::QueryRow(Sql sql, std::initializer_list<Value> args) {
  std::optional<Row> row;
  static const xerrors::Error kDone = xerrors::Error::Plain("done");
  auto err = Query(sql, std::vector<Value>(args), [&](const Row& r) -> xerrors::Error {
    row = r;
    return kDone;
  });
  // The row is tested before the error, because kDone, which merely stops Query after one row,
  // comes back as an error too.
  if (row) return *row;
  if (err) return err;
  return kRecordNotFound;
}

xerrors::Error Database::Transaction(const std::function<xerrors::Error(Database&)>& fn) {
  std::lock_guard l(mu_);
  // IMMEDIATE takes the write lock now, so waiting for another writer happens before fn runs. A
  // Transaction started inside fn fails here, as SQLite does not nest BEGIN.
  if (auto r = ExecLocked("BEGIN IMMEDIATE", nullptr, 0); !r.ok()) return r.error();
  xerrors::Error err;
  try {
    err = fn(*this);
  } catch (...) {
    (void)ExecLocked("ROLLBACK", nullptr, 0);
    throw;
  }
  if (err) {
    (void)ExecLocked("ROLLBACK", nullptr, 0);
    return err;
  }
  // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail; hence
  // the rollback.
  if (auto r = ExecLocked("COMMIT", nullptr, 0); !r.ok()) {
    (void)ExecLocked("ROLLBACK", nullptr, 0);
    return r.error();
  }
  return {};
}

// The id belongs to the connection, so another thread's insert can replace it. Calling this inside
// Transaction, which holds mu_ throughout, ties it to the caller's own insert.
int64_t Database::LastInsertRowId() {
  std::lock_guard l(mu_);
  return sqlite3_last_insert_rowid(db_);
}

xerrors::Error Connect(const std::string& dsn) {
  auto db = Database::Open(dsn);
  if (!db.ok()) return db.error();
  // The open is done before this lock is taken, so a slow one does not hold up DB(). A replaced
  // database closes when its last holder lets go of it.
  std::lock_guard l(g_mu);
  g_db = *db;
  return {};
}

std::shared_ptr<Database> DB() {
  std::lock_guard l(g_mu);
  return g_db;
}

}  // namespace sqlite
