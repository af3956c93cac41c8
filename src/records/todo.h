// To-do records and the row mappings of the to-do store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "db/db.h"
#include "json/json.h"

namespace kes::records {

struct TodoItem {
  std::int64_t id = 0;
  std::string note;
  bool done = false;  // stored as an integer; any value but 0 is done
  std::int64_t priority = 0;
  std::optional<std::int64_t> due_at;
  std::int64_t order_pos = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  static constexpr std::string_view json_name = "TodoItem";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("id", &TodoItem::id),
                      field("note", &TodoItem::note),
                      field("done", &TodoItem::done),
                      field("priority", &TodoItem::priority),
                      field("due_at", &TodoItem::due_at),
                      field("order_pos", &TodoItem::order_pos),
                      field("created_at", &TodoItem::created_at),
                      field("updated_at", &TodoItem::updated_at)};
  }
};

// One item of a group with its sort key, as the move step reads the group.
struct TodoPosition {
  std::int64_t id = 0;
  std::int64_t order_pos = 0;
};

// A to-do row selected as "id, note, done, priority, due_at, order_pos, created_at, updated_at".
Result<TodoItem> todo_item_from_row(const db::Statement& row);
// "SELECT id, order_pos FROM todos WHERE done=?1 AND id != ?2 ORDER BY order_pos ASC, id ASC".
Result<TodoPosition> todo_position_from_row(const db::Statement& row);
// "SELECT id FROM todos WHERE done=?1 ORDER BY order_pos ASC, id ASC".
Result<std::int64_t> todo_id_from_row(const db::Statement& row);

}  // namespace kes::records
