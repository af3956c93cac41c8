#include "mod_history/store.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "app/app_state.h"
#include "data/data.h"
#include "mod_history/search_index.h"
#include "records/row.h"
#include "util/unicode.h"

namespace kes::mod_history::store {

namespace {

constexpr std::string_view kColumns = "id, url, title, kind, created_at";

constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS history ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "url TEXT NOT NULL, "
    "title TEXT NOT NULL DEFAULT '', "
    "kind TEXT NOT NULL DEFAULT 'user', "
    "created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_history_created_at ON history(created_at);"
    "CREATE INDEX IF NOT EXISTS idx_history_url ON history(url);";

constexpr std::string_view kKeywordCondition =
    "(url LIKE ? ESCAPE '\\' OR title LIKE ? ESCAPE '\\')";

std::int64_t effective_limit(std::optional<std::int64_t> limit) {
  return limit ? std::clamp<std::int64_t>(*limit, 1, kMaxLimit) : kDefaultLimit;
}

std::int64_t effective_offset(std::optional<std::int64_t> offset) {
  return offset && *offset > 0 ? *offset : 0;
}

// The access rule: the store's lock for the whole of `work`, which gets the open connection.
template <class F>
auto with_store(app::AppState& state, F&& work) -> std::invoke_result_t<F, db::Connection&> {
  auto held = state.history_db.lock();
  if (!held) return fail(std::move(held).error());
  std::optional<db::Connection>& slot = **held;
  if (!slot) return fail(std::string(kNotOpenText));
  return std::forward<F>(work)(*slot);
}

Result<std::vector<HistoryEntry>> select_entries(db::Connection& conn, const std::string& sql,
                                                 const std::vector<db::Param>& values) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::move(stmt).error());
  KES_TRY(bind_values(*stmt, values));
  return records::collect_rows<HistoryEntry>(*stmt, records::history_entry_from_row);
}

Result<std::int64_t> count_rows(db::Connection& conn, const std::string& sql,
                                const std::vector<db::Param>& values) {
  return db::query_row(conn, sql, values,
                       [](const db::Statement& row) { return row.get<std::int64_t>(0); });
}

// A filter clause with the index's narrowing for a keyword added to it, when the index narrows.
struct Candidates {
  FilterClause clause;
  bool narrowed = false;
};

Result<Candidates> narrowed(db::Connection& conn, FilterClause clause, std::string_view needle) {
  auto narrowing = search_index::narrow(conn, search_index::ascii_lower(needle));
  if (!narrowing) return fail(std::move(narrowing).error());
  Candidates out{std::move(clause), narrowing->has_value()};
  if (*narrowing) {
    out.clause.text += out.clause.text.empty() ? "WHERE " : " AND ";
    out.clause.text += (*narrowing)->condition;
    for (auto& v : (*narrowing)->values) out.clause.values.push_back(std::move(v));
  }
  return out;
}

// The filter's clause with the index's narrowing, for the statements that run it.
Result<Candidates> filter_with_index(db::Connection& conn, const Filter& filter) {
  FilterClause clause = filter_clause(filter);
  const std::string_view keyword = filter.keyword ? trim_white_space(*filter.keyword) : "";
  if (keyword.empty()) return Candidates{std::move(clause), false};
  return narrowed(conn, std::move(clause), keyword);
}

