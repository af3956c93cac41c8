/*
 * Wraps SQLite connections, statements and transactions in movable owners that report failures as
 * results. Connection::run borrows a prepared statement from the connection's cache through reuse,
 * binds the parameters, steps to the end and gives the statement back when the borrowed use is
 * destroyed. Callers that read rows step a Statement and fetch columns with the typed get. A
 * borrowed statement must end before its connection closes, and a Transaction before its
 * connection closes or moves, since both keep plain pointers. With SQLCipher, set_raw_key has to
 * come before anything reads the database.
 */
#include "db/db.h"

#include <openssl/crypto.h>

#include <sqlite3.h>

#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "util/unicode.h"

namespace kes::db {
namespace {

// The handle is null only when SQLite could not allocate one. The text belongs to the connection
// and is replaced by later calls, so it is copied at once.
std::string errmsg(sqlite3* db) {
  return db ? sqlite3_errmsg(db) : "out of memory";
}

int open_flags(OpenMode mode) {
  switch (mode) {
    case OpenMode::ReadWriteCreate:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    case OpenMode::ReadWrite:
      return SQLITE_OPEN_READWRITE;
    case OpenMode::ReadOnly:
      return SQLITE_OPEN_READONLY;
    case OpenMode::StoreOwned:
      // NOMUTEX drops SQLite's own lock on the connection, so the owner must keep two threads from
      // using it at the same time. URI lets a name beginning with "file:" carry parameters.
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    case OpenMode::Untrusted:
      // Connection::open adds further settings for this mode, which need an open handle.
      return SQLITE_OPEN_READONLY | SQLITE_OPEN_EXRESCODE;
  }
  return SQLITE_OPEN_READWRITE;
}

// Where the bytes stop being UTF-8, in the words the text conversion error uses:
// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from
// index {i}"; empty when the text is valid.
std::string utf8_problem(std::string_view s) {
  // A complete fault of length 1 at index 3 reads "invalid utf-8 sequence of 1 bytes from index
  // 3".
  const auto fault = first_utf8_fault(s);
  if (!fault) return {};
  if (fault->incomplete) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault->index);
  }
  return "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
         std::to_string(fault->index);
}

// `lifetime` is SQLITE_TRANSIENT (SQLite copies texts and blobs) or SQLITE_STATIC (they stay
// where they are until the binding ends).
Result<void> bind_param(sqlite3_stmt* stmt, sqlite3* db, int index, const Param& value,
                        sqlite3_destructor_type lifetime) {
  // SQLite numbers parameters from 1; an index out of range makes the bind call fail, which is
  // reported below.
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(value)) {
    rc = sqlite3_bind_null(stmt, index);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    rc = sqlite3_bind_int64(stmt, index, *i);
  } else if (const auto* f = std::get_if<double>(&value)) {
    rc = sqlite3_bind_double(stmt, index, *f);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    // The length is passed, so null bytes inside the text are kept. An empty string binds as empty
    // text, not as NULL.
    rc = sqlite3_bind_text64(stmt, index, s->data(), s->size(), lifetime, SQLITE_UTF8);
  } else if (const auto* b = std::get_if<Blob>(&value)) {
    // An empty blob stays a blob: a null pointer would bind NULL instead.
    rc = b->empty() ? sqlite3_bind_zeroblob(stmt, index, 0)
                    : sqlite3_bind_blob64(stmt, index, b->data(), b->size(), lifetime);
  }
  if (rc != SQLITE_OK) return fail(errmsg(db));
  return {};
}

