#include "mod_history/store.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "data/data.h"
#include "db/trigram_index.h"
#include "mod_history/history_state.h"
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
auto with_store(HistoryState& state, F&& work) -> std::invoke_result_t<F, db::Connection&> {
  auto held = state.history_db.lock();
  if (!held) return fail(std::move(held).error());
  std::optional<db::Connection>& slot = **held;
  if (!slot) return fail(std::string(kNotOpenText));
  return std::forward<F>(work)(*slot);
}

// The statements of one page in one read transaction: on its own each statement takes and drops
// the file's shared lock, a few system calls each, which cost more than a short page walk; and
// together they read one state of the file.
template <class F>
auto in_one_read(db::Connection& conn, F&& work) -> std::invoke_result_t<F> {
  auto read = db::Transaction::begin(conn);
  if (!read) return fail(std::move(read).error());
  auto out = std::forward<F>(work)();
  if (!out) return out;  // the transaction ends unchanged
  KES_TRY(read->commit());
  return out;
}

Result<std::vector<HistoryEntry>> select_entries(db::Connection& conn, const std::string& sql,
                                                 const std::vector<db::Param>& values) {
  // Kept by the connection: a keystroke runs the same few statements again.
  auto stmt = conn.reuse(sql);
  if (!stmt) return fail(std::move(stmt).error());
  KES_TRY(bind_values(**stmt, values));
  return records::collect_rows<HistoryEntry>(**stmt, records::history_entry_from_row);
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

// The count and the page as the two plain statements give them, the page pinned to the
// created_at index.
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
  auto items =
      select_entries(conn, search_index::newest_sql(kColumns, clause.text) + " OFFSET ?", values);
  if (!items) return fail(std::move(items).error());
  page.items = std::move(*items);
  return page;
}

// Conditions joined by AND, with their values in placeholder order.
struct Conditions {
  std::vector<std::string> text;
  std::vector<db::Param> values;

  void add(std::string condition, std::vector<db::Param> more = {}) {
    text.push_back(std::move(condition));
    for (auto& v : more) values.push_back(std::move(v));
  }
  void add(const Conditions& other) {
    text.insert(text.end(), other.text.begin(), other.text.end());
    values.insert(values.end(), other.values.begin(), other.values.end());
  }
  std::string where() const {
    std::string out;
    for (const auto& t : text) out += (out.empty() ? "WHERE " : " AND ") + t;
    return out;
  }
  std::vector<db::Param> with(std::vector<db::Param> tail) const {
    std::vector<db::Param> out = values;
    for (auto& v : tail) out.push_back(std::move(v));
    return out;
  }
};

// A stretch of created_at, [from, to).
struct Span {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
};

// One bound at each end: with two lower bounds the planner walks the index from one of them and
// tests the other row by row, which for a window inside a time range reads the whole range.
Conditions range_of(const Span& span) {
  Conditions range;
  if (span.from) range.add("created_at >= ?", {*span.from});
  if (span.to) range.add("created_at < ?", {*span.to});
  return range;
}

Conditions range_of(const Filter& filter) {
  return range_of(Span{filter.from, filter.to});
}

// The span from `from` on, inside `span`.
Span from_on(const Span& span, std::int64_t from) {
  return {span.from ? std::max(*span.from, from) : from, span.to};
}

// The span before `to`, inside `span`.
Span before(const Span& span, std::int64_t to) {
  return {span.from, span.to ? std::min(*span.to, to) : to};
}

Conditions like_of(std::string_view keyword) {
  const std::string pattern = like_pattern(keyword);
  Conditions like;
  like.add(std::string(kKeywordCondition), {pattern, pattern});
  return like;
}

// Offsets beyond this are answered by the plain statement (no page walk that deep is typed).
constexpr std::int64_t kDeepOffset = 10'000'000;
// Above this share of hits among the rows walked, the plain count beats the index's candidates
// (a look-up by rowid per candidate against a sequential read per row).
constexpr double kDenseShare = 0.2;

