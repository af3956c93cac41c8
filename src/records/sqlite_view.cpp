#include "records/sqlite_view.h"

#include "records/row.h"
#include "util/base64.h"
#include "util/unicode.h"

namespace kes::records {

json::Value sqlite_cell(const db::Statement& row, int index) {
  switch (row.column_type(index)) {
    case db::ColumnType::Null:
      return nullptr;
    case db::ColumnType::Integer:
      return row.raw_int(index);
    case db::ColumnType::Real:
      return row.raw_real(index);  // a value that is not finite becomes null
    case db::ColumnType::Text:
      return kes::lossy_utf8(row.raw_text(index));
    case db::ColumnType::Blob:
      return base64::encode(row.raw_blob(index));
  }
  return nullptr;
}

std::vector<json::Value> sqlite_row_cells(const db::Statement& row) {
  std::vector<json::Value> cells;
  const int count = row.column_count();
  cells.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) cells.push_back(sqlite_cell(row, i));
  return cells;
}

Result<SqliteTable> sqlite_table_from_row(const db::Statement& row) {
  return Columns<&SqliteTable::name, &SqliteTable::type>::read(row);
}

Result<PkColumn> pk_column_from_row(const db::Statement& row) {
  PkColumn column;
  KES_TRY(read_column(row, 1, column.name));
  KES_TRY(read_column(row, 5, column.pk));
  return column;
}

}  // namespace kes::records