Result<void> bind_list(sqlite3_stmt* stmt, sqlite3* db, const std::vector<Param>& params,
                       sqlite3_destructor_type lifetime) {
  const int needed = sqlite3_bind_parameter_count(stmt);
  // Counted the way a binder walking the list would: it stops one past the statement's count.
  const std::size_t taken =
      std::min<std::size_t>(params.size(), static_cast<std::size_t>(needed) + 1);
  // For a statement with 2 parameters, a list of 5 gives min(5, 3) = 3 and the message "Got 3,
  // needed 2"; a list of 1 gives "Got 1, needed 2".
  if (taken != static_cast<std::size_t>(needed)) {
    return fail("Wrong number of parameters passed to query. Got " + std::to_string(taken) +
                ", needed " + std::to_string(needed));
  }
  // The list counts from 0 and SQLite from 1, so params[0] goes to parameter 1. The first failure
  // stops the loop.
  for (int i = 0; i < needed; ++i)
    KES_TRY(bind_param(stmt, db, i + 1, params[static_cast<std::size_t>(i)], lifetime));
  return {};
}

}  // namespace

// These names end up in the messages type_error builds.
std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Null:
      return "Null";
    case ColumnType::Integer:
      return "Integer";
    case ColumnType::Real:
      return "Real";
    case ColumnType::Text:
      return "Text";
    case ColumnType::Blob:
      return "Blob";
  }
  return "Null";
}

// ---- Connection ----

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  sqlite3* db = nullptr;
  // StoreOwned already asks for NOMUTEX, which contradicts FULLMUTEX. Untrusted names neither and
  // gets the library's default; the other modes have SQLite serialize use from several threads.
  const int threading =
      mode == OpenMode::StoreOwned || mode == OpenMode::Untrusted ? 0 : SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, open_flags(mode) | threading, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. It holds the message and must still
    // be closed, so the text is copied first.
    std::string message = errmsg(db);
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  // Set before any SQL runs. The defensive flag blocks SQL features that can damage the file, and
  // with the schema untrusted, its views and triggers cannot call functions that are not marked
  // innocuous.
  if (mode == OpenMode::Untrusted) {
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  }
  sqlite3_extended_result_codes(db, 1);
  // Another reader of the same file (a second connection, the database viewer, a tool) holds its
  // lock only briefly: a write waits for it instead of failing at once and losing the row.
  sqlite3_busy_timeout(db, kDefaultBusyTimeoutMs);
  return Connection(db);
}

// Each call makes a separate, empty database that disappears when its connection closes. No other
// connection can lock it, so no busy timeout is set.
Result<Connection> Connection::open_in_memory() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    std::string message = errmsg(db);
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  return Connection(db);
}

// The statements a connection keeps for reuse, by their SQL text.
struct Connection::Reused {
  // Held through a unique_ptr because each borrowed use keeps pointers to the statement and the
  // flag, which must not move while the map grows.
  struct Entry {
    explicit Entry(Statement s) : stmt(std::move(s)) {}
    Statement stmt;
    // Starts as true because reuse creates an entry for a use that begins immediately.
    std::atomic<bool> in_use = true;
  };
  // Guards the map. The flags are atomic, so giving a statement back takes no lock.
  std::mutex mutex;
  std::unordered_map<std::string, std::unique_ptr<Entry>> entries;
};

Connection::Connection(sqlite3* db) : db_(db), reused_(std::make_unique<Reused>()) {}
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), reused_(std::move(other.reused_)) {}
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Releases the handle held so far. The self-assignment test above matters, since closing first
    // would destroy the very handle to be taken over.
    close();
    db_ = std::exchange(other.db_, nullptr);
    reused_ = std::move(other.reused_);
  }
  return *this;
}
Connection::~Connection() {
  close();
}