struct KeywordPage {
  std::vector<HistoryEntry> items;
  // Hits per row among the rows the first step walked; none when it walked every row in range.
  std::optional<double> share;
  // The index's narrowing, when the second step asked for it.
  std::optional<std::optional<search_index::Narrowing>> narrowing;
};

// The created_at that ends a walk window (none when the rows in range are fewer), remembered
// while nothing in the file changes.
Result<std::optional<std::int64_t>> walk_cutoff(db::Connection& conn, const Conditions& range,
                                                std::int64_t window) {
  static db::UnchangedFileMemo memo;
  std::string key = range.where() + " " + std::to_string(window);
  for (const auto& v : range.values) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) key += " " + std::to_string(*n);
  }
  return memo.get(conn, key, [&]() -> Result<std::optional<std::int64_t>> {
    auto cut =
        db::query_row(conn, search_index::cutoff_sql(range.where()), range.with({window - 1}),
                      [](const db::Statement& row) { return row.get<std::int64_t>(0); });
    if (cut) return std::optional<std::int64_t>(*cut);
    if (cut.error() == db::kNoRowsText) return std::optional<std::int64_t>();
    return fail(std::move(cut).error());
  });
}

// A keyword page in two steps. First the plain statement's own walk, newest first along the
// created_at index, but only over the newest rows of the walk window: hits dense enough fill the
// page there, at the plain statement's cost, whatever the store's size. Otherwise the page goes
// on among the older rows: walked on when the hits seen promise the rest soon, else taken from
// the search index's candidates and sorted (rare hits, where the walk would read the whole table).
Result<KeywordPage> keyword_page(db::Connection& conn, const Span& span, const Conditions& like,
                                 std::string_view needle, std::int64_t limit, std::int64_t offset,
                                 bool want_share) {
  const std::int64_t wanted = limit + offset;
  const std::int64_t window = search_index::walk_window(wanted);
  auto cutoff = walk_cutoff(conn, range_of(span), window);
  if (!cutoff) return fail(std::move(cutoff).error());
  Conditions first = range_of(*cutoff ? from_on(span, **cutoff) : span);
  first.add(like);
  auto rows =
      select_entries(conn, search_index::newest_sql(kColumns, first.where()), first.with({wanted}));
  if (!rows) return fail(std::move(rows).error());
  KeywordPage page;
  const auto found = static_cast<std::int64_t>(rows->size());
  if (found < wanted && *cutoff) {
    // The rows older than the window.
    const std::int64_t need = wanted - found;
    bool walk_on = false;
    if (found > 0) {
      auto span = count_rows(
          conn, "SELECT (SELECT max(id) FROM history) - (SELECT min(id) FROM history) + 1", {});
      if (!span) return fail(std::move(span).error());
      const double share = static_cast<double>(found) / static_cast<double>(window);
      // Walking on reads about need / share rows; the index reads its posting lists and looks
      // each of about share * span hits up, at about twice the cost a row.
      walk_on = static_cast<double>(need) / share < 2.0 * share * static_cast<double>(*span);
    }
    std::optional<search_index::Narrowing> narrowing;
    if (!walk_on) {
      auto narrowed = search_index::narrow(conn, search_index::ascii_lower(needle));
      if (!narrowed) return fail(std::move(narrowed).error());
      narrowing = std::move(*narrowed);
      page.narrowing = narrowing;
    }
    Conditions rest;
    if (narrowing) rest.add(narrowing->condition, narrowing->values);
    rest.add(range_of(before(span, **cutoff)));
    rest.add(like);
    const std::string sql = narrowing ? search_index::candidates_sql(kColumns, rest.where())
                                      : search_index::newest_sql(kColumns, rest.where());
    auto more = select_entries(conn, sql, rest.with({need}));
    if (!more) return fail(std::move(more).error());
    for (auto& e : *more) rows->push_back(std::move(e));
    page.share = static_cast<double>(found) / static_cast<double>(window);
  } else if (want_share && *cutoff) {
    // The page filled within the window: the share among the rows down to its last hit.
    const Conditions walked = range_of(from_on(span, rows->back().created_at));
    auto passed = count_rows(conn, search_index::walked_sql(walked.where()), walked.values);
    if (!passed) return fail(std::move(passed).error());
    page.share =
        static_cast<double>(found) / static_cast<double>(std::max<std::int64_t>(*passed, 1));
  }
  const auto from = std::min<std::size_t>(static_cast<std::size_t>(offset), rows->size());
  page.items.assign(std::make_move_iterator(rows->begin() + static_cast<std::ptrdiff_t>(from)),
                    std::make_move_iterator(rows->end()));
  return page;
}

