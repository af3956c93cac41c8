// The history store: every recorded visit in user/history.db, its listings, filtered pages and
// deletions. The connection lives in HistoryState.history_db; every operation that takes the
// application follows one access rule: take that lock, answer the poisoned-lock text or
// "历史数据库未初始化" when there is nothing to work on, and otherwise hold the lock for the whole
// operation. Database failures come back as SQLite's own messages. No other module holds history
// SQL: visits and titles are written through insert_visit and update_title.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "records/history.h"
#include "util/result.h"

namespace kes::mod_history {
struct HistoryState;
}

namespace kes::mod_history::store {

inline constexpr std::string_view kNotOpenText = "历史数据库未初始化";
inline constexpr std::string_view kOpenFailedPrefix = "打开历史数据库失败: ";
inline constexpr std::string_view kSchemaFailedPrefix = "初始化历史表失败: ";

// Page sizes: 500 rows when the caller names none, never more than 5000.
inline constexpr std::int64_t kDefaultLimit = 500;
inline constexpr std::int64_t kMaxLimit = 5000;
// The application menu's recent-history list.
inline constexpr std::int64_t kRecentCount = 10;

using records::HistoryEntry;
using records::HistoryPage;

// The history filter: `from` inclusive, `to` exclusive (Unix seconds), and a keyword that the url
// or the title must contain (trimmed of Unicode white space; empty filters nothing).
struct Filter {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
  std::optional<std::string> keyword;
};

// The text that follows "FROM history" (empty, or "WHERE " and the conditions) with the values of
// its "?" placeholders in order.
struct FilterClause {
  std::string text;
  std::vector<db::Param> values;
};

// Opens <data folder>/user/history.db (creating the folder and the file), applies the schema and
// makes sure the search index exists. Init stores the result in HistoryState.history_db.
Result<db::Connection> open(HistoryState& state);
// Init's step: opens the store and puts the connection in HistoryState.history_db (the program's
// init and kes-invoke's both run this).
Result<void> init_store(HistoryState& state);
// The same as open() on a given file; kes-invoke and the benchmark open files this way too.
Result<db::Connection> open_file(const std::filesystem::path& file);

// Binds `values` to placeholders 1, 2, ... (the db layer's parameter list).
Result<void> bind_values(db::Statement& statement, const std::vector<db::Param>& values);

// The LIKE pattern for a keyword: "\", "%" and "_" escaped with "\" (the text is data, not a
// pattern), wrapped in "%...%". Used with ESCAPE '\'.
std::string like_pattern(std::string_view keyword);

// The newest-first page on a connection whose lock the caller holds.
Result<std::vector<HistoryEntry>> page_query(db::Connection& conn,
                                             std::optional<std::int64_t> limit,
                                             std::optional<std::int64_t> offset);

// The ten newest visits (the application menu's recent-history list).
Result<std::vector<HistoryEntry>> list(HistoryState& state);
// history_list: the newest-first page.
Result<std::vector<HistoryEntry>> list_page(HistoryState& state, std::optional<std::int64_t> limit,
                                            std::optional<std::int64_t> offset);
// history_search: rows whose url or title contains `keyword` exactly as given (not trimmed).
Result<std::vector<HistoryEntry>> search(HistoryState& state, std::string_view keyword,
                                         std::optional<std::int64_t> limit,
                                         std::optional<std::int64_t> offset);
// Sets the title of the newest row of `url` (the higher id among rows of the same second) when it
// differs; an unknown url changes nothing.
Result<void> update_title(HistoryState& state, std::string_view url, std::string_view title);
// Records one visit.
Result<void> insert_visit(HistoryState& state, std::string_view url, std::string_view title,
                          std::string_view kind, std::int64_t created_at);

// Pure: the filter as a clause and its values.
FilterClause filter_clause(const Filter& filter);
// history_query: the number of all matches and one page of them, under one hold of the lock.
Result<HistoryPage> query(HistoryState& state, const Filter& filter,
                          std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);
// Deletes the rows older than `before` (rows at exactly `before` stay), or every row.
Result<std::int64_t> clear(HistoryState& state, std::optional<std::int64_t> before);
// Deletes one row; no row with that id is no failure.
Result<void> delete_one(HistoryState& state, std::int64_t id);
// Deletes the listed rows in one statement; an empty list deletes nothing and runs no statement.
Result<std::int64_t> delete_many(HistoryState& state, const std::vector<std::int64_t>& ids);
// Deletes every row that matches the filter (all rows for an empty filter).
Result<std::int64_t> delete_query(HistoryState& state, const Filter& filter);

}  // namespace kes::mod_history::store
