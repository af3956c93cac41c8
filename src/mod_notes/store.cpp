/*
 * Keeps notes and their attachments in an SQLite file and serves paged lists, searches, loads,
 * saves and deletes from it. init_store opens the file, applies the schema and puts the connection
 * in the shared state; the operations then reach it through with_store, which locks it and refuses
 * while it is empty. A save runs in one transaction and swaps temporary attachment references for
 * stored ids. A search reads the newest notes first and turns to older ones, by walking on or
 * through the trigram index, when the page is still short.
 */
#include "mod_notes/store.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "data/data.h"
#include "db/trigram_index.h"
#include "mod_notes/notes_state.h"
#include "records/row.h"
#include "util/base64.h"
#include "util/clock.h"
#include "util/unicode.h"

namespace kes::mod_notes::store {

namespace {

constexpr std::string_view kSchema =
    "PRAGMA foreign_keys = ON;"
    "CREATE TABLE IF NOT EXISTS notes ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "url TEXT NOT NULL DEFAULT '', "
    "title TEXT NOT NULL DEFAULT '', "
    "note TEXT NOT NULL DEFAULT '', "
    "keywords TEXT NOT NULL DEFAULT '', "
    "tags TEXT NOT NULL DEFAULT '', "
    "meta TEXT NOT NULL DEFAULT '{}', "
    "created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_notes_updated ON notes(updated_at DESC);"
    // The list's order, newest first and the higher id first among notes of one second, is this
    // index walked backwards (its entries end in the rowid, ascending): the walk stops at the
    // page. Made on the first open of an older file too.
    "CREATE INDEX IF NOT EXISTS idx_notes_list ON notes(updated_at);"
    "CREATE TABLE IF NOT EXISTS assets ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "note_id INTEGER NOT NULL REFERENCES notes(id) ON DELETE CASCADE, "
    "name TEXT NOT NULL, "
    "mime TEXT NOT NULL, "
    "size INTEGER NOT NULL, "
    "data BLOB NOT NULL, "
    "created_at INTEGER NOT NULL);";

// INDEXED BY: a planner left to itself may scan and sort every hit before the page's first row.
constexpr std::string_view kListAll =
    "SELECT id, title, url, tags, keywords, updated_at FROM notes INDEXED BY idx_notes_list "
    "ORDER BY updated_at DESC, id DESC LIMIT ?1 OFFSET ?2";
// The updated_at of the list's row at an offset: where a search's first walk ends.
constexpr std::string_view kWindowEnd =
    "SELECT updated_at FROM notes INDEXED BY idx_notes_list ORDER BY updated_at DESC, id DESC "
    "LIMIT 1 OFFSET ?";
// The five tests share ?1, so the pattern is bound once. SQLite numbers a bare ? one above the
// highest so far, so those that search_sql adds start at 2.
constexpr std::string_view kFilter =
    "(title LIKE ?1 OR url LIKE ?1 OR tags LIKE ?1 OR keywords LIKE ?1 OR note LIKE ?1)";
constexpr std::string_view kLoad =
    "SELECT id, url, title, note, keywords, tags, meta, created_at, updated_at FROM notes WHERE "
    "id = ?1";
constexpr std::string_view kExists = "SELECT 1 FROM notes WHERE id = ?1";
// ?6 fills both times, so a new note starts with created_at equal to updated_at.
constexpr std::string_view kInsertNote =
    "INSERT INTO notes (url, title, note, keywords, tags, meta, created_at, updated_at) VALUES "
    "(?1, ?2, ?3, ?4, ?5, '{}', ?6, ?6)";
constexpr std::string_view kInsertAsset =
    "INSERT INTO assets (note_id, name, mime, size, data, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
    "?6)";
// created_at and meta are left out on purpose of the column list: an edit keeps both as they were.
constexpr std::string_view kUpdateNote =
    "UPDATE notes SET url = ?1, title = ?2, note = ?3, keywords = ?4, tags = ?5, updated_at = ?6 "
    "WHERE id = ?7";
constexpr std::string_view kDeleteNote = "DELETE FROM notes WHERE id = ?1";
constexpr std::string_view kListAssets =
    "SELECT id, name, mime, size FROM assets WHERE note_id = ?1 ORDER BY id";
// The note id is part of the condition, so an attachment that belongs to another note matches no
// row.
constexpr std::string_view kDeleteAsset = "DELETE FROM assets WHERE id = ?1 AND note_id = ?2";
constexpr std::string_view kGetAsset = "SELECT name, mime, data FROM assets WHERE id = ?1";

std::string prefixed(std::string_view prefix, const std::string& error) {
  return std::string(prefix) + error;
}

// Compares by division because the product itself could overflow, which is undefined for signed
// integers. With 20 rows a page the largest page multiplied is 461168601842738790; beyond it the
// result stays at the maximum. Negative results are raised to 0 by list_in.
std::int64_t saturating_offset(std::int64_t page) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (page > kMax / kPageSize) return kMax;
  if (page < kMin / kPageSize) return kMin;
  return page * kPageSize;
}

// The lock lives in `held` until work has returned, so the connection reference must not leave the
// callable and results have to be complete by then. Work has to return a Result, since a failed
// lock and a closed store are reported through the same type.
template <class F>
auto with_store(NotesState& state, F&& work) -> std::invoke_result_t<F, db::Connection&> {
  auto held = state.notes_db.lock();
  if (!held) return fail(std::move(held).error());
  std::optional<db::Connection>& slot = **held;
  if (!slot) return fail(std::string(kNotOpenText));
  return std::forward<F>(work)(*slot);
}

// Bytes outside ASCII do not continue a key, so a reference directly followed by Chinese text
// still counts as whole.
bool continues_key(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A row of the existence check, or none.
Result<bool> note_exists(db::Connection& conn, std::int64_t id) {
  auto found =
      db::query_row(conn, kExists, {id}, [](const db::Statement&) -> Result<bool> { return true; });
  // The row's content is ignored. Absence arrives as the kNoRowsText error and becomes false;
  // other errors stay errors.
  if (found) return true;
  if (found.error() == db::kNoRowsText) return false;
  return fail(std::move(found).error());
}

// Works in an order forced by the ids: attachments need the note's id, and the text needs the
// attachments' ids. A new note is therefore inserted with its text as sent, the attachments
// follow, and the update at the end writes the rewritten text for new and existing notes alike.
Result<records::NoteSaved> save_in(db::Connection& conn, const records::NoteSaveReq& req) {
  // Deferred: a save that fails before its first write takes no write lock. The transaction rolls
  // back on every early return below.
  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(prefixed("开启事务失败: ", tx.error()));
  // Read once, so the note and its new attachments carry the same second and the closing update
  // leaves a new note's two times equal.
  const std::int64_t now = clock::now_secs();
  std::int64_t note_id = 0;
  if (req.id) {
    // An UPDATE that matches no row is no error in SQLite, so an unknown id has to be caught here.
    auto exists = note_exists(conn, *req.id);
    if (!exists) return fail(prefixed("查询笔记失败: ", exists.error()));
    if (!*exists) return fail(std::string(kNoSuchNoteText));
    note_id = *req.id;
  } else {
    auto inserted =
        conn.run(kInsertNote, {req.url, req.title, req.note, req.keywords, req.tags, now});
    if (!inserted) return fail(prefixed("新建笔记失败: ", inserted.error()));
    // Must be read before the attachments go in, because each of their inserts changes the
    // connection's last rowid.
    note_id = conn.last_insert_rowid();
  }
  std::string text = req.note;
  for (const auto& asset : req.assets) {
    auto bytes = base64::decode(asset.dataB64);
    // One undecodable attachment gives up the whole save, including a note inserted above.
    if (!bytes) return fail(std::string(kAssetDecodeText));
    // Measured before the bytes are moved into the parameters below.
    const auto size = static_cast<std::int64_t>(bytes->size());
    // Built in place: a braced list would copy the attachment's bytes once more.
    std::vector<db::Param> params;
    params.reserve(6);
    // The order of these calls is the binding order, ?1 to ?6 of kInsertAsset.
    params.emplace_back(note_id);
    params.emplace_back(asset.name);
    params.emplace_back(asset.mime);
    params.emplace_back(size);
    params.emplace_back(std::move(*bytes));
    params.emplace_back(now);
    auto stored = conn.run(kInsertAsset, params);
    if (!stored) return fail(prefixed("附件入库失败: ", stored.error()));
    // Works on the result of the previous round, so the references of several attachments are
    // replaced one key after another.
    text = rewrite_reference(text, asset.key, conn.last_insert_rowid());
  }
  auto updated =
      conn.run(kUpdateNote, {req.url, req.title, text, req.keywords, req.tags, now, note_id});
  if (!updated) return fail(prefixed("保存笔记失败: ", updated.error()));
  if (auto committed = tx->commit(); !committed)
    return fail(prefixed("提交失败: ", committed.error()));
  // The text goes back with the id because it may differ from the one sent: its "tmp:" references
  // are now "asset:" ones.
  return records::NoteSaved{note_id, std::move(text)};
}

// The rows a search first walks newest first, as the plain statement does; hits dense enough fill
// the page there whatever the store's size (tests shrink them).
std::int64_t g_walk_rows = 4000;
std::int64_t g_walk_per_wanted = 20;
// Beyond this offset list_in runs the plain statement instead of search_page, which collects the
// rows before the page as well and adds and multiplies the offset. The bound keeps that memory and
// arithmetic in range: a saturated offset plus 21 would overflow.
constexpr std::int64_t kDeepOffset = 10'000'000;
// More search index candidates than this are not looked up one by one.
constexpr std::int64_t kMaxCandidates = 20'000;

// Runs one list or search statement and collects its rows in statement order. A single unreadable
// row fails the whole call, so a caller does not mistake a partial page for a complete one.
Result<std::vector<records::NoteSummary>> summaries(db::Connection& conn, std::string_view sql,
                                                    const std::vector<db::Param>& params) {
  // Kept by the connection: a keystroke runs the same few statements again.
  auto stmt = conn.reuse(sql);
  if (!stmt) return fail(prefixed("准备查询失败: ", stmt.error()));
  if (auto bound = (*stmt)->bind_all(params); !bound)
    return fail(prefixed("查询失败: ", bound.error()));
  std::vector<records::NoteSummary> out;
  for (;;) {
    auto step = (*stmt)->step();
    if (!step) return fail(prefixed("查询失败: ", step.error()));
    if (*step == db::Statement::Step::Done) break;
    auto row = records::note_summary_from_row(**stmt);
    if (!row) return fail(prefixed("查询失败: ", row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

// A search page in two steps: the walk over the newest notes of the walk window; when that leaves
// the page short, the older notes, walked on when the hits seen promise the rest soon, else the
// search index's candidates among them, sorted (rare hits, where the walk would read every note).
Result<std::vector<records::NoteSummary>> search_page(db::Connection& conn, std::string_view needle,
                                                      const std::string& pattern,
                                                      std::int64_t limit, std::int64_t offset) {
  // Counts from the newest hit to the end of the page, not just the page: how many hits lie in the
  // walk window is unknown beforehand, so the rows before the offset are fetched and cut off at
  // the end.
  const std::int64_t wanted = limit + offset;
  // With the defaults the first page wants 21 rows, and 21 * 20 = 420 leaves the window at 4000.
  // Page 10 wants 221, which widens it to 4420.
  const std::int64_t window = std::max(g_walk_rows, wanted * g_walk_per_wanted);
  // Where the walk window ends, remembered while the file is unchanged; none: fewer notes.
  static db::UnchangedFileMemo cuts;
  auto cut = cuts.get(conn, std::to_string(window), [&]() -> Result<std::optional<std::int64_t>> {
    // Offsets count from 0, so a window of 4000 asks for offset 3999, the 4000th newest note.
    auto last = db::query_row(conn, kWindowEnd, {window - 1},
                              [](const db::Statement& row) { return row.get<std::int64_t>(0); });
    if (last) return std::optional<std::int64_t>(*last);
    if (last.error() == db::kNoRowsText) return std::optional<std::int64_t>();
    return fail(std::move(last).error());
  });
  if (!cut) return fail(prefixed("查询失败: ", cut.error()));
  // The store is smaller than the window, so one plain walk covers it and the database applies
  // limit and offset itself.
  if (!*cut) return summaries(conn, search_sql("", false), {pattern, limit, offset});
  // Takes in the cut's own second, and the second step asks for strictly older notes. Notes that
  // share that second thus land together in this step, and none is listed twice or skipped between
  // the two.
  auto rows = summaries(conn, search_sql(" AND updated_at >= ?", false),
                        {pattern, **cut, wanted, std::int64_t{0}});
  if (!rows) return fail(std::move(rows).error());
  const auto found = static_cast<std::int64_t>(rows->size());
  if (found < wanted) {
    const std::int64_t need = wanted - found;
    auto candidates =
        db::candidates_for_rest(conn, search_index(), needle, found, need, kMaxCandidates);
    if (!candidates) return fail(prefixed("查询失败: ", candidates.error()));
    const std::optional<std::string>& match = *candidates;
    // With a match the index only narrows the rows: the LIKE filter still decides which are hits.
    // The bound values follow the order of the question marks, so the match expression stands
    // between the cut and the limit.
    auto more = match ? summaries(conn,
                                  search_sql(" AND updated_at < ? AND " +
                                                 db::trigram_candidates(search_index()),
                                             true),
                                  {pattern, **cut, *match, need, std::int64_t{0}})
                      : summaries(conn, search_sql(" AND updated_at < ?", false),
                                  {pattern, **cut, need, std::int64_t{0}});
    if (!more) return fail(std::move(more).error());
    // Appending keeps the order, since these rows are older than the cut and those already held
    // are not.
    for (auto& n : *more) rows->push_back(std::move(n));
  }
  // Hits may run out before the page begins: with offset 40 and 33 rows, all 33 are erased and the
  // page is empty. Without the min the end iterator would be passed.
  const auto from = std::min<std::size_t>(static_cast<std::size_t>(offset), rows->size());
  rows->erase(rows->begin(), rows->begin() + static_cast<std::ptrdiff_t>(from));
  return rows;
}

Result<records::NotePage> list_in(db::Connection& conn, std::int64_t page,
                                  const std::optional<std::string>& q) {
  // A search of nothing but white space becomes empty and shows the plain list.
  const std::string trimmed = q ? std::string(trim_white_space(*q)) : std::string();
  // A negative page shows the first one.
  const std::int64_t offset = std::max<std::int64_t>(saturating_offset(page), 0);
  Result<std::vector<records::NoteSummary>> rows = std::vector<records::NoteSummary>();
  if (trimmed.empty()) {
    rows = summaries(conn, kListAll, {kPageSize + 1, offset});
  } else if (offset > kDeepOffset) {
    rows = summaries(conn, search_sql("", false), {"%" + trimmed + "%", kPageSize + 1, offset});
  } else {
    rows = search_page(conn, trimmed, "%" + trimmed + "%", kPageSize + 1, offset);
  }
  if (!rows) return fail(std::move(rows).error());
  records::NotePage out;
  out.items = std::move(*rows);
  // One row more than the page was asked for. 21 rows mean 20 are shown and hasMore is set;
  // exactly 20 mean the list ends here, without a separate count.
  if (out.items.size() > static_cast<std::size_t>(kPageSize)) {
    out.items.resize(kPageSize);
    out.hasMore = true;
  }
  return out;
}

// Lists in the order the attachments were stored. An unknown note yields an empty list, not an
// error.
Result<std::vector<records::NoteAsset>> list_assets_in(db::Connection& conn, std::int64_t note_id) {
  auto stmt = conn.prepare(kListAssets);
  if (!stmt) return fail(prefixed("准备查询失败: ", stmt.error()));
  if (auto bound = stmt->bind_all({note_id}); !bound)
    return fail(prefixed("查询附件失败: ", bound.error()));
  std::vector<records::NoteAsset> out;
  for (;;) {
    auto step = stmt->step();
    if (!step) return fail(prefixed("读取附件失败: ", step.error()));
    if (*step == db::Statement::Step::Done) break;
    auto row = records::note_asset_from_row(*stmt);
    if (!row) return fail(prefixed("读取附件失败: ", row.error()));
    out.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

std::string_view list_sql() {
  return kListAll;
}

// The newest-first walk (INDEXED BY: a planner left to itself may scan and sort every hit before
// the page's first row), or the index's candidates looked up by id and sorted.
std::string search_sql(std::string_view extra, bool candidates) {
  std::string sql = "SELECT id, title, url, tags, keywords, updated_at FROM notes ";
  // NOT INDEXED rules out the ordinary indexes but still lets SQLite look rows up by their integer
  // primary key, which is what the candidates need.
  sql += candidates ? "NOT INDEXED" : "INDEXED BY idx_notes_list";
  sql += " WHERE ";
  sql += kFilter;
  // Goes in as SQL text, with its values left as question marks. For " AND updated_at >= ?" the
  // time is parameter 2, the limit 3 and the offset 4.
  sql += extra;
  sql += " ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?";
  return sql;
}

const db::TrigramIndex& search_index() {
  // Must name the same columns as kFilter. Older hits may be sought through this index alone, so a
  // column tested there but missing here would lose them.
  static const db::TrigramIndex index{
      "notes", "id", "notes_fts", {"title", "url", "tags", "keywords", "note"}};
  return index;
}

void set_search_walk(std::int64_t rows, std::int64_t per_wanted) {
  // At least 1 each, so the window stays positive and `window - 1` is a valid offset.
  g_walk_rows = std::max<std::int64_t>(rows, 1);
  g_walk_per_wanted = std::max<std::int64_t>(per_wanted, 1);
}

// For key "a" and id 7, "tmp:a1 tmp:a" becomes "tmp:a1 asset:7": the first match is followed by
// "1" and so belongs to a longer key, the second ends the text and is replaced.
std::string rewrite_reference(std::string_view text, std::string_view key, std::int64_t asset_id) {
  const std::string needle = "tmp:" + std::string(key);
  const std::string replacement = "asset:" + std::to_string(asset_id);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = text.find(needle, from);
    if (at == std::string_view::npos) break;
    const std::size_t end = at + needle.size();
    if (end < text.size() && continues_key(text[end])) {
      // Part of a longer key: copied as it stands.
      out.append(text.substr(from, end - from));
    } else {
      out.append(text.substr(from, at - from));
      out.append(replacement);
    }
    // Moves on by at least the four characters of "tmp:", so the loop ends even for an empty key,
    // and replaced text is not searched again.
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

Result<db::Connection> open_file(const std::filesystem::path& file) {
  auto conn = db::Connection::open(file, db::OpenMode::StoreOwned);
  if (!conn) return fail(prefixed("打开阅读笔记数据库失败: ", conn.error()));
  if (auto schema = conn->execute(kSchema); !schema)
    return fail(prefixed("初始化阅读笔记表失败: ", schema.error()));
  // Comes after the schema because the index is built over the notes table.
  if (auto index = db::ensure_trigram_index(*conn, search_index()); !index)
    return fail(prefixed("初始化阅读笔记表失败: ", index.error()));
  return conn;
}

Result<db::Connection> open(NotesState& state) {
  auto file = data::user_file(state, "notes.db");
  if (!file) return fail(std::move(file).error());
  return open_file(*file);
}

Result<void> init_store(NotesState& state) {
  auto conn = open(state);
  if (!conn) return fail(std::move(conn).error());
  // The slot is touched only once opening has fully succeeded; a failure leaves it as it was.
  return state.notes_db.with([&](std::optional<db::Connection>& slot) { slot = std::move(*conn); });
}

Result<records::NotePage> list(NotesState& state, std::int64_t page,
                               const std::optional<std::string>& q) {
  return with_store(state, [&](db::Connection& conn) { return list_in(conn, page, q); });
}

Result<records::Note> load(NotesState& state, std::int64_t id) {
  return with_store(state, [&](db::Connection& conn) -> Result<records::Note> {
    auto note = db::query_row(conn, kLoad, {id}, records::note_from_row);
    if (note) return note;
    // Turns the database's "no rows" into the message for a missing note; real failures keep their
    // own text.
    if (note.error() == db::kNoRowsText) return fail(std::string(kNoSuchNoteText));
    return fail(prefixed("读取笔记失败: ", note.error()));
  });
}

Result<records::NoteSaved> save(NotesState& state, const records::NoteSaveReq& req) {
  return with_store(state, [&](db::Connection& conn) { return save_in(conn, req); });
}

Result<void> delete_note(NotesState& state, std::int64_t id) {
  return with_store(state, [&](db::Connection& conn) -> Result<void> {
    if (auto done = conn.run(kDeleteNote, {id}); !done)
      return fail(prefixed("删除笔记失败: ", done.error()));
    return {};
  });
}

Result<std::vector<records::NoteAsset>> list_assets(NotesState& state, std::int64_t note_id) {
  return with_store(state, [&](db::Connection& conn) { return list_assets_in(conn, note_id); });
}

Result<void> delete_asset(NotesState& state, std::int64_t asset_id, std::int64_t note_id) {
  return with_store(state, [&](db::Connection& conn) -> Result<void> {
    auto deleted = conn.run(kDeleteAsset, {asset_id, note_id});
    if (!deleted) return fail(prefixed("删除附件失败: ", deleted.error()));
    // Unlike delete_note, this reports a miss: the id is unknown or the attachment belongs to
    // another note.
    if (*deleted == 0) return fail(std::string(kNoSuchAssetText));
    return {};
  });
}

Result<records::NoteAssetData> get_asset(NotesState& state, std::int64_t asset_id) {
  return with_store(state, [&](db::Connection& conn) -> Result<records::NoteAssetData> {
    auto asset = db::query_row(conn, kGetAsset, {asset_id},
                               [](const db::Statement& row) -> Result<records::NoteAssetData> {
                                 records::NoteAssetData out;
                                 db::Blob data;
                                 KES_TRY(records::read_columns(row, out.name, out.mime, data));
                                 // Base64 turns three bytes into four characters, so a 3 MB
                                 // attachment leaves as about 4 MB of text.
                                 out.dataB64 = base64::encode(std::span<const std::uint8_t>(data));
                                 return out;
                               });
    if (asset) return asset;
    if (asset.error() == db::kNoRowsText) return fail(std::string(kNoSuchAssetText));
    return fail(prefixed("读取附件失败: ", asset.error()));
  });
}

}  // namespace kes::mod_notes::store