void Connection::close() {
  // Kept statements are finalized before their connection closes.
  reused_.reset();
  // close_v2 accepts statements that are still alive elsewhere: SQLite then frees the connection
  // after the last of them is finalized.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// Gives out an idle kept statement, or prepares a new one and keeps it while there is room, or
// prepares one for this use alone. The key is the exact SQL text, so a different space makes a
// different entry. Entries are not evicted: the texts that came first stay until the connection
// closes.
Result<ReusedStatement> Connection::reuse(std::string_view sql) {
  if (!reused_) reused_ = std::make_unique<Reused>();
  std::string key(sql);
  bool keep = false;
  {
    std::lock_guard lock(reused_->mutex);
    auto it = reused_->entries.find(key);
    // exchange() tests and claims the flag in one step. If the entry is busy, as when a query runs
    // inside a loop over the same query, keep stays false and this use gets a private statement.
    if (it != reused_->entries.end() && !it->second->in_use.exchange(true))
      return ReusedStatement(&it->second->stmt, &it->second->in_use);
    keep = it == reused_->entries.end() && reused_->entries.size() < kReusedTexts;
  }
  // Prepared outside the lock: parsing is the slow part, and SQLite guards the connection.
  auto fresh = prepare(sql);
  if (!fresh) return fail(std::move(fresh).error());
  if (!keep) return ReusedStatement(std::move(*fresh));
  std::lock_guard lock(reused_->mutex);
  auto [it, added] = reused_->entries.try_emplace(std::move(key));
  // Another thread kept the same text meanwhile: this use keeps its own statement to itself.
  if (!added) return ReusedStatement(std::move(*fresh));
  // try_emplace inserted a null pointer. It is filled while the lock is still held, so no other
  // thread can find the entry empty.
  it->second = std::make_unique<Reused::Entry>(std::move(*fresh));
  return ReusedStatement(&it->second->stmt, &it->second->in_use);
}

// The private statement lives on the heap, so stmt_ stays valid when this object is moved. It has
// no cache flag to clear and is finalized with owned_.
ReusedStatement::ReusedStatement(Statement fresh)
    : owned_(std::make_unique<Statement>(std::move(fresh))), stmt_(owned_.get()) {}
// The source loses its pointers, so its destructor cannot release the same cache entry a second
// time.
ReusedStatement::ReusedStatement(ReusedStatement&& other) noexcept
    : owned_(std::move(other.owned_)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)) {}
ReusedStatement::~ReusedStatement() {
  if (!in_use_ || !stmt_) return;
  // Ready for the next use: no step under way (which would hold a read lock) and no bound
  // value kept alive.
  kes::ignore(stmt_->reset(), "reset() repeats the last step's error, which its caller had");
  sqlite3_clear_bindings(stmt_->stmt_);
  // Has to come last: once the flag is false, another thread may take the statement at once.
  in_use_->store(false);
}

// The text may hold several statements separated by semicolons, and rows they produce are dropped.
// The copy supplies the terminating null byte that sqlite3_exec needs.
Result<void> Connection::execute(std::string_view sql) {
  const std::string text(sql);
  char* error = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : errmsg(db_);
    // SQLite allocated this message, so SQLite's own free function must release it; a null pointer
    // is accepted.
    sqlite3_free(error);
    return fail(std::move(message));
  }
  return {};
}

// Compiles only the first statement of the text; what follows it is ignored.
Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return fail(errmsg(db_));
  }
  // Text with nothing but white space or comments compiles without error to a null statement.
  if (!stmt) return fail("empty statement");
  return Statement(stmt, db_);
}

Result<std::int64_t> Connection::run(std::string_view sql, const std::vector<Param>& params) {
  auto stmt = reuse(sql);
  if (!stmt) return fail(std::move(stmt).error());
  // The parameters outlive every step below, so texts and blobs (an attachment of megabytes) are
  // bound where they are instead of copied; the use's end clears the bindings before they could
  // outlive them.
  KES_TRY(bind_list((*stmt)->stmt_, db_, params, SQLITE_STATIC));
  // A statement that returns rows, such as one with RETURNING, is complete only after its last
  // row, so the rows are stepped over and dropped.
  for (;;) {
    auto step = (*stmt)->step();
    if (!step) return fail(std::move(step).error());
    if (*step == Statement::Step::Done) break;
  }
  // Counts the rows of the latest INSERT, UPDATE or DELETE. After another kind of statement, such
  // as CREATE TABLE, the number is still that of the earlier change.
  return changes();
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(db_);
}
std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_);
}
std::string Connection::last_error() const {
  return errmsg(db_);
}

