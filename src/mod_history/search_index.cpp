#include "mod_history/search_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <set>

#include "db/trigram_index.h"

namespace kes::mod_history::search_index {

namespace {

// The most trigrams of a needle that one lookup intersects.
constexpr std::size_t kMaxTrigrams = 4;

// What the index holds for a row: the lower-cased text and two U+0001 after it.
#define KES_INDEXED(column) "lower(" column ")||char(1,1)"

constexpr std::string_view kCreateTable =
    "CREATE VIRTUAL TABLE history_fts USING fts5(url, title, "
    "tokenize='trigram case_sensitive 1', detail=none, content='');";

constexpr std::string_view kInsertTrigger =
    "CREATE TRIGGER history_fts_ai AFTER INSERT ON history BEGIN "
    "INSERT INTO history_fts(rowid, url, title) VALUES "
    "(new.id, " KES_INDEXED("new.url") ", " KES_INDEXED("new.title") "); END;";

constexpr std::string_view kDeleteTrigger =
    "CREATE TRIGGER history_fts_ad AFTER DELETE ON history BEGIN "
    "INSERT INTO history_fts(history_fts, rowid, url, title) VALUES "
    "('delete', old.id, " KES_INDEXED("old.url") ", " KES_INDEXED("old.title") "); END;";

// The id is in the list as well: the index is keyed by it.
constexpr std::string_view kUpdateTrigger =
    "CREATE TRIGGER history_fts_au AFTER UPDATE OF id, url, title ON history BEGIN "
    "INSERT INTO history_fts(history_fts, rowid, url, title) VALUES "
    "('delete', old.id, " KES_INDEXED("old.url") ", " KES_INDEXED("old.title") "); "
    "INSERT INTO history_fts(rowid, url, title) VALUES "
    "(new.id, " KES_INDEXED("new.url") ", " KES_INDEXED("new.title") "); END;";

constexpr std::string_view kRefill =
    "INSERT INTO history_fts(rowid, url, title) SELECT id, " KES_INDEXED("url") ", " KES_INDEXED(
        "title") " FROM history;";

#undef KES_INDEXED

constexpr std::string_view kEmptyIndex =
    "INSERT INTO history_fts(history_fts) VALUES('delete-all');";

// The connection's own read-only view of the index's term list (never stored in the file).
constexpr std::string_view kTermView =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.history_fts_terms "
    "USING fts5vocab(main, history_fts, row);";

// The characters of the character counts, bit 0 first.
constexpr std::string_view kCountedChars = "abcdefghijklmnopqrstuvwxyz0123456789";

// The counted characters as (number, LIKE pattern) rows, bit 0 first.
std::string counted_chars() {
  std::string values;
  for (std::size_t bit = 0; bit < kCountedChars.size(); ++bit) {
    values += values.empty() ? "VALUES " : ",";
    values += "(" + std::to_string(bit) + ",'%" + kCountedChars[bit] + "%')";
  }
  return values;
}

// Whether `row` ("new", "old" or "history") holds the counted character of `pattern`, by the
// keyword condition of the page's statements.
std::string holds(std::string_view row, std::string_view pattern) {
  const std::string r(row), p(pattern);
  return r + ".url LIKE " + p + " ESCAPE '\\' OR " + r + ".title LIKE " + p + " ESCAPE '\\'";
}

// The numbers of the counted characters that `row` ("new" or "old") holds.
std::string counted_chars_of(std::string_view row) {
  return "SELECT column1 AS ch FROM (" + counted_chars() + ") WHERE " + holds(row, "column2");
}

std::string bucket_of(std::string_view row) {
  return std::string(row) + ".created_at >> " + std::to_string(kCharBucketShift);
}

constexpr std::string_view kCharNames =
    "'history_char_buckets', 'history_char_buckets_ai', 'history_char_buckets_ad', "
    "'history_char_buckets_au'";

std::string char_count_added(std::string_view row) {
  return "INSERT INTO history_char_buckets(ch, bucket, rows) SELECT ch, " + bucket_of(row) +
         ", 1 FROM (" + counted_chars_of(row) +
         ") WHERE 1 ON CONFLICT(ch, bucket) DO UPDATE SET rows = rows + 1;";
}

std::string char_count_removed(std::string_view row) {
  const std::string bucket = bucket_of(row);
  return "UPDATE history_char_buckets SET rows = rows - 1 WHERE bucket = " + bucket +
         " AND ch IN (" + counted_chars_of(row) +
         "); DELETE FROM history_char_buckets WHERE bucket = " + bucket + " AND rows <= 0;";
}

std::string char_insert_trigger() {
  return "CREATE TRIGGER history_char_buckets_ai AFTER INSERT ON history BEGIN " +
         char_count_added("new") + " END;";
}

std::string char_delete_trigger() {
  return "CREATE TRIGGER history_char_buckets_ad AFTER DELETE ON history BEGIN " +
         char_count_removed("old") + " END;";
}

std::string char_update_trigger() {
  return "CREATE TRIGGER history_char_buckets_au AFTER UPDATE OF url, title, created_at ON "
         "history BEGIN " +
         char_count_removed("old") + " " + char_count_added("new") + " END;";
}

// kes_char_mask(url, title): the counted characters either text holds, as bits, read as LIKE
// reads them: ASCII letters of either case and digits, each text up to its first U+0000 (LIKE
// compares zero-ended texts, and no byte of a longer UTF-8 character is ASCII); NULL holds none.
// The refill's own: the triggers keep to LIKE, so that the sqlite3 tool can write the file.
void char_mask(sqlite3_context* context, int count, sqlite3_value** values) {
  static const auto bit_of = [] {
    std::array<std::int8_t, 256> bits;
    bits.fill(-1);
    for (std::size_t bit = 0; bit < kCountedChars.size(); ++bit) {
      const auto c = static_cast<unsigned char>(kCountedChars[bit]);
      bits[c] = static_cast<std::int8_t>(bit);
      if (c >= 'a' && c <= 'z') bits[c - 'a' + 'A'] = static_cast<std::int8_t>(bit);
    }
    return bits;
  }();
  std::uint64_t mask = 0;
  for (int i = 0; i < count; ++i) {
    const unsigned char* text = sqlite3_value_text(values[i]);
    if (!text) continue;
    for (; *text; ++text) {
      if (const int bit = bit_of[*text]; bit >= 0) mask |= std::uint64_t{1} << bit;
    }
  }
  sqlite3_result_int64(context, static_cast<sqlite3_int64>(mask));
}

// Empties the character counts and counts every row again, in one pass over the rows: each
// row's character set, then one count a bucket and character. (Grouped in SQL, rows whose sets
// nearly all differ made one sorted entry a row and character.) kes_char_mask is defined on the
// connection by ensure(), before any statement runs (SQLite refuses a new function while one
// does).
Result<void> refill_char_counts(db::Connection& conn) {
  KES_TRY(conn.execute("DELETE FROM history_char_buckets;"));
  using Counts = std::array<std::int64_t, kCountedChars.size()>;
  std::map<std::int64_t, Counts> buckets;
  {
    auto rows =
        conn.prepare("SELECT " + bucket_of("history") + ", kes_char_mask(url, title) FROM history");
    if (!rows) return fail(std::move(rows).error());
    // Rows come mostly in the order of their time: the last bucket is looked up once.
    Counts* counts = nullptr;
    std::int64_t counted_bucket = 0;
    for (;;) {
      auto step = rows->step();
      if (!step) return fail(std::move(step).error());
      if (*step == db::Statement::Step::Done) break;
      const std::int64_t bucket = rows->raw_int(0);
      auto mask = static_cast<std::uint64_t>(rows->raw_int(1));
      if (mask == 0) continue;
      if (!counts || bucket != counted_bucket) {
        counts = &buckets.try_emplace(bucket, Counts{}).first->second;
        counted_bucket = bucket;
      }
      for (; mask != 0; mask &= mask - 1)
        ++(*counts)[static_cast<std::size_t>(std::countr_zero(mask))];
    }
  }
  auto insert =
      conn.prepare("INSERT INTO history_char_buckets(ch, bucket, rows) VALUES (?1, ?2, ?3)");
  if (!insert) return fail(std::move(insert).error());
  for (const auto& [bucket, counts] : buckets) {
    for (std::size_t ch = 0; ch < counts.size(); ++ch) {
      if (counts[ch] == 0) continue;
      KES_TRY(insert->reset());
      KES_TRY(insert->bind_all({static_cast<std::int64_t>(ch), bucket, counts[ch]}));
      auto step = insert->step();
      if (!step) return fail(std::move(step).error());
    }
  }
  return {};
}

Result<std::int64_t> count(db::Connection& conn, std::string sql,
                           const std::vector<db::Param>& values) {
  return db::query_row(conn, sql, values,
                       [](const db::Statement& row) { return row.get<std::int64_t>(0); });
}

// Offsets of the starts of the UTF-8 characters of `text` (the text is valid UTF-8).
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

Narrowing match_condition(std::string expression) {
  return {"id IN (SELECT rowid FROM history_fts WHERE history_fts MATCH ?)",
          {std::move(expression)}};
}

// Every indexed term that begins with `prefix`, or none when there are more than kMaxPrefixTerms.
Result<std::optional<std::vector<std::string>>> prefix_terms(db::Connection& conn,
                                                             std::string_view prefix) {
  // The smallest text above every text that begins with `prefix`: its last byte raised by one
  // (UTF-8 has no 0xFF byte, so this never carries).
  std::string above(prefix);
  above.back() = static_cast<char>(static_cast<unsigned char>(above.back()) + 1);
  auto stmt = conn.prepare(
      "SELECT term FROM temp.history_fts_terms WHERE term >= ?1 AND term < ?2 ORDER BY term "
      "LIMIT ?3");
  if (!stmt) return fail(std::move(stmt).error());
  KES_TRY(stmt->bind_all({std::string(prefix), std::move(above), kMaxPrefixTerms + 1}));
  std::vector<std::string> terms;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(std::move(step).error());
    if (*step == db::Statement::Step::Done) break;
    terms.push_back(stmt->raw_text(0));
  }
  if (static_cast<std::int64_t>(terms.size()) > kMaxPrefixTerms) {
    return std::optional<std::vector<std::string>>();
  }
  return std::optional<std::vector<std::string>>(std::move(terms));
}

std::int64_t g_walk_rows = 4000;
std::int64_t g_walk_per_wanted = 20;

}  // namespace

