/*
 * Answers a database viewer's questions about one file: its tables and views, a table's key
 * columns, its row count and a page of its rows. The four queries share one shape: check the table
 * name where there is one, connect through open_readonly, prepare, step until Done, and turn a
 * failure into text with a prefix naming the operation. Values reach SQL as bound parameters,
 * while names cannot be bound and go through quote_ident. A progress handler watches the
 * connection's deadline and interrupts whatever statement is then running.
 */
#include "handler_sqlite/handler_sqlite.h"

#include <sqlite3.h>

#include <filesystem>
#include <limits>
#include <system_error>

namespace kes::handler_sqlite {
namespace {

// Largest offset or limit that still fits the signed 64-bit integer SQLite binds.
constexpr std::uint64_t kMaxSigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// SQLite reads statement text up to the first NUL, so a name holding one would cut the statement
// off inside its quotes.
bool valid_table_name(std::string_view table) {
  return !table.empty() && table.find('\0') == std::string_view::npos;
}

// Called by SQLite in the middle of a statement; a nonzero answer interrupts it, and the pending
// step then reports an error.
int past_deadline(void* deadline) {
  return std::chrono::steady_clock::now() >
                 *static_cast<std::chrono::steady_clock::time_point*>(deadline)
             ? 1
             : 0;
}

std::string with_prefix(std::string_view prefix, const std::string& message) {
  return std::string(prefix) + message;
}

}  // namespace

bool is_db_path(std::string_view path) {
  // Keeps size() - 3 below from wrapping round; ".db" alone has three characters and passes.
  if (path.size() <= 2) return false;
  const std::string_view tail = path.substr(path.size() - 3);
  // Folds ASCII letters by hand, so the answer does not depend on the process locale.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return tail[0] == '.' && lower(tail[1]) == 'd' && lower(tail[2]) == 'b';
}

std::string internal_url(std::string_view path) {
  return "internal:sqlite" + std::string(path);
}

// A name like a"b becomes "a""b", which SQL reads back as the one identifier a"b.
std::string quote_ident(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

ViewerConnection::~ViewerConnection() {
  // The handler goes before the connection closes, so SQLite holds no pointer to the deadline when
  // that is freed. A moved-from optional still counts as engaged, which is why raw() is tested
  // too.
  if (conn_ && conn_->raw()) sqlite3_progress_handler(conn_->raw(), 0, nullptr, nullptr);
  conn_.reset();
}

Result<ViewerConnection> open_readonly(std::string_view path, const Limits& limits) {
  std::error_code ec;
  // With an error_code the test answers false instead of throwing, so an unreadable path is
  // reported as a missing file.
  if (!std::filesystem::is_regular_file(std::filesystem::path(path), ec)) return fail("文件不存在");
  // File system calls stop at the first NUL, so "a.db" followed by a NUL and more text can pass
  // the test above as "a.db"; it is refused here before the open.
  if (path.find('\0') != std::string_view::npos)
    return fail("打开数据库失败: path contains a NUL character");
  auto conn = db::Connection::open(std::filesystem::path(path), db::OpenMode::Untrusted);
  if (!conn) return fail(with_prefix("打开数据库失败: ", conn.error()));
  ViewerConnection viewer;
  // The time runs from opening, not from a statement's start, so statements on one connection
  // share it: if the probe in rows took 2 s of 30 s, the page query has 28 s left.
  viewer.deadline_ = std::make_unique<std::chrono::steady_clock::time_point>(
      std::chrono::steady_clock::now() + limits.statement_deadline);
  // Checked every few thousand virtual-machine steps: cheap, and fine-grained enough to stop a
  // runaway statement close to its deadline.
  sqlite3_progress_handler(conn->raw(), 4096, past_deadline, viewer.deadline_.get());
  viewer.conn_.emplace(std::move(*conn));
  return viewer;
}

Result<std::vector<records::SqliteTable>> schema(std::string_view path, const Limits& limits) {
  auto conn = open_readonly(path, limits);
  if (!conn) return fail(std::move(conn).error());
  constexpr std::string_view prefix = "读取数据库结构失败: ";
  auto stmt = (*conn)->prepare(
      "SELECT name, type FROM sqlite_master WHERE type IN ('table','view') AND name NOT LIKE "
      "'sqlite_%' ORDER BY name");
  if (!stmt) return fail(with_prefix(prefix, stmt.error()));
  std::vector<records::SqliteTable> tables;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(with_prefix(prefix, step.error()));
    if (*step == db::Statement::Step::Done) break;
    auto table = records::sqlite_table_from_row(*stmt);
    if (!table) return fail(with_prefix(prefix, table.error()));
    tables.push_back(std::move(*table));
  }
  return tables;
}

Result<std::vector<std::string>> primary_key(std::string_view path, std::string_view table,
                                             const Limits& limits) {
  if (!valid_table_name(table)) return fail("表名无效");
  auto conn = open_readonly(path, limits);
  if (!conn) return fail(std::move(conn).error());
  constexpr std::string_view prefix = "读取主键失败: ";
  auto stmt = (*conn)->prepare("PRAGMA table_info(" + quote_ident(table) + ")");
  if (!stmt) return fail(with_prefix(prefix, stmt.error()));
  std::vector<std::string> names;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(with_prefix(prefix, step.error()));
    if (*step == db::Statement::Step::Done) break;
    auto column = records::pk_column_from_row(*stmt);
    if (!column) return fail(with_prefix(prefix, column.error()));
    // table_info gives pk as 0 for a column outside the key and otherwise its place in the key,
    // counted from 1. The place is dropped: PRIMARY KEY (b, a) on a table with columns a, b yields
    // a, b.
    if (column->pk > 0) names.push_back(std::move(column->name));
  }
  return names;
}

