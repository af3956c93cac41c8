// A search index beside a store's table: an FTS5 table, trigram tokenizer, contentless, holding
// lower() of the searched columns of every row, each followed by two U+0001 characters so that
// every character starts at least one trigram. Triggers on the table keep it right for every
// writer of the file, the sqlite3 tool included. The index only narrows the rows a LIKE keyword
// can match (a row holding the keyword holds each of its trigrams); the LIKE condition is always
// applied to them, so results are those of the plain statement.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "util/result.h"

namespace kes::db {

struct TrigramIndex {
  std::string table;                 // the store's table, e.g. "notes"
  std::string key;                   // its INTEGER PRIMARY KEY column, the index's rowid
  std::string name;                  // the FTS5 table, e.g. "notes_fts"
  std::vector<std::string> columns;  // the searched columns of `table`
  // When set, the index holds only the rows where this column is the empty text (a bookmark
  // tree's folders, say); otherwise every row.
  std::string held_when_empty = {};
};

// Creates and fills the index (table and triggers, in one transaction) when any part of it is
// missing, e.g. in a file of an older build or made with the sqlite3 tool.
Result<void> ensure_trigram_index(Connection& conn, const TrigramIndex& index);

// The MATCH expression of the rows that can hold `needle` (ASCII letters lower-cased as LIKE
// compares them): a few of its trigrams spread over it. None for a needle under three
// characters, or one holding U+0000 (FTS5 strings end there) or a LIKE wildcard when
// `wildcards` (the needle is then a pattern, not text).
std::optional<std::string> trigram_match(std::string_view needle, bool wildcards);

// An FTS5 string: the text in double quotes, inner quotes doubled.
std::string fts_string(std::string_view text);

// How a page search that found `found` hits in the first rows of its walk finds the `need` hits
// still missing: the MATCH expression of the index's candidates for `needle`, or none when
// walking on is the cheaper road (the needle has no trigram, the index holds `max_candidates` or
// more for it, or the candidates not yet met promise the rest soon).
Result<std::optional<std::string>> candidates_for_rest(Connection& conn, const TrigramIndex& index,
                                                       std::string_view needle, std::int64_t found,
                                                       std::int64_t need,
                                                       std::int64_t max_candidates);

// "<qualifier><key> IN (SELECT rowid FROM <name> WHERE <name> MATCH ?)".
std::string trigram_candidates(const TrigramIndex& index, std::string_view qualifier = "");

// Numbers a page search reads from the whole file (where its first walk ends), remembered while
// nothing in the file changes: typing asks for the same one at every key. Any walk end splits a
// page between its two steps without changing it, so a remembered one can only cost time, never
// a row. A few keys are kept; a change of the file, or another connection, forgets them all.
// What a remembered number is kept by: the connection (a number no other connection of the
// process has had), its own row changes so far and the commits of other connections it has seen.
// Two equal stamps: nothing in the file changed between them.
struct ChangeStamp {
  std::uint64_t connection = 0;
  std::int64_t own_changes = -1;
  std::int64_t others_commits = -1;
  bool operator==(const ChangeStamp&) const = default;
};
Result<ChangeStamp> change_stamp(Connection& conn);

class UnchangedFileMemo {
 public:
  using Compute = std::function<Result<std::optional<std::int64_t>>()>;
  Result<std::optional<std::int64_t>> get(Connection& conn, const std::string& key,
                                          const Compute& compute);

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mutex_;
  ChangeStamp stamp_;
  std::vector<std::pair<std::string, std::optional<std::int64_t>>> kept_;
};

}  // namespace kes::db