// Replaces the wait that open set; zero or less turns waiting off.
Result<void> Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(errmsg(db_));
  return {};
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(other.db_) {}
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    // db_ is borrowed for error messages and not closed here, so the source may keep its copy.
    db_ = other.db_;
  }
  return *this;
}
Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

int Statement::parameter_count() const {
  return sqlite3_bind_parameter_count(stmt_);
}

// SQLite copies the text or blob, so the caller may drop the value right after the call, unlike
// the in-place binding in run.
Result<void> Statement::bind(int index, const Param& value) {
  return bind_param(stmt_, db_, index, value, SQLITE_TRANSIENT);
}

Result<void> Statement::bind_all(const std::vector<Param>& params) {
  return bind_list(stmt_, db_, params, SQLITE_TRANSIENT);
}

Result<void> Statement::reset() {
  // sqlite3_reset returns the last step's error again, so its result is not taken as a new
  // failure. A statement that has been stepped must be reset before new values can be bound.
  sqlite3_reset(stmt_);
  if (sqlite3_clear_bindings(stmt_) != SQLITE_OK) return fail(errmsg(db_));
  return {};
}

// After Row the columns can be read until the next step or reset. A lock held by another
// connection past the busy timeout also shows up here as a failure.
Result<Statement::Step> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return fail(errmsg(db_));
}

int Statement::column_count() const {
  return sqlite3_column_count(stmt_);
}
std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

// Empty for a column that is not taken straight from a table, such as the expression a + 1.
std::string Statement::column_decltype(int index) const {
  const char* type = sqlite3_column_decltype(stmt_, index);
  return type ? type : "";
}

// This is the type of the value in the current row, which may differ from the declared one. The
// typed reads ask for it first, because reading a value in another form can convert it.
ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return ColumnType::Integer;
    case SQLITE_FLOAT:
      return ColumnType::Real;
    case SQLITE_TEXT:
      return ColumnType::Text;
    case SQLITE_BLOB:
      return ColumnType::Blob;
    default:
      return ColumnType::Null;
  }
}

// A text in column 2 called size reads "Invalid column type Text at index: 2, name: size".
std::string Statement::type_error(int index) const {
  return "Invalid column type " + std::string(column_type_name(column_type(index))) +
         " at index: " + std::to_string(index) + ", name: " + column_name(index);
}

// The raw reads let SQLite convert: NULL gives 0 here, and so does text that is not a number.
std::int64_t Statement::raw_int(int index) const {
  return sqlite3_column_int64(stmt_, index);
}
double Statement::raw_real(int index) const {
  return sqlite3_column_double(stmt_, index);
}
std::string Statement::raw_text(int index) const {
  // The text is fetched before its size, since fetching may convert the value and change its
  // length in bytes.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)))
              : std::string();
}
Blob Statement::raw_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  // SQLite returns null for an empty blob as well as for NULL; get<Blob> has told the two apart by
  // type before it comes here.
  return data ? Blob(data, data + size) : Blob();
}

// The typed reads do not convert between storage classes: the text "5" is an error here, not the
// number 5.
template <>
Result<std::int64_t> Statement::get<std::int64_t>(int index) const {
  if (column_type(index) != ColumnType::Integer) return fail(type_error(index));
  return raw_int(index);
}
template <>
Result<double> Statement::get<double>(int index) const {
  const auto type = column_type(index);
  if (type == ColumnType::Real) return raw_real(index);
  // Whole numbers may be stored as integers, so 3 is accepted and read as 3.0. Beyond 2^53 the
  // result may be rounded.
  if (type == ColumnType::Integer) return static_cast<double>(raw_int(index));
  return fail(type_error(index));
}
template <>
Result<bool> Statement::get<bool>(int index) const {
  if (column_type(index) != ColumnType::Integer) return fail(type_error(index));
  return raw_int(index) != 0;
}
// SQLite stores text without checking its encoding, so invalid bytes are caught here and reported
// with their position.
template <>
Result<std::string> Statement::get<std::string>(int index) const {
  if (column_type(index) != ColumnType::Text) return fail(type_error(index));
  std::string text = raw_text(index);
  if (auto problem = utf8_problem(text); !problem.empty()) {
    return fail("Conversion error from type Text at index: " + std::to_string(index) + ", " +
                problem);
  }
  return text;
}
template <>
Result<Blob> Statement::get<Blob>(int index) const {
  if (column_type(index) != ColumnType::Blob) return fail(type_error(index));
  return raw_blob(index);
}

