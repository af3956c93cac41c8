// Records of the SQLite table viewer: tables and views of a file, and pages of rows whose cells
// are written by their storage class.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "db/db.h"
#include "json/json.h"

namespace kes::records {

struct SqliteTable {
  std::string name;
  std::string type;  // "table" or "view"

  static constexpr std::string_view json_name = "SqliteTable";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("name", &SqliteTable::name), field("type", &SqliteTable::type)};
  }
};

// One column of a row page: its name and declared type (empty when it has none).
struct SqliteColumn {
  std::string name;
  std::string type;

  static constexpr std::string_view json_name = "SqliteColumn";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("name", &SqliteColumn::name), field("type", &SqliteColumn::type)};
  }
};

struct SqliteRows {
  std::vector<SqliteColumn> columns;
  std::vector<std::vector<json::Value>> rows;

  static constexpr std::string_view json_name = "SqliteRows";
  static constexpr auto json_fields() {
    using namespace json;
    return std::tuple{field("columns", &SqliteRows::columns), field("rows", &SqliteRows::rows)};
  }
};

// A column's name and its position in the primary key (0 when not part of it).
struct PkColumn {
  std::string name;
  std::int64_t pk = 0;
};

// A cell by its storage class: NULL null, INTEGER an integer, REAL a number (null when not
// finite), TEXT a string (invalid UTF-8 replaced by U+FFFD), BLOB its bytes in Base64.
json::Value sqlite_cell(const db::Statement& row, int index);
// All cells of the current row, in column order.
std::vector<json::Value> sqlite_row_cells(const db::Statement& row);

// Rows of the schema query "SELECT name, type FROM sqlite_master ...".
Result<SqliteTable> sqlite_table_from_row(const db::Statement& row);
// Rows of "PRAGMA table_info(...)": the name (column 1) and the primary-key position (column 5).
Result<PkColumn> pk_column_from_row(const db::Statement& row);

}  // namespace kes::records
