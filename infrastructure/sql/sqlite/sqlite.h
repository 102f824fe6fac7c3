#pragma once
// sqlite: the agent's relational database at `dbPath` (the proxy operator's
// state row lives there).
//
// A small typed layer over libsqlite3. Every statement is a compile-time
// constant text (`Sql` accepts string literals only) with "?" placeholders;
// values are bound, never spliced into the text, so no input can change what
// a statement does. Statements are prepared once and kept.
//
// `Connect` opens the database named by a data-source name (a file path, or
// a "file:" URI) and keeps it as the process-wide handle that `DB()` returns.
//
// Thread safety: a Database may be used from any thread; calls are
// serialised. Callbacks of Query run with the database locked and must not
// call back into it.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pkg/xerrors/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

// A statement text known at compile time.
class Sql {
 public:
  template <size_t N>
  consteval Sql(const char (&text)[N]) : text_(text, N - 1) {}  // NOLINT(google-explicit-constructor)
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

struct Null {};
struct Blob {
  std::string bytes;
};
// A value bound to a placeholder or read from a column.
using Value = std::variant<Null, int64_t, double, std::string, Blob>;

// One row, its values copied out of the statement.
class Row {
 public:
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}
  size_t size() const { return values_.size(); }
  bool IsNull(size_t col) const;
  // Conversions as SQLite makes them: a text column read as an integer is
  // parsed, NULL is 0 / 0.0 / empty.
  int64_t Int(size_t col) const;
  double Real(size_t col) const;
  std::string Text(size_t col) const;
  const Value& at(size_t col) const { return values_.at(col); }

 private:
  std::vector<Value> values_;
};

// The error of a single-row query that found no row.
xerrors::Error RecordNotFound();
bool IsRecordNotFound(const xerrors::Error& err);

class Database {
 public:
  static xerrors::Result<std::shared_ptr<Database>> Open(const std::string& dsn);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs a statement that returns no rows; the number of rows it changed.
  xerrors::Result<int64_t> Exec(Sql sql, std::initializer_list<Value> args = {});
  xerrors::Result<int64_t> Exec(Sql sql, const std::vector<Value>& args);
  // Runs a query and calls `each` for every row; its first error ends the
  // query and is returned.
  xerrors::Error Query(Sql sql, const std::vector<Value>& args, const std::function<xerrors::Error(const Row&)>& each);
  // The first row of a query, or RecordNotFound.
  xerrors::Result<Row> QueryRow(Sql sql, std::initializer_list<Value> args = {});
  // Runs `fn` inside BEGIN / COMMIT; an error (or exception) rolls back.
  xerrors::Error Transaction(const std::function<xerrors::Error(Database&)>& fn);
  int64_t LastInsertRowId();

  const std::string& dsn() const { return dsn_; }

 private:
  Database() = default;
  xerrors::Result<sqlite3_stmt*> Prepare(Sql sql);
  xerrors::Error Bind(sqlite3_stmt* stmt, const Value* args, size_t n);
  xerrors::Error Fail(std::string_view what, int rc);
  xerrors::Result<int64_t> ExecLocked(Sql sql, const Value* args, size_t n);

  std::string dsn_;
  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;  // a Transaction's function calls back in
  std::map<std::string_view, sqlite3_stmt*> stmts_;
};

// Opens the database `dsn` names (creating a missing file) and keeps it as
// the process-wide handle. On failure the handle stays as it was.
xerrors::Error Connect(const std::string& dsn);
// The process-wide handle; null before a successful Connect.
std::shared_ptr<Database> DB();

}  // namespace sqlite
