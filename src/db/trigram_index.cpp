#include "db/trigram_index.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <set>

namespace kes::db {

namespace {

// The most trigrams of a needle that one look-up intersects: a few spread over the needle narrow
// about as well as all of them, and the AND of long posting lists is what costs.
constexpr std::size_t kMaxTrigrams = 4;

std::string indexed(std::string_view row, std::string_view column) {
  return "lower(coalesce(" + std::string(row) + "." + std::string(column) + ",''))||char(1,1)";
}

std::string column_list(const TrigramIndex& index, std::string_view row) {
  std::string out;
  for (const auto& c : index.columns) {
    if (!out.empty()) out += ", ";
    out += row.empty() ? c : indexed(row, c);
  }
  return out;
}

// The condition on `row` under which the index holds it; empty when it holds every row.
std::string held(const TrigramIndex& index, std::string_view row) {
  if (index.held_when_empty.empty()) return "";
  return " WHERE " + std::string(row) + "." + index.held_when_empty + " = ''";
}

std::string insert_of(const TrigramIndex& index, std::string_view row) {
  return "INSERT INTO " + index.name + "(rowid, " + column_list(index, "") + ") SELECT " +
         std::string(row) + "." + index.key + ", " + column_list(index, row) + held(index, row) +
         ";";
}

std::string delete_of(const TrigramIndex& index, std::string_view row) {
  return "INSERT INTO " + index.name + "(" + index.name + ", rowid, " + column_list(index, "") +
         ") SELECT 'delete', " + std::string(row) + "." + index.key + ", " +
         column_list(index, row) + held(index, row) + ";";
}

std::string trigger(const TrigramIndex& index, std::string_view suffix) {
  return index.name + "_" + std::string(suffix);
}

}  // namespace

std::string fts_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Result<std::optional<std::string>> candidates_for_rest(Connection& conn, const TrigramIndex& index,
                                                       std::string_view needle, std::int64_t found,
                                                       std::int64_t need,
                                                       std::int64_t max_candidates) {
  auto one_number = [](const Statement& row) { return row.get<std::int64_t>(0); };
  auto match = trigram_match(needle, true);
  if (!match) return match;
  auto probe = query_row(conn,
                         "SELECT count(*) FROM (SELECT rowid FROM " + index.name + " WHERE " +
                             index.name + " MATCH ? LIMIT ?)",
                         {*match, max_candidates}, one_number);
  if (!probe) return fail(std::move(probe).error());
  if (*probe >= max_candidates) return std::optional<std::string>();
  if (found > 0) {
    auto span = query_row(conn,
                          "SELECT (SELECT max(" + index.key + ") FROM " + index.table +
                              ") - (SELECT min(" + index.key + ") FROM " + index.table + ") + 1",
                          {}, one_number);
    if (!span) return fail(std::move(span).error());
    // The hits still ahead are at most the candidates not yet met. Spread over the rest, walking
    // on reads about need * span / ahead rows; the index looks each candidate up, at about twice
    // the cost of a row. Hits gathered in the rows walked (one folder, one afternoon) leave few
    // ahead, and the walk on would read the whole rest for nothing.
    const double ahead = static_cast<double>(std::max<std::int64_t>(*probe - found, 1));
    if (static_cast<double>(need) * static_cast<double>(*span) / ahead <
        2.0 * static_cast<double>(*probe)) {
      return std::optional<std::string>();
    }
  }
  return match;
}

Result<void> ensure_trigram_index(Connection& conn, const TrigramIndex& index) {
  const std::vector<std::string> names = {index.name, trigger(index, "ai"), trigger(index, "ad"),
                                          trigger(index, "au")};
  std::string listed;
  for (const auto& n : names) listed += (listed.empty() ? "'" : ",'") + n + "'";
  auto present =
      query_row(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN (" + listed + ")", {},
                [](const Statement& row) { return row.get<std::int64_t>(0); });
  if (!present) return fail(std::move(present).error());
  if (*present == static_cast<std::int64_t>(names.size())) return {};
  auto tx = Transaction::begin(conn);
  if (!tx) return fail(std::move(tx).error());
  for (std::size_t i = 1; i < names.size(); ++i) {
    KES_TRY(conn.execute("DROP TRIGGER IF EXISTS " + names[i] + ";"));
  }
  KES_TRY(conn.execute("DROP TABLE IF EXISTS " + index.name + ";"));
  KES_TRY(conn.execute("CREATE VIRTUAL TABLE " + index.name + " USING fts5(" +
                       column_list(index, "") +
                       ", tokenize='trigram case_sensitive 1', detail=none, content='');"));
  std::string fill = "INSERT INTO " + index.name + "(rowid, " + column_list(index, "") +
                     ") SELECT t." + index.key + ", " + column_list(index, "t") + " FROM " +
                     index.table + " t" + held(index, "t") + ";";
  KES_TRY(conn.execute(fill));
  KES_TRY(conn.execute("CREATE TRIGGER " + names[1] + " AFTER INSERT ON " + index.table +
                       " BEGIN " + insert_of(index, "new") + " END;"));
  KES_TRY(conn.execute("CREATE TRIGGER " + names[2] + " AFTER DELETE ON " + index.table +
                       " BEGIN " + delete_of(index, "old") + " END;"));
  // The rowid is in the list as well: the index is keyed by it.
  std::string watched = index.key;
  for (const auto& c : index.columns) watched += ", " + c;
  if (!index.held_when_empty.empty() && std::find(index.columns.begin(), index.columns.end(),
                                                  index.held_when_empty) == index.columns.end()) {
    watched += ", " + index.held_when_empty;
  }
  KES_TRY(conn.execute("CREATE TRIGGER " + names[3] + " AFTER UPDATE OF " + watched + " ON " +
                       index.table + " BEGIN " + delete_of(index, "old") + " " +
                       insert_of(index, "new") + " END;"));
  return tx->commit();
}

std::optional<std::string> trigram_match(std::string_view needle, bool wildcards) {
  if (needle.find('\0') != std::string_view::npos) return std::nullopt;
  if (wildcards && needle.find_first_of("%_") != std::string_view::npos) return std::nullopt;
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if ((static_cast<unsigned char>(needle[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() < 3) return std::nullopt;
  const std::size_t count = starts.size() - 2;
  std::set<std::string> trigrams;
  for (std::size_t k = 0; k < kMaxTrigrams; ++k) {
    const std::size_t i = count == 1 ? 0 : k * (count - 1) / (kMaxTrigrams - 1);
    const std::size_t end = i + 3 < starts.size() ? starts[i + 3] : needle.size();
    std::string trigram(needle.substr(starts[i], end - starts[i]));
    for (char& c : trigram) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    trigrams.insert(std::move(trigram));
  }
  std::string out;
  for (const auto& t : trigrams) {
    if (!out.empty()) out += " AND ";
    out += fts_string(t);
  }
  return out;
}

Result<ChangeStamp> change_stamp(Connection& conn) {
  // The number is kept with the connection by SQLite and freed with it: a connection opened
  // later at the same address gets another.
  static std::atomic<std::uint64_t> given{0};
  constexpr const char* kSerial = "kes_connection_serial";
  auto* serial = static_cast<std::uint64_t*>(sqlite3_get_clientdata(conn.raw(), kSerial));
  if (!serial) {
    serial = new std::uint64_t(++given);
    if (sqlite3_set_clientdata(conn.raw(), kSerial, serial, [](void* kept) {
          delete static_cast<std::uint64_t*>(kept);
        }) != SQLITE_OK) {
      return fail(std::string("out of memory"));
    }
  }
  // data_version moves with every commit of another connection, in this process or another;
  // this connection's own writes move only its change count.
  auto others = query_row(conn, "PRAGMA data_version", {},
                          [](const Statement& row) { return row.get<std::int64_t>(0); });
  if (!others) return fail(std::move(others).error());
  return ChangeStamp{*serial, sqlite3_total_changes64(conn.raw()), *others};
}

Result<std::optional<std::int64_t>> UnchangedFileMemo::get(Connection& conn, const std::string& key,
                                                           const Compute& compute) {
  auto stamp = change_stamp(conn);
  if (!stamp) return fail(std::move(stamp).error());
  {
    std::lock_guard lock(mutex_);
    if (stamp_ == *stamp) {
      for (const auto& [kept_key, value] : kept_)
        if (kept_key == key) return value;
    }
  }
  auto value = compute();
  if (!value) return value;
  std::lock_guard lock(mutex_);
  if (!(stamp_ == *stamp)) {
    stamp_ = *stamp;
    kept_.clear();
  }
  if (kept_.size() >= kKept) kept_.erase(kept_.begin());
  kept_.emplace_back(key, *value);
  return value;
}

std::string trigram_candidates(const TrigramIndex& index, std::string_view qualifier) {
  return std::string(qualifier) + index.key + " IN (SELECT rowid FROM " + index.name + " WHERE " +
         index.name + " MATCH ?)";
}

}  // namespace kes::db
