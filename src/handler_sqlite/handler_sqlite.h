// The database viewer: its claim on local files, its internal address and the read-only
// operations behind its commands. Every operation opens the file anew, read-only, and closes it
// before it returns; nothing is cached and nothing in the file is ever changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "records/sqlite_view.h"
#include "util/result.h"

namespace kes::handler_sqlite {

// True when the path, ASCII lower-cased, is longer than 2 characters and ends with ".db".
bool is_db_path(std::string_view path);
// "internal:sqlite" followed by the path.
std::string internal_url(std::string_view path);

// The name wrapped in double quotes with every double quote inside doubled.
std::string quote_ident(std::string_view name);

// How long one statement of a viewed file may run before it is interrupted, so that a hostile
// view (a recursive one, say) cannot hold a pool thread.
inline constexpr std::chrono::milliseconds kStatementDeadline{30'000};

struct Limits {
  std::chrono::milliseconds statement_deadline = kStatementDeadline;
};

// A read-only connection to a file the user opened, with the statement deadline set.
class ViewerConnection {
 public:
  db::Connection& operator*() { return *conn_; }
  db::Connection* operator->() { return &*conn_; }
  ViewerConnection(ViewerConnection&&) = default;
  ~ViewerConnection();

 private:
  friend Result<ViewerConnection> open_readonly(std::string_view path, const Limits& limits);
  ViewerConnection() = default;
  // Kept on the heap: the progress handler holds its address while the connection lives.
  std::unique_ptr<std::chrono::steady_clock::time_point> deadline_;
  std::optional<db::Connection> conn_;
};

// "文件不存在" unless the path names an existing regular file; "打开数据库失败: {}" when the
// library refuses it.
Result<ViewerConnection> open_readonly(std::string_view path, const Limits& limits = {});

// Tables and views ordered by name, without the engine's own ("sqlite_%").
Result<std::vector<records::SqliteTable>> schema(std::string_view path, const Limits& limits = {});
// The primary-key columns in table column order; empty for a view or a missing table.
Result<std::vector<std::string>> primary_key(std::string_view path, std::string_view table,
                                             const Limits& limits = {});
Result<std::uint64_t> count(std::string_view path, std::string_view table,
                            const Limits& limits = {});
// One page of rows, in rowid order (or the engine's own where there is none) unless sorted by
// a column with "ASC" or "DESC".
Result<records::SqliteRows> rows(std::string_view path, std::string_view table,
                                 std::uint64_t offset, std::uint64_t limit,
                                 const std::optional<std::string>& order_by,
                                 const std::optional<std::string>& order_dir,
                                 const Limits& limits = {});

}  // namespace kes::handler_sqlite
