/*
 * Keeps to-do items in one SQLite table, listed with open items first and by `order_pos` within
 * each group. Public operations on the state go through `with_store`, which holds the store's lock
 * while the work runs on the shared connection; `init_store` must have filled that slot first, or
 * they fail with the not-open text. Helpers that take a connection run inside such a call and do
 * not lock again. Writes that return an item read it back from the table, so the caller gets the
 * stored row.
 */
#include "mod_todos/store.h"

#include <utility>

#include "data/data.h"
#include "mod_todos/model.h"
#include "mod_todos/todos_state.h"
#include "records/row.h"
#include "util/clock.h"

namespace kes::mod_todos::store {

namespace {

// Runs at each opening, and IF NOT EXISTS makes that harmless for a file that already has the
// table. It does not alter an existing table, so a column added here would not reach older files.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS todos ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "note TEXT NOT NULL DEFAULT '', "
    "done INTEGER NOT NULL DEFAULT 0, "
    "priority INTEGER NOT NULL DEFAULT 0, "
    "due_at INTEGER, "
    "order_pos INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_todos_done_order ON todos(done, order_pos);";

// One list for both selects, because they share the row reader; the columns must stay in the order
// it expects.
#define KES_TODO_COLUMNS "id, note, done, priority, due_at, order_pos, created_at, updated_at"

// The id settles equal `order_pos` values, so the order is the same on every read. The queries for
// one group below sort the same way, which keeps their indexes in step with the list.
constexpr std::string_view kList =
    "SELECT " KES_TODO_COLUMNS " FROM todos ORDER BY done ASC, order_pos ASC, id ASC";
constexpr std::string_view kById = "SELECT " KES_TODO_COLUMNS " FROM todos WHERE id=?1";
#undef KES_TODO_COLUMNS

constexpr std::string_view kTopOfOpen =
    "SELECT order_pos FROM todos WHERE done=0 ORDER BY order_pos ASC, id ASC LIMIT 1";
// ?5 is bound once for both times, so a new item has equal creation and update times.
constexpr std::string_view kInsert =
    "INSERT INTO todos (note, done, priority, due_at, order_pos, created_at, updated_at) "
    "VALUES (?1, 0, ?2, ?3, ?4, ?5, ?5)";
constexpr std::string_view kUpdate =
    "UPDATE todos SET note=?1, priority=?2, due_at=?3, updated_at=?4 WHERE id=?5";
// Flips 0 and 1. `order_pos` stays, so the item enters the other group at the place its old number
// gives it.
constexpr std::string_view kToggle = "UPDATE todos SET done = 1 - done, updated_at=?1 WHERE id=?2";
constexpr std::string_view kDelete = "DELETE FROM todos WHERE id=?1";
constexpr std::string_view kOthers =
    "SELECT id, order_pos FROM todos WHERE done=?1 AND id != ?2 ORDER BY order_pos ASC, id ASC";
constexpr std::string_view kMove = "UPDATE todos SET order_pos=?1, updated_at=?2 WHERE id=?3";
constexpr std::string_view kGroupIds =
    "SELECT id FROM todos WHERE done=?1 ORDER BY order_pos ASC, id ASC";
// Leaves updated_at alone: the items pushed along by a move have not themselves been edited.
constexpr std::string_view kRenumber = "UPDATE todos SET order_pos=?1 WHERE id=?2";

// An absent value is bound as SQL NULL.
db::Param optional_param(std::optional<std::int64_t> value) {
  if (value) return *value;
  return nullptr;
}

// The access rule: the store's lock for the whole of `work`, which gets the open connection.
template <class F>
auto with_store(TodosState& state, F&& work) -> std::invoke_result_t<F, db::Connection&> {
  // `held` lives until the function returns, so the lock also covers the making of the result.
  auto held = state.todos_db.lock();
  if (!held) return fail(std::move(held).error());
  std::optional<db::Connection>& slot = **held;
  if (!slot) return fail(std::string(kNotOpenText));
  return std::forward<F>(work)(*slot);
}

// The read-back of create, update and toggle: a missing row is "Query returned no rows".
Result<TodoItem> existing(db::Connection& conn, std::int64_t id) {
  auto item = get_by_id(conn, id);
  if (!item) return fail(std::move(item).error());
  if (!*item) return fail(std::string(db::kNoRowsText));
  return std::move(**item);
}

template <class T, class F>
Result<std::vector<T>> rows(db::Connection& conn, std::string_view sql,
                            const std::vector<db::Param>& params, F&& map) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::move(stmt).error());
  KES_TRY(stmt->bind_all(params));
  return records::collect_rows<T>(*stmt, std::forward<F>(map));
}

// Expects the caller to hold both the lock and an open transaction, since it reads the group and
// then writes one or more rows. `position` counts places among the other items: in a group of
// three, moving the first to the end is position 2.
Result<void> move_in(db::Connection& conn, std::int64_t id, std::int64_t position) {
  auto item = existing(conn, id);
  if (!item) return fail(std::move(item).error());
  const std::int64_t group = item->done ? 1 : 0;
  auto others =
      rows<records::TodoPosition>(conn, kOthers, {group, id}, records::todo_position_from_row);
  if (!others) return fail(std::move(others).error());
  std::vector<std::int64_t> positions;
  positions.reserve(others->size());
  for (const auto& o : *others) positions.push_back(o.order_pos);
  const model::MoveValue moved = model::move_value(position, positions);
  // Must come before the renumbering, which reads the group back in `order_pos` order and would
  // otherwise number the item at its old place.
  KES_TRY(conn.run(kMove, {moved.value, clock::now_secs(), id}));
  if (moved.renumber) KES_TRY(renumber_group(conn, group));
  return {};
}

}  // namespace