// The count and the page as the two plain statements give them.
Result<HistoryPage> scanned_page(db::Connection& conn, const FilterClause& clause,
                                 std::optional<std::int64_t> limit,
                                 std::optional<std::int64_t> offset) {
  HistoryPage page;
  auto total = count_rows(conn, "SELECT COUNT(*) FROM history " + clause.text, clause.values);
  if (!total) return fail(std::move(total).error());
  page.total = *total;
  std::vector<db::Param> values = clause.values;
  values.emplace_back(effective_limit(limit));
  values.emplace_back(effective_offset(offset));
  auto items = select_entries(conn,
                              "SELECT " + std::string(kColumns) + " FROM history " + clause.text +
                                  " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                              values);
  if (!items) return fail(std::move(items).error());
  page.items = std::move(*items);
  return page;
}

// The same count and page from one pass over the index's candidates: each candidate row is read
// once (the LIKE test needs its text) in the page order, and only the page's rows are read whole.
Result<HistoryPage> indexed_page(db::Connection& conn, const FilterClause& clause,
                                 std::optional<std::int64_t> limit,
                                 std::optional<std::int64_t> offset) {
  auto stmt =
      conn.prepare("SELECT id FROM history " + clause.text + " ORDER BY created_at DESC, id DESC");
  if (!stmt) return fail(std::move(stmt).error());
  KES_TRY(bind_values(*stmt, clause.values));
  std::vector<std::int64_t> ordered;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(std::move(step).error());
    if (*step == db::Statement::Step::Done) break;
    ordered.push_back(stmt->raw_int(0));
  }
  HistoryPage page;
  page.total = static_cast<std::int64_t>(ordered.size());
  const auto first = static_cast<std::size_t>(std::min(effective_offset(offset), page.total));
  const auto last =
      std::min(ordered.size(), first + static_cast<std::size_t>(effective_limit(limit)));
  if (first >= last) return page;
  std::string placeholders;
  std::vector<db::Param> ids;
  for (std::size_t i = first; i < last; ++i) {
    placeholders += placeholders.empty() ? "?" : ",?";
    ids.emplace_back(ordered[i]);
  }
  auto items = select_entries(conn,
                              "SELECT " + std::string(kColumns) + " FROM history WHERE id IN (" +
                                  placeholders + ") ORDER BY created_at DESC, id DESC",
                              ids);
  if (!items) return fail(std::move(items).error());
  page.items = std::move(*items);
  return page;
}

}  // namespace