std::int64_t walk_window(std::int64_t wanted) {
  return std::max(g_walk_rows, wanted * g_walk_per_wanted);
}

void set_walk_window(std::int64_t rows, std::int64_t per_wanted) {
  g_walk_rows = std::max<std::int64_t>(rows, 1);
  g_walk_per_wanted = std::max<std::int64_t>(per_wanted, 1);
}

// INDEXED BY: a planner that prefers a scan and a sort of every hit (newer SQLite builds do, for
// some keywords) would read the whole table before the first row of the page.
std::string cutoff_sql(std::string_view where) {
  return "SELECT created_at FROM history INDEXED BY idx_history_created_at " + std::string(where) +
         " ORDER BY created_at DESC, id DESC LIMIT 1 OFFSET ?";
}

std::string newest_sql(std::string_view columns, std::string_view where) {
  return "SELECT " + std::string(columns) + " FROM history INDEXED BY idx_history_created_at " +
         std::string(where) + " ORDER BY created_at DESC, id DESC LIMIT ?";
}

std::string walked_sql(std::string_view where) {
  return "SELECT COUNT(*) FROM history INDEXED BY idx_history_created_at " + std::string(where);
}

// NOT INDEXED leaves the rowid look-ups of the candidates and forbids the created_at index, which
// would walk every row and test each against the candidate list.
std::string candidates_sql(std::string_view columns, std::string_view where) {
  return "SELECT " + std::string(columns) + " FROM history NOT INDEXED " + std::string(where) +
         " ORDER BY created_at DESC, id DESC LIMIT ?";
}