Result<db::Connection> open_file(const std::filesystem::path& file) {
  auto conn = db::Connection::open(file, db::OpenMode::StoreOwned);
  if (!conn) return fail(std::string(kOpenFailedPrefix) + conn.error());
  if (auto schema = conn->execute(kSchema); !schema)
    return fail(std::string(kSchemaFailedPrefix) + schema.error());
  return conn;
}

Result<db::Connection> open(TodosState& state) {
  auto file = data::user_file(state, "todos.db");
  if (!file) return fail(std::move(file).error());
  return open_file(*file);
}

// Opens the file before touching the slot, so a failure leaves any earlier connection in use.
Result<void> init_store(TodosState& state) {
  auto conn = open(state);
  if (!conn) return fail(std::move(conn).error());
  return state.todos_db.with([&](std::optional<db::Connection>& slot) { slot = std::move(*conn); });
}

Result<std::optional<TodoItem>> get_by_id(db::Connection& conn, std::int64_t id) {
  auto item = db::query_row(conn, kById, {id}, records::todo_item_from_row);
  if (item) return std::optional<TodoItem>(std::move(*item));
  // `query_row` reports a missing row as an error with a fixed text; that one case becomes an
  // empty success and other errors pass through.
  if (item.error() == db::kNoRowsText) return std::optional<TodoItem>();
  return fail(std::move(item).error());
}

// Reads all ids before the first write, so the updates cannot disturb the query they come from.
// Each row is a separate statement; without a surrounding transaction, a failure midway would
// leave the group partly renumbered.
Result<void> renumber_group(db::Connection& conn, std::int64_t done) {
  auto ids = rows<std::int64_t>(conn, kGroupIds, {done}, records::todo_id_from_row);
  if (!ids) return fail(std::move(ids).error());
  for (std::size_t i = 0; i < ids->size(); ++i)
    KES_TRY(conn.run(kRenumber, {model::renumbered(static_cast<std::int64_t>(i)), (*ids)[i]}));
  return {};
}

Result<std::vector<TodoItem>> list(TodosState& state) {
  return with_store(state, [](db::Connection& conn) {
    return rows<TodoItem>(conn, kList, {}, records::todo_item_from_row);
  });
}

// Puts the new item above the open ones: if the lowest open `order_pos` is 1, it gets -999.
// Finished items play no part in this.
Result<TodoItem> create(TodosState& state, std::string_view note, std::int64_t priority,
                        std::optional<std::int64_t> due_at) {
  return with_store(state, [&](db::Connection& conn) -> Result<TodoItem> {
    std::optional<std::int64_t> top;
    auto first = db::query_row(conn, kTopOfOpen, {},
                               [](const db::Statement& row) { return row.get<std::int64_t>(0); });
    // No open item is a normal case that leaves `top` empty; any other error stops before the
    // insert.
    if (first)
      top = *first;
    else if (first.error() != db::kNoRowsText)
      return fail(std::move(first).error());
    const std::int64_t now = clock::now_secs();
    KES_TRY(conn.run(kInsert, {std::string(note), priority, optional_param(due_at),
                               model::top_position(top), now}));
    // Still under the store's lock, so no other store call can insert on this connection between
    // the INSERT and the reading of its row id.
    return existing(conn, conn.last_insert_rowid());
  });
}

// Replaces note, priority and due date together; an empty `due_at` clears the stored date. The
// done flag and the place in the list stay as they are.
Result<TodoItem> update(TodosState& state, std::int64_t id, std::string_view note,
                        std::int64_t priority, std::optional<std::int64_t> due_at) {
  return with_store(state, [&](db::Connection& conn) -> Result<TodoItem> {
    KES_TRY(conn.run(kUpdate,
                     {std::string(note), priority, optional_param(due_at), clock::now_secs(), id}));
    return existing(conn, id);
  });
}

Result<TodoItem> toggle(TodosState& state, std::int64_t id) {
  return with_store(state, [&](db::Connection& conn) -> Result<TodoItem> {
    KES_TRY(conn.run(kToggle, {clock::now_secs(), id}));
    return existing(conn, id);
  });
}

// Deleting an unknown id succeeds, as the statement then simply matches no row. The gap left in
// the numbering needs no repair, since only the order counts.
Result<void> delete_item(TodosState& state, std::int64_t id) {
  return with_store(state, [&](db::Connection& conn) -> Result<void> {
    KES_TRY(conn.run(kDelete, {id}));
    return {};
  });
}

Result<void> move_to(TodosState& state, std::int64_t id, std::int64_t position) {
  return with_store(state, [&](db::Connection& conn) -> Result<void> {
    // The move and its renumbering stand or fall together: a failure leaves the group as it was.
    auto tx = db::Transaction::begin_immediate(conn);
    // An immediate transaction takes SQLite's write lock at the start, so another connection
    // cannot change the group between reading its positions and writing the new ones.
    if (!tx) return fail(std::move(tx).error());
    KES_TRY(move_in(conn, id, position));
    // Reached only when every step worked; the early returns above leave without committing.
    return tx->commit();
  });
}

}  // namespace kes::mod_todos::store
