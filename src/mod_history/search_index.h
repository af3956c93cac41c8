// The search index of history.db (internal to the store): an FTS5 table `history_fts`, trigram
// tokenizer, contentless, holding lower(url) and lower(title) of every row, each followed by two
// U+0001 characters so that every character of the text starts at least one trigram. Triggers on
// `history` keep it right for every writer of the file, the sqlite3 tool included. The index only
// narrows the rows a keyword can match; the LIKE condition is always applied to them, so results
// and counts are those of a plain scan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "util/result.h"

namespace kes::mod_history::search_index {

// Above this many indexed terms beginning with a one- or two-character keyword, the plain scan is
// cheaper than the OR of them all.
inline constexpr std::int64_t kMaxPrefixTerms = 64;

// Creates and fills the index (table and triggers, in one transaction) when any part of it is
// missing, e.g. in a file from an older build or made with the sqlite3 tool; then the
// connection's own view of the term list. Defines the function the refills count with on the
// connection first, so it must run on a fresh one.
Result<void> ensure(db::Connection& conn);

// A condition on `history` rows ("id IN (...)", or "0" when no row can match) and its values.
struct Narrowing {
  std::string condition;
  std::vector<db::Param> values;
};

// The rows that can contain `needle` (already ASCII-lower-cased); none: no narrowing (empty
// needle, one holding U+0000, or too many prefix terms).
Result<std::optional<Narrowing>> narrow(db::Connection& conn, std::string_view needle);

// A keyword page first walks the newest rows of the created_at index as the plain statement
// does, but over a window of `rows` rows, or `per_wanted` times the rows up to the page's end
// when that is more (4000 and 20); hits dense enough fill the page there. Tests shrink them to
// exercise the second step on small tables.
std::int64_t walk_window(std::int64_t wanted);
void set_walk_window(std::int64_t rows, std::int64_t per_wanted);

// The statements of a keyword page, pinned to their plans. `where` is empty or "WHERE ...".
//   cutoff: created_at of the last row of the walk window (one "LIMIT 1 OFFSET ?" after `where`)
//   newest: the page walked newest first along idx_history_created_at ("LIMIT ?" after `where`)
//   walked: the number of index entries in `where` (the rows a walk passed)
//   candidates: the page of index candidates by rowid, then sorted ("LIMIT ?" after `where`)
std::string cutoff_sql(std::string_view where);
std::string newest_sql(std::string_view columns, std::string_view where);
std::string walked_sql(std::string_view where);
std::string candidates_sql(std::string_view columns, std::string_view where);

// The rows that match a one-character keyword, for every letter (either case) and digit: a
// table `history_char_buckets` of how many rows of each stretch of created_at (a bucket: the
// rows whose created_at >> kCharBucketShift is the same) match each of those characters, kept by
// triggers as the search index is. The verdicts are LIKE's own, so the counts are those of the
// plain statement; a time range adds the rows of its partial buckets at both ends, counted plainly.
//   char_bit: the number of a keyword of one ASCII letter or digit; none for any other keyword
//   char_count_sql: the rows holding character ?1 in the buckets ?2 to ?3
inline constexpr int kCharBucketShift = 16;
std::optional<int> char_bit(std::string_view keyword);
std::string char_count_sql();

// The number of UTF-8 characters of `text`.
std::size_t char_count(std::string_view text);

// SQLite's own lower(): ASCII letters only, which is exactly LIKE's case rule.
std::string ascii_lower(std::string_view text);

// Runs "DELETE FROM history {where}" (`where` empty or "WHERE ...") in one transaction. A deletion
// of all or most rows does not pay a per-row index update: the delete triggers are dropped, the
// index and the character counts emptied and refilled from the remaining rows, and the triggers
// re-created. The number of
// rows deleted.
Result<std::int64_t> delete_rows(db::Connection& conn, std::string_view where,
                                 const std::vector<db::Param>& values);

}  // namespace kes::mod_history::search_index
