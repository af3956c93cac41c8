#include "records/sqlite_view.h"

#include "records/row.h"
#include "util/base64.h"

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
      return utf8_lossy(row.raw_text(index));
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

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char lead = at(i);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte (which rules out overlong
    // forms, surrogates and values above U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t good = 1;  // bytes of a valid prefix so far
    while (good < length && i + good < n) {
      const unsigned char c = at(i + good);
      const bool ok = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (good == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += good;
  }
  return out;
}

}  // namespace kes::records