std::string like_pattern(std::string_view keyword) {
  std::string pattern = "%";
  for (char c : keyword) {
    if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  return pattern;
}

Result<void> bind_values(db::Statement& statement, const std::vector<db::Param>& values) {
  return statement.bind_all(values);
}

Result<db::Connection> open_file(const std::filesystem::path& file) {
  auto conn = db::Connection::open(file, db::OpenMode::ReadWriteCreate);
  if (!conn) return fail(std::string(kOpenFailedPrefix) + conn.error());
  // On failure the connection closes as it goes out of scope.
  if (auto schema = conn->execute(kSchema); !schema) {
    return fail(std::string(kSchemaFailedPrefix) + schema.error());
  }
  // Keyword queries read their candidate rows scattered over the whole table; mapped pages spare
  // them a read call per page.
  if (auto mapped = conn->execute("PRAGMA mmap_size=1073741824;"); !mapped) {
    return fail(std::string(kSchemaFailedPrefix) + mapped.error());
  }
  if (auto index = search_index::ensure(*conn); !index) {
    return fail(std::string(kSchemaFailedPrefix) + index.error());
  }
  return conn;
}

Result<db::Connection> open(app::AppState& state) {
  auto file = data::user_file(state, "history.db");
  if (!file) return fail(std::move(file).error());
  return open_file(*file);
}

Result<void> init_store(app::AppState& state) {
  auto conn = open(state);
  if (!conn) return fail(std::move(conn).error());
  return state.history_db.with(
      [&](std::optional<db::Connection>& slot) { slot = std::move(*conn); });
}

Result<std::vector<HistoryEntry>> page_query(db::Connection& conn,
                                             std::optional<std::int64_t> limit,
                                             std::optional<std::int64_t> offset) {
  return select_entries(conn,
                        "SELECT " + std::string(kColumns) +
                            " FROM history ORDER BY created_at DESC, id DESC LIMIT ?1 OFFSET ?2",
                        {effective_limit(limit), effective_offset(offset)});
}

Result<std::vector<HistoryEntry>> list(app::AppState& state) {
  return list_page(state, kRecentCount, std::nullopt);
}

Result<std::vector<HistoryEntry>> list_page(app::AppState& state, std::optional<std::int64_t> limit,
                                            std::optional<std::int64_t> offset) {
  return with_store(state, [&](db::Connection& conn) { return page_query(conn, limit, offset); });
}

Result<std::vector<HistoryEntry>> search(app::AppState& state, std::string_view keyword,
                                         std::optional<std::int64_t> limit,
                                         std::optional<std::int64_t> offset) {
  return with_store(state, [&](db::Connection& conn) -> Result<std::vector<HistoryEntry>> {
    FilterClause base{"WHERE (url LIKE ?1 ESCAPE '\\' OR title LIKE ?1 ESCAPE '\\')",
                      {like_pattern(keyword)}};
    Candidates candidates{std::move(base), false};
    if (search_index::char_count(keyword) >= search_index::kMinPageNeedleChars) {
      auto narrowing = narrowed(conn, std::move(candidates.clause), keyword);
      if (!narrowing) return fail(std::move(narrowing).error());
      candidates = std::move(*narrowing);
    }
    FilterClause& clause = candidates.clause;
    // The narrowing's placeholder is ?2 (the next after ?1); limit and offset follow it.
    clause.values.push_back(effective_limit(limit));
    clause.values.push_back(effective_offset(offset));
    return select_entries(conn,
                          "SELECT " + std::string(kColumns) + " FROM history " + clause.text +
                              " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
                          clause.values);
  });
}

Result<void> update_title(app::AppState& state, std::string_view url, std::string_view title) {
  return with_store(state, [&](db::Connection& conn) -> Result<void> {
    auto changed = conn.run(
        "UPDATE history SET title=?1 WHERE rowid=(SELECT rowid FROM history WHERE url=?2 "
        "ORDER BY created_at DESC, id DESC LIMIT 1) AND title<>?1",
        {std::string(title), std::string(url)});
    if (!changed) return fail(std::move(changed).error());
    return {};
  });
}

Result<void> insert_visit(app::AppState& state, std::string_view url, std::string_view title,
                          std::string_view kind, std::int64_t created_at) {
  return with_store(state, [&](db::Connection& conn) -> Result<void> {
    auto inserted =
        conn.run("INSERT INTO history (url, title, kind, created_at) VALUES (?1, ?2, ?3, ?4)",
                 {std::string(url), std::string(title), std::string(kind), created_at});
    if (!inserted) return fail(std::move(inserted).error());
    return {};
  });
}

FilterClause filter_clause(const Filter& filter) {
  std::vector<std::string> conditions;
  FilterClause clause;
  if (filter.from) {
    conditions.emplace_back("created_at >= ?");
    clause.values.emplace_back(*filter.from);
  }
  if (filter.to) {
    conditions.emplace_back("created_at < ?");
    clause.values.emplace_back(*filter.to);
  }
  if (filter.keyword) {
    const std::string_view keyword = trim_white_space(*filter.keyword);
    if (!keyword.empty()) {
      conditions.emplace_back(kKeywordCondition);
      const std::string pattern = like_pattern(keyword);
      clause.values.emplace_back(pattern);
      clause.values.emplace_back(pattern);
    }
  }
  for (const auto& condition : conditions) {
    clause.text += clause.text.empty() ? "WHERE " : " AND ";
    clause.text += condition;
  }
  return clause;
}

Result<HistoryPage> query(app::AppState& state, const Filter& filter,
                          std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  return with_store(state, [&](db::Connection& conn) -> Result<HistoryPage> {
    auto candidates = filter_with_index(conn, filter);
    if (!candidates) return fail(std::move(candidates).error());
    if (candidates->narrowed) return indexed_page(conn, candidates->clause, limit, offset);
    return scanned_page(conn, candidates->clause, limit, offset);
  });
}

Result<std::int64_t> clear(app::AppState& state, std::optional<std::int64_t> before) {
  return with_store(state, [&](db::Connection& conn) {
    if (!before) return search_index::delete_rows(conn, "", {});
    return search_index::delete_rows(conn, "WHERE created_at < ?1", {*before});
  });
}

Result<void> delete_one(app::AppState& state, std::int64_t id) {
  return with_store(state, [&](db::Connection& conn) -> Result<void> {
    auto deleted = conn.run("DELETE FROM history WHERE id = ?1", {id});
    if (!deleted) return fail(std::move(deleted).error());
    return {};
  });
}

Result<std::int64_t> delete_many(app::AppState& state, const std::vector<std::int64_t>& ids) {
  return with_store(state, [&](db::Connection& conn) -> Result<std::int64_t> {
    if (ids.empty()) return std::int64_t{0};
    std::string placeholders;
    std::vector<db::Param> values;
    values.reserve(ids.size());
    for (std::int64_t id : ids) {
      placeholders += placeholders.empty() ? "?" : ",?";
      values.emplace_back(id);
    }
    return search_index::delete_rows(conn, "WHERE id IN (" + placeholders + ")", values);
  });
}

Result<std::int64_t> delete_query(app::AppState& state, const Filter& filter) {
  return with_store(state, [&](db::Connection& conn) -> Result<std::int64_t> {
    auto candidates = filter_with_index(conn, filter);
    if (!candidates) return fail(std::move(candidates).error());
    return search_index::delete_rows(conn, candidates->clause.text, candidates->clause.values);
  });
}

}  // namespace kes::mod_history::store