// The matches of a one-letter keyword, which most rows hold: the character counts of the
// buckets wholly inside the time range, and the rows of the range's partial buckets at either
// end counted as the plain statement counts them. None when no bucket lies wholly inside.
Result<std::optional<std::int64_t>> letter_total(db::Connection& conn, int bit,
                                                 std::optional<std::int64_t> from,
                                                 std::optional<std::int64_t> to,
                                                 const Conditions& like) {
  constexpr int shift = search_index::kCharBucketShift;
  constexpr std::int64_t width = std::int64_t{1} << shift;
  // Bucket b holds created_at in [b << shift, (b + 1) << shift).
  const std::int64_t first = from ? (*from >> shift) + ((*from & (width - 1)) != 0 ? 1 : 0)
                                  : std::numeric_limits<std::int64_t>::min() >> shift;
  const std::int64_t last =
      to ? (*to >> shift) - 1 : std::numeric_limits<std::int64_t>::max() >> shift;
  if (first > last) return std::optional<std::int64_t>();
  auto total = count_rows(conn, search_index::char_count_sql(), {std::int64_t{bit}, first, last});
  if (!total) return fail(std::move(total).error());
  const auto plain_count = [&](std::int64_t lo, std::int64_t hi) -> Result<std::int64_t> {
    Conditions edge;
    edge.add("created_at >= ?", {lo});
    edge.add("created_at < ?", {hi});
    edge.add(like);
    return count_rows(conn, search_index::walked_sql(edge.where()), edge.values);
  };
  if (from && *from < first * width) {
    auto head = plain_count(*from, first * width);
    if (!head) return fail(std::move(head).error());
    *total += *head;
  }
  if (to && (last + 1) * width < *to) {
    auto tail = plain_count((last + 1) * width, *to);
    if (!tail) return fail(std::move(tail).error());
    *total += *tail;
  }
  return std::optional<std::int64_t>(*total);
}