std::size_t char_count(std::string_view text) {
  return char_starts(text).size();
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<void> ensure(db::Connection& conn) {
  if (sqlite3_create_function_v2(conn.raw(), "kes_char_mask", 2,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                 char_mask, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(conn.last_error());
  }
  auto present = count(conn,
                       "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('history_fts', "
                       "'history_fts_ai', 'history_fts_ad', 'history_fts_au')",
                       {});
  if (!present) return fail(std::move(present).error());
  if (*present != 4) {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx).error());
    KES_TRY(conn.execute(
        "DROP TRIGGER IF EXISTS history_fts_ai; DROP TRIGGER IF EXISTS history_fts_ad; "
        "DROP TRIGGER IF EXISTS history_fts_au; DROP TABLE IF EXISTS history_fts;"));
    KES_TRY(conn.execute(kCreateTable));
    KES_TRY(conn.execute(kRefill));
    KES_TRY(conn.execute(kInsertTrigger));
    KES_TRY(conn.execute(kDeleteTrigger));
    KES_TRY(conn.execute(kUpdateTrigger));
    KES_TRY(tx->commit());
  }
  auto counted = count(
      conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + std::string(kCharNames) + ")",
      {});
  if (!counted) return fail(std::move(counted).error());
  if (*counted != 4) {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return fail(std::move(tx).error());
    // Earlier builds counted the character sets of all rows, with no time: gone for good.
    KES_TRY(conn.execute(
        "DROP TRIGGER IF EXISTS history_chars_ai; DROP TRIGGER IF EXISTS history_chars_ad; "
        "DROP TRIGGER IF EXISTS history_chars_au; DROP TABLE IF EXISTS history_char_counts; "
        "DROP TRIGGER IF EXISTS history_char_buckets_ai; "
        "DROP TRIGGER IF EXISTS history_char_buckets_ad; "
        "DROP TRIGGER IF EXISTS history_char_buckets_au; "
        "DROP TABLE IF EXISTS history_char_buckets; "
        "CREATE TABLE history_char_buckets(ch INTEGER NOT NULL, bucket INTEGER NOT NULL, "
        "rows INTEGER NOT NULL, PRIMARY KEY(ch, bucket)) WITHOUT ROWID;"));
    KES_TRY(refill_char_counts(conn));
    KES_TRY(conn.execute(char_insert_trigger()));
    KES_TRY(conn.execute(char_delete_trigger()));
    KES_TRY(conn.execute(char_update_trigger()));
    KES_TRY(tx->commit());
  }
  return conn.execute(kTermView);
}

