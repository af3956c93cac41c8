// The notes store: user/notes.db with its notes and their attachments (foreign keys on, so a
// note's attachments go with it), kept open in NotesState.notes_db. Every operation holds that lock
// for its whole run, a save until its transaction has been committed or rolled back, and answers
// "阅读笔记数据库未初始化" while nothing is open. The commands run on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "db/trigram_index.h"
#include "records/note.h"
#include "util/result.h"

namespace kes::mod_notes {
struct NotesState;
}

namespace kes::mod_notes::store {

inline constexpr std::string_view kNotOpenText = "阅读笔记数据库未初始化";
inline constexpr std::string_view kNoSuchNoteText = "笔记不存在或已被删除";
inline constexpr std::string_view kNoSuchAssetText = "附件不存在";
inline constexpr std::string_view kAssetDecodeText = "附件数据解码失败";
inline constexpr std::int64_t kPageSize = 20;

// Opens <data folder>/user/notes.db (creating the folder and the file) and applies the schema.
Result<db::Connection> open(NotesState& state);
Result<db::Connection> open_file(const std::filesystem::path& file);
// Init's step: opens the store and puts the connection in NotesState.notes_db.
Result<void> init_store(NotesState& state);

// One page of 20, newest first; `q` filters title, url, tags, keywords and text with LIKE (its
// "%" and "_" act as wildcards).
// The list's statements (the plan test reads them). Without a search: ?1 the limit, ?2 the
// offset. A search's: ?1 the pattern, the values of `extra` (" AND ..." conditions), the limit
// and the offset; it walks the list index newest first, or with `candidates` looks the rows of
// `extra`'s candidates up by id.
std::string_view list_sql();
std::string search_sql(std::string_view extra, bool candidates);
// The search index over title, url, tags, keywords and note, made on open when it is missing.
const db::TrigramIndex& search_index();
// A search first walks the `rows` newest notes, or `per_wanted` times the rows up to the page's
// end when that is more (4000 and 20; tests shrink them).
void set_search_walk(std::int64_t rows, std::int64_t per_wanted);
Result<records::NotePage> list(NotesState& state, std::int64_t page,
                               const std::optional<std::string>& q);
Result<records::Note> load(NotesState& state, std::int64_t id);
// Stores the note and its new attachments in one transaction; the text's "tmp:KEY" references
// become "asset:ID".
Result<records::NoteSaved> save(NotesState& state, const records::NoteSaveReq& req);
// Deleting an unknown id succeeds.
Result<void> delete_note(NotesState& state, std::int64_t id);
Result<std::vector<records::NoteAsset>> list_assets(NotesState& state, std::int64_t note_id);
Result<void> delete_asset(NotesState& state, std::int64_t asset_id, std::int64_t note_id);
Result<records::NoteAssetData> get_asset(NotesState& state, std::int64_t asset_id);

// Rewrites every whole reference "tmp:<key>" (the next character is not an ASCII letter, digit,
// "_" or "-") to "asset:<id>", left to right.
std::string rewrite_reference(std::string_view text, std::string_view key, std::int64_t asset_id);

}  // namespace kes::mod_notes::store