// NULL becomes an empty optional, while a value of the wrong type is still an error. The uses
// below must follow the plain specializations that they call.
#define KES_DB_OPTIONAL_GET(T)                                                 \
  template <>                                                                  \
  Result<std::optional<T>> Statement::get<std::optional<T>>(int index) const { \
    if (column_type(index) == ColumnType::Null) return std::optional<T>();     \
    auto inner = get<T>(index);                                                \
    if (!inner) return fail(std::move(inner).error());                         \
    return std::optional<T>(std::move(*inner));                                \
  }
KES_DB_OPTIONAL_GET(std::int64_t)
KES_DB_OPTIONAL_GET(double)
KES_DB_OPTIONAL_GET(bool)
KES_DB_OPTIONAL_GET(std::string)
KES_DB_OPTIONAL_GET(Blob)
#undef KES_DB_OPTIONAL_GET

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn) {
  // A plain BEGIN takes no lock until the first read or write, so a busy database shows up only
  // then.
  KES_TRY(conn.execute("BEGIN"));
  return Transaction(&conn);
}
Result<Transaction> Transaction::begin_immediate(Connection& conn) {
  // Takes the write lock at once, so a conflict with another writer fails here and not in the
  // middle of the work.
  KES_TRY(conn.execute("BEGIN IMMEDIATE"));
  return Transaction(&conn);
}
Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}
// An early return between begin and commit undoes the work here. After a commit or a move conn_ is
// null and nothing happens.
Transaction::~Transaction() {
  if (conn_)
    kes::ignore(conn_->execute("ROLLBACK"), "the failure that led here is the one reported");
}
Result<void> Transaction::commit() {
  if (!conn_) return fail("transaction already finished");
  auto done = conn_->execute("COMMIT");
  // After a failed COMMIT conn_ stays set, so the caller can try again or leave the rollback to
  // the destructor.
  if (done) conn_ = nullptr;
  return done;
}

// ---- SQLCipher ----

Result<void> set_raw_key(Connection& conn, std::span<const std::uint8_t, 32> key) {
  static constexpr char kHex[] = "0123456789abcdef";
  // With the x'...' form SQLCipher takes the 64 hex digits as the key itself and derives nothing
  // from a passphrase.
  std::string sql = "PRAGMA key = \"x'";
  for (std::uint8_t b : key) {
    // High half first: the byte 0x3f becomes "3" and then "f".
    sql.push_back(kHex[b >> 4]);
    sql.push_back(kHex[b & 15]);
  }
  sql += "'\";";
  // Success does not prove the key right; a wrong one shows only when the database is first read.
  auto done = conn.execute(sql);
  // The statement holds the key: wipe our copy of the text.
  OPENSSL_cleanse(sql.data(), sql.size());
  return done;
}

Result<std::string> cipher_version(Connection& conn) {
  auto version = query_row(conn, "PRAGMA cipher_version", {},
                           [](const Statement& row) { return row.get<std::string>(0); });
  if (!version) return fail("SQLCipher is not available: " + version.error());
  // Searching from position 0 tests the prefix alone. The dot belongs to it, so a major version of
  // 40 is refused.
  if (version->rfind("4.", 0) != 0) return fail("unexpected SQLCipher version " + *version);
  return version;
}

}  // namespace kes::db
