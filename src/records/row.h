// Column mappings of database rows onto records: a record's columns are declared once, as its
// fields in select order, and every column is read with the db layer's strict typed read.
#pragma once

#include <tuple>
#include <utility>
#include <vector>

#include "db/db.h"
#include "util/result.h"

namespace kes::records {

// Reads one column into a field by the field's type (std::int64_t, double, bool, std::string,
// db::Blob, or std::optional of one of them for a column that may be NULL).
template <class Field>
Result<void> read_column(const db::Statement& row, int index, Field& out) {
  auto value = row.get<Field>(index);
  if (!value) return fail(std::move(value).error());
  out = std::move(*value);
  return {};
}

// Reads columns 0, 1, ... into `fields` in order, for rows whose columns land in locals as well as
// in record fields; the first column of another storage class fails the row with the db layer's
// column-type text, and the columns after it are not read.
template <class... Fields>
Result<void> read_columns(const db::Statement& row, Fields&... fields) {
  int index = 0;
  Result<void> status;
  auto one = [&](auto& field) {
    if (status) status = read_column(row, index++, field);
  };
  (one(fields), ...);
  return status;
}

// `Columns<&T::a, &T::b, ...>::read(row)` maps columns 0, 1, ... to the named fields, as
// read_columns does.
template <auto... Members>
struct Columns;

template <auto First, auto... Rest>
struct Columns<First, Rest...> {
 private:
  template <class M>
  struct owner_of;
  template <class T, class F>
  struct owner_of<F T::*> {
    using type = T;
  };

 public:
  using Record = typename owner_of<decltype(First)>::type;

  static Result<Record> read(const db::Statement& row) {
    Record out{};
    KES_TRY(read_columns(row, out.*First, out.*Rest...));
    return out;
  }
};

// Steps a statement to its end and maps every row; the first failing row fails the whole query
// (no partial list).
template <class T, class Map>
Result<std::vector<T>> collect_rows(db::Statement& stmt, Map&& map) {
  std::vector<T> rows;
  for (;;) {
    auto step = stmt.step();
    if (!step) return fail(std::move(step).error());
    if (*step == db::Statement::Step::Done) break;
    auto value = map(static_cast<const db::Statement&>(stmt));
    if (!value) return fail(std::move(value).error());
    rows.push_back(std::move(*value));
  }
  return rows;
}

}  // namespace kes::records
