// The SQLite layer over the bundled SQLCipher build: connections, prepared statements, dynamic
// parameter lists, strict typed column reads and transactions. Every database of the program goes
// through this one SQLite; errors are the database's own texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kes::db {

// StoreOwned: read-write, created when missing, URI names accepted and SQLite's connection mutex
// off, for stores whose own lock serialises every use of the connection.
// Untrusted: a file the user opened to look at (the database viewer): read-only with extended
// result codes and no threading-mode flag, defensive on and the schema not trusted, so that the
// file's own views and triggers cannot call functions with side effects or corrupt it.
enum class OpenMode { ReadWriteCreate, ReadWrite, ReadOnly, StoreOwned, Untrusted };

// How long a file connection waits for another connection's lock before a statement fails.
inline constexpr int kDefaultBusyTimeoutMs = 5000;

// Storage classes, named as the column-type error text names them.
enum class ColumnType { Null, Integer, Real, Text, Blob };
std::string_view column_type_name(ColumnType type);

using Blob = std::vector<std::uint8_t>;

// One value of a statement parameter list.
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string, Blob>;

class Statement;
class ReusedStatement;

class Connection {
 public:
  static Result<Connection> open(const std::filesystem::path& path,
                                 OpenMode mode = OpenMode::ReadWriteCreate);
  static Result<Connection> open_in_memory();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements that return no rows of interest.
  Result<void> execute(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The same statement, kept by the connection for the next use of the same text, so that a
  // loop of single-row calls parses its SQL once. The use resets the statement when it ends. A
  // text already in use, or one beyond the first kReusedTexts, is prepared afresh.
  Result<ReusedStatement> reuse(std::string_view sql);
  // Prepares (reusing), binds and steps a statement that returns no rows; the number of changed
  // rows.
  Result<std::int64_t> run(std::string_view sql, const std::vector<Param>& params = {});

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  Result<void> set_busy_timeout(int milliseconds);
  std::string last_error() const;

  sqlite3* raw() const { return db_; }

 private:
  struct Reused;
  explicit Connection(sqlite3* db);
  void close();
  sqlite3* db_ = nullptr;
  std::unique_ptr<Reused> reused_;
};

class Statement {
 public:
  enum class Step { Row, Done };

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  // Binds the list in order to parameters 1, 2, ...; a length other than the statement's count
  // fails with "Wrong number of parameters passed to query. Got {}, needed {}".
  Result<void> bind_all(const std::vector<Param>& params);
  Result<void> bind(int index, const Param& value);  // index from 1
  Result<void> reset();

  Result<Step> step();

  int column_count() const;
  std::string column_name(int index) const;
  // The column's declared type as the table defines it; empty for an expression or no type.
  std::string column_decltype(int index) const;
  ColumnType column_type(int index) const;

  // Strict reads: a value of another storage class fails with
  // "Invalid column type {Type} at index: {i}, name: {name}". f64 also takes integers; an
  // optional takes NULL as absent; bool reads an integer.
  template <class T>
  Result<T> get(int index) const;

  // Raw cell access by storage class (for viewers); no checks.
  std::int64_t raw_int(int index) const;
  double raw_real(int index) const;
  std::string raw_text(int index) const;
  Blob raw_blob(int index) const;

 private:
  friend class Connection;
  friend class ReusedStatement;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  std::string type_error(int index) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

inline constexpr std::size_t kReusedTexts = 64;

// One use of a statement the connection keeps (or of a fresh one, which it finalizes).
class ReusedStatement {
 public:
  ReusedStatement(ReusedStatement&& other) noexcept;
  ReusedStatement& operator=(ReusedStatement&&) = delete;
  ~ReusedStatement();
  Statement& operator*() const { return *stmt_; }
  Statement* operator->() const { return stmt_; }

 private:
  friend class Connection;
  ReusedStatement(Statement* kept, std::atomic<bool>* in_use) : stmt_(kept), in_use_(in_use) {}
  explicit ReusedStatement(Statement fresh);
  std::unique_ptr<Statement> owned_;
  Statement* stmt_ = nullptr;
  std::atomic<bool>* in_use_ = nullptr;
};

// Rolls back on destruction unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  // BEGIN IMMEDIATE: the write lock is taken at once, so no later statement fails on it.
  static Result<Transaction> begin_immediate(Connection& conn);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

inline constexpr std::string_view kNoRowsText = "Query returned no rows";

// Runs a query expected to return a row and maps the first one; "Query returned no rows" when
// it returns none.
template <class F>
auto query_row(Connection& conn, std::string_view sql, const std::vector<Param>& params, F&& map)
    -> std::invoke_result_t<F, const Statement&> {
  auto stmt = conn.reuse(sql);
  if (!stmt) return fail(std::move(stmt).error());
  if (auto bound = (*stmt)->bind_all(params); !bound) return fail(std::move(bound).error());
  auto step = (*stmt)->step();
  if (!step) return fail(std::move(step).error());
  if (*step == Statement::Step::Done) return fail(std::string(kNoRowsText));
  return map(**stmt);
}

// SQLCipher: keys the connection with a raw 256-bit key (`PRAGMA key = "x'<hex>'";`). Must be the
// first statement on a fresh connection.
Result<void> set_raw_key(Connection& conn, std::span<const std::uint8_t, 32> key);
// `PRAGMA cipher_version`; fails unless it answers 4.x (plain SQLite would ignore the key).
Result<std::string> cipher_version(Connection& conn);

}  // namespace kes::db
