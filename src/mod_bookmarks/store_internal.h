// Shared pieces of the store's files: whole-node statements and the savepoint of a write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "mod_bookmarks/store.h"
#include "records/bookmark.h"
#include "records/row.h"

namespace kes::mod_bookmarks::store::detail {

// "SELECT <columns> FROM bookmarks b LEFT JOIN ..." followed by `tail`.
inline std::string select_nodes(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += records::kBookmarkColumns;
  sql += ' ';
  sql += kBookmarkFrom;
  if (!tail.empty()) {
    sql += ' ';
    sql += tail;
  }
  return sql;
}

inline Result<std::vector<Bookmark>> nodes(db::Connection& conn, std::string_view tail,
                                           const std::vector<db::Param>& params) {
  auto stmt = conn.reuse(select_nodes(tail));
  if (!stmt) return fail(std::move(stmt).error());
  KES_TRY((*stmt)->bind_all(params));
  return records::collect_rows<Bookmark>(**stmt, records::bookmark_from_row);
}

inline Result<std::optional<Bookmark>> first_node(db::Connection& conn, std::string_view tail,
                                                  const std::vector<db::Param>& params) {
  auto stmt = conn.reuse(select_nodes(tail));
  if (!stmt) return fail(std::move(stmt).error());
  KES_TRY((*stmt)->bind_all(params));
  auto step = (*stmt)->step();
  if (!step) return fail(std::move(step).error());
  if (*step == db::Statement::Step::Done) return std::optional<Bookmark>();
  auto bm = records::bookmark_from_row(**stmt);
  if (!bm) return fail(std::move(bm).error());
  return std::optional<Bookmark>(std::move(*bm));
}

// One write operation's savepoint: rolled back and released on destruction unless released
// first. Savepoints nest, so an operation inside an import's transaction stays part of it.
class Savepoint {
 public:
  static Result<Savepoint> begin(db::Connection& conn) {
    KES_TRY(conn.run("SAVEPOINT bookmark_op"));
    return Savepoint(&conn);
  }
  Savepoint(Savepoint&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint() {
    if (conn_)
      kes::ignore(conn_->execute("ROLLBACK TO bookmark_op; RELEASE bookmark_op"),
                  "the failure that led here is the one reported");
  }
  Result<void> release() {
    db::Connection* conn = std::exchange(conn_, nullptr);
    Result<void> done;
    if (auto released = conn->run("RELEASE bookmark_op"); !released) done = fail(released.error());
    if (!done)
      kes::ignore(conn->execute("ROLLBACK TO bookmark_op; RELEASE bookmark_op"),
                  "the failure that led here is the one reported");
    return done;
  }

 private:
  explicit Savepoint(db::Connection* conn) : conn_(conn) {}
  db::Connection* conn_;
};

// Runs `work` (returning Result<T>) inside one savepoint, released only when it succeeds.
template <class F>
auto in_savepoint(db::Connection& conn, F&& work) -> std::invoke_result_t<F> {
  auto sp = Savepoint::begin(conn);
  if (!sp) return fail(std::move(sp).error());
  auto out = std::forward<F>(work)();
  if (!out) return out;
  KES_TRY(sp->release());
  return out;
}

}  // namespace kes::mod_bookmarks::store::detail
