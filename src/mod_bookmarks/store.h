// The bookmark store: the tree, its icons and the link-check verdicts in user/bookmarks.db. The
// connection lives in BookmarksState.bookmarks_db; every operation that takes the application goes
// through with_store(), which other modules use too (the address bar's keyword lookup, the
// application menu, imports). Connection-level routines take a connection whose guard the caller
// holds. Database failures come back as SQLite's own texts.
//
// Every write operation runs in one savepoint, so a failure leaves that operation undone and the
// operation nests inside a caller's transaction (an import). The walks over parent links keep
// their own stack and stop at an id already met, so a damaged file neither hangs nor overflows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "db/db.h"
#include "db/trigram_index.h"
#include "mod_bookmarks/bookmarks_state.h"
#include "records/bookmark.h"
#include "util/result.h"

namespace kes::mod_bookmarks::store {

using records::Bookmark;
using records::BookmarkDeleteResult;
using records::BookmarkHit;
using records::DupGroup;
using records::DupOptions;
using Id = std::int64_t;

inline constexpr std::string_view kNotOpenText = "书签数据库未初始化";
inline constexpr std::string_view kOpenFailedPrefix = "打开书签数据库失败: ";
inline constexpr std::string_view kSchemaFailedPrefix = "初始化书签表失败: ";
inline constexpr std::string_view kMissingNodeText = "书签不存在";
// SQLite's wording, kept for the refusal of a move into the node's own subtree.
inline constexpr std::string_view kLoopRefusedText = "Query is not read-only";
inline constexpr std::string_view kBookmarkFrom =
    "FROM bookmarks b LEFT JOIN bookmark_icons i ON i.icon_id = b.icon_id";
// The application menu's list of recently changed bookmarks.
inline constexpr std::int64_t kRecentCount = 10;

// The guard: `work` gets the open connection under the store's lock, held until it returns.
template <class F>
auto with_store(BookmarksState& state, F&& work) -> std::invoke_result_t<F, db::Connection&> {
  auto held = state.bookmarks_db.lock();
  if (!held) return fail(std::move(held).error());
  std::optional<db::Connection>& slot = **held;
  if (!slot) return fail(std::string(kNotOpenText));
  return std::forward<F>(work)(*slot);
}

// ---- Opening ---------------------------------------------------------------------------------

// Opens <data folder>/user/bookmarks.db (creating the folder and the file) and makes sure of the
// schema; no pragma is issued.
Result<db::Connection> open(BookmarksState& state);
Result<db::Connection> open_file(const std::filesystem::path& file);
// Init's step: opens the store and puts the connection in BookmarksState.bookmarks_db (closing one
// held before).
Result<void> init_store(BookmarksState& state);
// The keyword lookup of the address-bar pipeline over this store: none when the store is absent,
// its lock poisoned, the query failing or no bookmark holding the keyword. The program's wiring
// installs it once, before or after the store opens.
std::optional<std::string> lookup_keyword(BookmarksState& state, std::string_view keyword);

// The folder new starred bookmarks go to: bookmarks.last_parent, 0 unless it reads as a whole
// decimal number.
std::int64_t remembered_folder(BookmarksState& state);
std::int64_t parse_folder_id(std::string_view text);

// ---- Reads -----------------------------------------------------------------------------------

Result<std::vector<Bookmark>> query_children(db::Connection& conn, Id parent_id);
// Exact address; folders (empty url) are never found.
Result<std::optional<Bookmark>> query_by_url(db::Connection& conn, std::string_view url);
// The keyword trimmed of White_Space, compared exactly.
Result<std::optional<Bookmark>> query_by_keyword(db::Connection& conn, std::string_view keyword);
Result<std::optional<Bookmark>> query_by_id(db::Connection& conn, Id id);
Result<std::vector<Bookmark>> query_recent(db::Connection& conn, std::int64_t limit);

// Folder chains: the titles of the folders from the top level down to `start` (start included,
// the root left out). One reader prepares its statement once and remembers every chain it built,
// so the many hits of one scan share their folders' reads.
class ChainReader {
 public:
  static Result<ChainReader> create(db::Connection& conn);
  Result<std::vector<std::string>> chain_of(Id start);

