// Opening bookmarks.db, its schema, and the keyword lookup that the address bar asks.
#include <system_error>

#include "data/data.h"
#include "mod_bookmarks/store.h"

namespace kes::mod_bookmarks::store {

namespace {

// The seven statements of the file's first form, in this order, and the search's order index; no
// schema version, an existing file is used as it is.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS bookmarks ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "parent_id INTEGER NOT NULL DEFAULT 0, "
    "guid TEXT NOT NULL DEFAULT '', "
    "title TEXT NOT NULL DEFAULT '', "
    "url TEXT NOT NULL DEFAULT '', "
    "tags TEXT NOT NULL DEFAULT '', "
    "note TEXT NOT NULL DEFAULT '', "
    "keyword TEXT, "
    "icon_id INTEGER, "
    "order_pos INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS bookmark_icons ("
    "icon_id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "icon_uri TEXT NOT NULL, "
    "icon_type TEXT NOT NULL DEFAULT '', "
    "icon BLOB, "
    "crc16 INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_bookmark_icons_uri_crc "
    "ON bookmark_icons(icon_uri, crc16);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_bookmarks_keyword "
    "ON bookmarks(keyword) WHERE keyword IS NOT NULL;"
    "CREATE INDEX IF NOT EXISTS idx_bookmarks_parent ON bookmarks(parent_id);"
    // The tree order of the search: walked in order, a page of hits stops the walk. Made on the
    // first open of an older file too.
    "CREATE INDEX IF NOT EXISTS idx_bookmarks_order ON bookmarks(parent_id, order_pos);"
    // The search walks folders and bookmarks apart, each in the tree order: the folders with the
    // searched columns at hand, the bookmarks (their kind first, so that a walk's end is read from
    // the index alone) without the folders that come first in most trees.
    "CREATE INDEX IF NOT EXISTS idx_bookmarks_folders "
    "ON bookmarks(parent_id, order_pos, id, title, url, keyword, note, tags) WHERE url = '';"
    "CREATE INDEX IF NOT EXISTS idx_bookmarks_links ON bookmarks(url != '', parent_id, order_pos);"
    "CREATE TABLE IF NOT EXISTS linkcheck_cache ("
    "url TEXT PRIMARY KEY, "
    "kind TEXT NOT NULL DEFAULT '', "
    "detail TEXT NOT NULL DEFAULT '', "
    "status INTEGER, "
    "expires_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_linkcheck_cache_expires ON linkcheck_cache(expires_at);";

}  // namespace

Result<db::Connection> open_file(const std::filesystem::path& file) {
  auto conn = db::Connection::open(file, db::OpenMode::ReadWriteCreate);
  if (!conn) return fail(std::string(kOpenFailedPrefix) + conn.error());
  // On failure the connection closes as it goes out of scope.
  if (auto schema = conn->execute(kSchema); !schema) {
    return fail(std::string(kSchemaFailedPrefix) + schema.error());
  }
  // A search walks rows scattered over the whole table (a folder's bookmarks, the index's
  // candidates); mapped pages spare it a read call per page, as for history.
  if (auto mapped = conn->execute("PRAGMA mmap_size=1073741824;"); !mapped) {
    return fail(std::string(kSchemaFailedPrefix) + mapped.error());
  }
  for (const db::TrigramIndex* index : {&search_index(), &folder_search_index()}) {
    if (auto made = db::ensure_trigram_index(*conn, *index); !made) {
      return fail(std::string(kSchemaFailedPrefix) + made.error());
    }
  }
  return conn;
}

Result<db::Connection> open(BookmarksState& state) {
  auto file = data::user_file(state, "bookmarks.db");
  if (!file) return fail(std::move(file).error());
  return open_file(*file);
}

Result<void> init_store(BookmarksState& state) {
  auto conn = open(state);
  if (!conn) return fail(std::move(conn).error());
  KES_TRY(state.bookmarks_db.with(
      [&](std::optional<db::Connection>& slot) { slot = std::move(*conn); }));
  return {};
}

std::optional<std::string> lookup_keyword(BookmarksState& state, std::string_view keyword) {
  auto found =
      with_store(state, [&](db::Connection& conn) { return query_by_keyword(conn, keyword); });
  if (!found || !*found) return std::nullopt;
  return (*found)->url;
}

}  // namespace kes::mod_bookmarks::store