// The number of matches: the plain count, or the index's candidates tested one by one when the
// hits are rare enough for their look-ups to beat reading every row.
Result<std::int64_t> keyword_total(db::Connection& conn, const Filter& filter,
                                   const Conditions& range, const Conditions& like,
                                   std::string_view needle, const KeywordPage& page) {
  if (auto bit = search_index::char_bit(needle)) {
    auto total = letter_total(conn, *bit, filter.from, filter.to, like);
    if (!total) return fail(std::move(total).error());
    if (*total) return **total;
  }
  std::optional<search_index::Narrowing> narrowing;
  if (page.narrowing) {
    narrowing = *page.narrowing;
  } else if (page.share && *page.share < kDenseShare) {
    auto narrowed = search_index::narrow(conn, search_index::ascii_lower(needle));
    if (!narrowed) return fail(std::move(narrowed).error());
    narrowing = std::move(*narrowed);
  }
  Conditions all;
  if (narrowing) all.add(narrowing->condition, narrowing->values);
  all.add(range);
  all.add(like);
  return count_rows(conn,
                    std::string("SELECT COUNT(*) FROM history ") +
                        (narrowing ? "NOT INDEXED " : "") + all.where(),
                    all.values);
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

Result<db::Connection> open(HistoryState& state) {
  auto file = data::user_file(state, "history.db");
  if (!file) return fail(std::move(file).error());
  return open_file(*file);
}

Result<void> init_store(HistoryState& state) {
  auto conn = open(state);
  if (!conn) return fail(std::move(conn).error());
  return state.history_db.with(
      [&](std::optional<db::Connection>& slot) { slot = std::move(*conn); });
}

Result<std::vector<HistoryEntry>> page_query(db::Connection& conn,
                                             std::optional<std::int64_t> limit,
                                             std::optional<std::int64_t> offset) {
  return select_entries(conn, search_index::newest_sql(kColumns, "") + " OFFSET ?",
                        {effective_limit(limit), effective_offset(offset)});
}

Result<std::vector<HistoryEntry>> list(HistoryState& state) {
  return list_page(state, kRecentCount, std::nullopt);
}

Result<std::vector<HistoryEntry>> list_page(HistoryState& state, std::optional<std::int64_t> limit,
                                            std::optional<std::int64_t> offset) {
  return with_store(state, [&](db::Connection& conn) { return page_query(conn, limit, offset); });
}

Result<std::vector<HistoryEntry>> search(HistoryState& state, std::string_view keyword,
                                         std::optional<std::int64_t> limit,
                                         std::optional<std::int64_t> offset) {
  return with_store(state, [&](db::Connection& conn) {
    return in_one_read(conn, [&]() -> Result<std::vector<HistoryEntry>> {
      const Conditions like = like_of(keyword);
      const std::int64_t lim = effective_limit(limit);
      const std::int64_t off = effective_offset(offset);
      if (off > kDeepOffset) {
        return select_entries(conn, search_index::newest_sql(kColumns, like.where()) + " OFFSET ?",
                              like.with({lim, off}));
      }
      auto page = keyword_page(conn, Span{}, like, keyword, lim, off, false);
      if (!page) return fail(std::move(page).error());
      return std::move(page->items);
    });
  });
}

Result<void> update_title(HistoryState& state, std::string_view url, std::string_view title) {
  return with_store(state, [&](db::Connection& conn) -> Result<void> {
    auto changed = conn.run(
        "UPDATE history SET title=?1 WHERE rowid=(SELECT rowid FROM history WHERE url=?2 "
        "ORDER BY created_at DESC, id DESC LIMIT 1) AND title<>?1",
        {std::string(title), std::string(url)});
    if (!changed) return fail(std::move(changed).error());
    return {};
  });
}

Result<void> insert_visit(HistoryState& state, std::string_view url, std::string_view title,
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

Result<HistoryPage> query(HistoryState& state, const Filter& filter,
                          std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  return with_store(state, [&](db::Connection& conn) {
    return in_one_read(conn, [&]() -> Result<HistoryPage> {
      const std::string_view keyword = filter.keyword ? trim_white_space(*filter.keyword) : "";
      const std::int64_t off = effective_offset(offset);
      if (keyword.empty() || off > kDeepOffset) {
        return scanned_page(conn, filter_clause(filter), limit, offset);
      }
      const Conditions range = range_of(filter);
      const Conditions like = like_of(keyword);
      auto page = keyword_page(conn, Span{filter.from, filter.to}, like, keyword,
                               effective_limit(limit), off, true);
      if (!page) return fail(std::move(page).error());
      auto total = keyword_total(conn, filter, range, like, keyword, *page);
      if (!total) return fail(std::move(total).error());
      return HistoryPage{*total, std::move(page->items)};
    });
  });
}

Result<std::int64_t> clear(HistoryState& state, std::optional<std::int64_t> before) {
  return with_store(state, [&](db::Connection& conn) {
    if (!before) return search_index::delete_rows(conn, "", {});
    return search_index::delete_rows(conn, "WHERE created_at < ?1", {*before});
  });
}

Result<void> delete_one(HistoryState& state, std::int64_t id) {
  return with_store(state, [&](db::Connection& conn) -> Result<void> {
    auto deleted = conn.run("DELETE FROM history WHERE id = ?1", {id});
    if (!deleted) return fail(std::move(deleted).error());
    return {};
  });
}

Result<std::int64_t> delete_many(HistoryState& state, const std::vector<std::int64_t>& ids) {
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

Result<std::int64_t> delete_query(HistoryState& state, const Filter& filter) {
  return with_store(state, [&](db::Connection& conn) -> Result<std::int64_t> {
    auto candidates = filter_with_index(conn, filter);
    if (!candidates) return fail(std::move(candidates).error());
    return search_index::delete_rows(conn, candidates->clause.text, candidates->clause.values);
  });
}

}  // namespace kes::mod_history::store