 private:
  explicit ChainReader(db::ReusedStatement statement) : statement_(std::move(statement)) {}
  db::ReusedStatement statement_;
  std::unordered_map<Id, std::vector<std::string>> known_;
};
Result<std::vector<std::string>> folder_chain(db::Connection& conn, Id start);

Result<std::vector<Bookmark>> list_children(BookmarksState& state, Id parent_id);
Result<std::optional<Bookmark>> find_by_url(BookmarksState& state, std::string_view url);
Result<std::optional<Bookmark>> find_by_keyword(BookmarksState& state, std::string_view keyword);
// At most ten bookmarks (never folders), the latest changed first.
Result<std::vector<Bookmark>> recent(BookmarksState& state);

// ---- Writes ----------------------------------------------------------------------------------

// Times taken from an imported file, created first.
struct TimePair {
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct NewBookmark {
  Id parent_id = 0;
  std::string title;
  std::string url;  // empty for a folder
  std::vector<std::string> tags;
  std::optional<std::string> keyword;
  std::optional<std::string> favicon;       // the icon's address
  std::optional<std::string> favicon_data;  // the icon as a data URI
  std::optional<std::string> guid;
  std::optional<TimePair> times;
};

// Appends one row at the end of its parent (last + 1000, or 1); answers the new id.
Result<Id> insert_node(db::Connection& conn, Id parent_id, std::string_view title,
                       std::string_view url, const std::vector<std::string>& tags,
                       std::optional<Id> icon_id, std::optional<std::string_view> guid,
                       std::optional<TimePair> times);
// Icon row, node and keyword in one savepoint: all kept or none. Answers the new id; imports
// use it, as they need no row back.
Result<Id> append_bookmark(db::Connection& conn, const NewBookmark& node);
// append_bookmark, then the stored node.
Result<Bookmark> insert_bookmark(db::Connection& conn, const NewBookmark& node);
// The node and everything under it, children first, in one savepoint.
Result<void> delete_subtree(db::Connection& conn, Id id);

Result<Bookmark> create(BookmarksState& state, const NewBookmark& node);
// A none or blank keyword removes it; a none note empties it.
Result<Bookmark> update(BookmarksState& state, Id id, std::string_view title, std::string_view url,
                        const std::vector<std::string>& tags,
                        const std::optional<std::string>& keyword,
                        const std::optional<std::string>& note);
// bookmark_delete: the subtree of `id`; an id that names nothing succeeds.
Result<void> delete_node(BookmarksState& state, Id id);
// One report per id in the given order, everything gathered before anything is deleted.
Result<std::vector<BookmarkDeleteResult>> delete_many(BookmarksState& state,
                                                      const std::vector<Id>& ids);

// ---- Moves -----------------------------------------------------------------------------------

// Places `id` under `new_parent` at `new_pos` (counted without the node itself) and renumbers
// the new parent's children when the gap has run out, all in one savepoint. Answers the former
// parent.
Result<Id> move_to(BookmarksState& state, Id id, Id new_parent, Id new_pos);
Result<void> renumber_children(db::Connection& conn, Id parent_id);

// ---- Scans and search ------------------------------------------------------------------------

// A slice of a search's hits in their tree order: from `offset` on (0: the first), at most
// `limit` of them (all without one). A negative offset or limit counts as 0.
struct HitWindow {
  std::int64_t offset = 0;
  std::optional<std::int64_t> limit;
};
// Title, url, keyword, note or tags LIKE %keyword% (the keyword's own % and _ are wildcards).
// Only the hits inside `window` are read and given their chains.
Result<std::vector<BookmarkHit>> search(BookmarksState& state, std::string_view keyword,
                                        HitWindow window = {});
// The roads of the search's statements: the whole tree's order (every hit, deep pages), the
// folders' or the bookmarks' own order, or candidates of a search index looked up by id.
enum class SearchRoad { kTree, kFolders, kLinks, kFolderCandidates, kLinkCandidates };
// The search's statement: ?1 the pattern, then the values of `extra` (" AND ..." conditions), and
// with a window the limit and the offset. Folder and bookmark roads read only their own kind.
std::string search_sql(std::string_view extra, SearchRoad road, bool windowed);
// The tree position's parent of the bookmark that ends the first walk: OFFSET ? the walk's rows
// less one.
std::string link_cut_sql();
// A page of hits first walks the tree order over `rows` rows, or `per_wanted` times the rows up
// to the page's end when that is more (4000 and 20; tests shrink them).
void set_search_walk(std::int64_t rows, std::int64_t per_wanted);
// The search index over title, url, keyword, note and tags, made on open when it is missing.
const db::TrigramIndex& search_index();
// The same over the folders alone.
const db::TrigramIndex& folder_search_index();
Result<std::vector<DupGroup>> dup_scan(BookmarksState& state, const DupOptions& options);
// Folders holding no bookmark at any depth, in pre-order.
Result<std::vector<BookmarkHit>> empty_scan(BookmarksState& state, std::optional<Id> scope_parent);
// Adds `id` and its descendants to `ids`.
Result<void> collect_subtree_ids(db::Connection& conn, Id id, std::unordered_set<Id>& ids);
// Every bookmark inside the scope (the whole tree without one), by parent, position and id.
Result<std::vector<Bookmark>> query_links_in_scope(db::Connection& conn,
                                                   std::optional<Id> scope_parent);

// ---- The star popup ----------------------------------------------------------------------------

// The bookmark of `url` (created = false), or a new one in the remembered folder, titled by the
// tab or else by its address (created = true).
Result<std::pair<Bookmark, bool>> star_find_or_create(
    BookmarksState& state, std::string_view title, std::string_view url,
    const std::optional<std::string>& favicon, const std::optional<std::string>& favicon_data);

// ---- Icons -----------------------------------------------------------------------------------

// CRC-16/IBM-3740 of the bytes; 0 for no bytes, 0xFFFF for an empty byte string.
std::uint16_t icon_crc16(const std::optional<db::Blob>& bytes);

struct DataUri {
  std::string media_type;
  db::Blob bytes;
};
// A "data:<type>[;params];base64,<payload>" URI with a strict Base64 payload; none otherwise.
std::optional<DataUri> parse_data_uri(std::string_view text);

// Finds or adds the icon row of (trimmed address, check value); none for a blank address.
Result<std::optional<Id>> store_icon(db::Connection& conn, std::string_view address,
                                     std::string_view media_type,
                                     const std::optional<db::Blob>& bytes);

}  // namespace kes::mod_bookmarks::store
