// The to-do store: user/todos.db with its one table, kept open in TodosState.todos_db. Every
// operation takes that lock for its whole run (read-back included) and answers the poisoned-lock
// text or "待办数据库未初始化" when there is nothing to work on. Each statement commits on its own,
// except a move, which runs with its renumbering in one transaction. The commands run on the main
// thread; database failures come back as SQLite's own texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "records/todo.h"
#include "util/result.h"

namespace kes::mod_todos {
struct TodosState;
}

namespace kes::mod_todos::store {

inline constexpr std::string_view kNotOpenText = "待办数据库未初始化";
inline constexpr std::string_view kOpenFailedPrefix = "打开待办数据库失败: ";
inline constexpr std::string_view kSchemaFailedPrefix = "初始化待办表失败: ";

using records::TodoItem;

// Opens <data folder>/user/todos.db (creating the folder and the file) and applies the schema.
Result<db::Connection> open(TodosState& state);
// The same on a given file (tests, tools).
Result<db::Connection> open_file(const std::filesystem::path& file);
// Init's step: opens the store and puts the connection in TodosState.todos_db.
Result<void> init_store(TodosState& state);

// Open items before done ones, then order_pos, then id.
Result<std::vector<TodoItem>> list(TodosState& state);
// The new item goes first among the open items.
Result<TodoItem> create(TodosState& state, std::string_view note, std::int64_t priority,
                        std::optional<std::int64_t> due_at);
Result<TodoItem> update(TodosState& state, std::int64_t id, std::string_view note,
                        std::int64_t priority, std::optional<std::int64_t> due_at);
// Flips done; order_pos stays, so the item takes its old place in the other group.
Result<TodoItem> toggle(TodosState& state, std::int64_t id);
// Deleting an unknown id succeeds.
Result<void> delete_item(TodosState& state, std::int64_t id);
// Moves the item to index `position` among the other items of its group.
Result<void> move_to(TodosState& state, std::int64_t id, std::int64_t position);

// On a connection whose lock the caller holds.
Result<std::optional<TodoItem>> get_by_id(db::Connection& conn, std::int64_t id);
// Gives the group's items 1, 1001, 2001, ... in list order; updated_at is left alone.
Result<void> renumber_group(db::Connection& conn, std::int64_t done);

}  // namespace kes::mod_todos::store