std::optional<int> char_bit(std::string_view keyword) {
  if (keyword.size() != 1) return std::nullopt;
  char c = keyword[0];
  if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::size_t at = kCountedChars.find(c);
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<int>(at);
}

std::string char_count_sql() {
  return "SELECT coalesce(sum(rows), 0) FROM history_char_buckets WHERE ch = ?1 AND bucket >= ?2 "
         "AND bucket <= ?3";
}

Result<std::optional<Narrowing>> narrow(db::Connection& conn, std::string_view needle) {
  // FTS5 strings end at U+0000, so such a needle is left to the LIKE condition alone.
  if (needle.find('\0') != std::string_view::npos) return std::optional<Narrowing>();
  const auto starts = char_starts(needle);
  if (starts.empty()) return std::optional<Narrowing>();
  if (starts.size() >= 3) {
    // A row that holds the needle holds each of its trigrams. A few of them, spread over the
    // needle, narrow about as well as all of them, and the AND of long posting lists is what
    // costs.
    const std::size_t count = starts.size() - 2;
    std::set<std::string> trigrams;
    for (std::size_t k = 0; k < kMaxTrigrams; ++k) {
      const std::size_t i = count == 1 ? 0 : k * (count - 1) / (kMaxTrigrams - 1);
      const std::size_t end = i + 3 < starts.size() ? starts[i + 3] : needle.size();
      trigrams.insert(std::string(needle.substr(starts[i], end - starts[i])));
    }
    std::vector<std::string> parts;
    for (const auto& t : trigrams) parts.push_back(db::fts_string(t));
    return std::optional<Narrowing>(match_condition(join(parts, " AND ")));
  }
  // One or two characters: the row must hold an indexed trigram that begins with them.
  auto terms = prefix_terms(conn, needle);
  if (!terms) return fail(std::move(terms).error());
  if (!*terms) return std::optional<Narrowing>();
  if ((*terms)->empty()) return std::optional<Narrowing>(Narrowing{"0", {}});
  std::vector<std::string> parts;
  for (const auto& t : **terms) parts.push_back(db::fts_string(t));
  return std::optional<Narrowing>(match_condition(join(parts, " OR ")));
}

Result<std::int64_t> delete_rows(db::Connection& conn, std::string_view where,
                                 const std::vector<db::Param>& values) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(std::move(tx).error());
  bool bulk = where.empty();
  if (!bulk) {
    auto total = count(conn, "SELECT COUNT(*) FROM history", {});
    if (!total) return fail(std::move(total).error());
    auto matching = count(conn, "SELECT COUNT(*) FROM history " + std::string(where), values);
    if (!matching) return fail(std::move(matching).error());
    bulk = *matching * 2 > *total;
  }
  if (bulk) {
    KES_TRY(conn.execute("DROP TRIGGER history_fts_ad; DROP TRIGGER history_char_buckets_ad;"));
  }
  std::string sql = "DELETE FROM history";
  if (!where.empty()) sql += " " + std::string(where);
  auto deleted = conn.run(sql, values);
  if (!deleted) return fail(std::move(deleted).error());
  if (bulk) {
    KES_TRY(conn.execute(kEmptyIndex));
    if (!where.empty()) KES_TRY(conn.execute(kRefill));
    if (where.empty()) {
      KES_TRY(conn.execute("DELETE FROM history_char_buckets;"));
    } else {
      KES_TRY(refill_char_counts(conn));
    }
    KES_TRY(conn.execute(kDeleteTrigger));
    KES_TRY(conn.execute(char_delete_trigger()));
  }
  KES_TRY(tx->commit());
  return *deleted;
}

}  // namespace kes::mod_history::search_index