Result<std::uint64_t> count(std::string_view path, std::string_view table, const Limits& limits) {
  if (!valid_table_name(table)) return fail("表名无效");
  auto conn = open_readonly(path, limits);
  if (!conn) return fail(std::move(conn).error());
  constexpr std::string_view prefix = "统计行数失败: ";
  auto stmt = (*conn)->prepare("SELECT COUNT(*) FROM " + quote_ident(table));
  if (!stmt) return fail(with_prefix(prefix, stmt.error()));
  auto step = stmt->step();
  if (!step) return fail(with_prefix(prefix, step.error()));
  // COUNT(*) without GROUP BY yields one row even for an empty table, so Done at the first step is
  // an error and not a zero.
  if (*step == db::Statement::Step::Done)
    return fail(with_prefix(prefix, "Query returned no rows"));
  auto n = stmt->get<std::int64_t>(0);
  if (!n) return fail(with_prefix(prefix, n.error()));
  return *n < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(*n);
}

Result<records::SqliteRows> rows(std::string_view path, std::string_view table,
                                 std::uint64_t offset, std::uint64_t limit,
                                 const std::optional<std::string>& order_by,
                                 const std::optional<std::string>& order_dir,
                                 const Limits& limits) {
  if (!valid_table_name(table)) return fail("表名无效");
  auto conn = open_readonly(path, limits);
  if (!conn) return fail(std::move(conn).error());
  constexpr std::string_view prefix = "读取表数据失败: ";
  const std::string quoted = quote_ident(table);

  // The column probe: the page statement's names, learnt without running it.
  auto probe = (*conn)->prepare("SELECT * FROM " + quoted + " LIMIT 0");
  if (!probe) return fail(with_prefix(prefix, probe.error()));
  std::string order;
  if (order_by) {
    bool known = false;
    // SQLite may take a double-quoted name that matches no column for a string constant and sort
    // by that without complaint, so the name has to equal one of the probe's columns, letter case
    // included.
    for (int i = 0; i < probe->column_count() && !known; ++i)
      known = probe->column_name(i) == *order_by;
    if (!known) return fail("排序列不存在");
    // The direction is pasted into the statement as it stands, so these two spellings alone are
    // let through. Without order_by it is ignored.
    if (!order_dir || (*order_dir != "ASC" && *order_dir != "DESC")) return fail("排序方向无效");
    order = " ORDER BY " + quote_ident(*order_by) + " " + *order_dir;
  }
  // Past this bound the casts below would turn negative: 2^63 becomes -2^63, and SQLite reads a
  // negative LIMIT as no limit at all.
  if (offset > kMaxSigned) return fail("读取位置过大");
  if (limit > kMaxSigned) return fail("读取数量过大");

  auto stmt =
      (*conn)->prepare("SELECT * FROM " + quoted +
                       (order_by ? order : std::string(" ORDER BY rowid")) + " LIMIT ? OFFSET ?");
  // Views and WITHOUT ROWID tables have no rowid: their rows come in the engine's order.
  if (!stmt && !order_by) stmt = (*conn)->prepare("SELECT * FROM " + quoted + " LIMIT ? OFFSET ?");
  // After the second attempt this is that attempt's error, so a caller is not told about a missing
  // rowid it never asked for.
  if (!stmt) return fail(with_prefix(prefix, stmt.error()));

  records::SqliteRows page;
  const int columns = stmt->column_count();
  // Read before the first step, so a page without rows still carries its column names and declared
  // types.
  for (int i = 0; i < columns; ++i)
    page.columns.push_back({stmt->column_name(i), stmt->column_decltype(i)});
  // Parameters count from 1 in the order of the question marks: LIMIT first, then OFFSET.
  if (auto r = stmt->bind(1, static_cast<std::int64_t>(limit)); !r)
    return fail(with_prefix(prefix, r.error()));
  if (auto r = stmt->bind(2, static_cast<std::int64_t>(offset)); !r)
    return fail(with_prefix(prefix, r.error()));
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(with_prefix(prefix, step.error()));
    if (*step == db::Statement::Step::Done) break;
    page.rows.push_back(records::sqlite_row_cells(*stmt));
  }
  return page;
}

}  // namespace kes::handler_sqlite
