#include "records/todo.h"

#include "records/row.h"

namespace kes::records {

Result<TodoItem> todo_item_from_row(const db::Statement& row) {
  using T = TodoItem;
  return Columns<&T::id, &T::note, &T::done, &T::priority, &T::due_at, &T::order_pos,
                 &T::created_at, &T::updated_at>::read(row);
}

Result<TodoPosition> todo_position_from_row(const db::Statement& row) {
  return Columns<&TodoPosition::id, &TodoPosition::order_pos>::read(row);
}

Result<std::int64_t> todo_id_from_row(const db::Statement& row) {
  return row.get<std::int64_t>(0);
}

}  // namespace kes::records
