// Writes: appending nodes with their icon and keyword, editing, and deleting whole subtrees.
#include "mod_bookmarks/model.h"
#include "mod_bookmarks/store.h"
#include "mod_bookmarks/store_internal.h"
#include "util/clock.h"
#include "util/random.h"
#include "util/unicode.h"

namespace kes::mod_bookmarks::store {

using detail::in_savepoint;

namespace {

// Without a favicon address no icon row is written and the node gets a NULL icon_id, even if
// favicon_data is set. Otherwise the favicon data, or the address itself when there is no data, is
// tried as a data URI.
Result<std::optional<Id>> icon_of(db::Connection& conn, const NewBookmark& node) {
  if (!node.favicon) return std::optional<Id>();
  // The row is always keyed by the favicon address; the data only supplies the bytes.
  const std::string& source = node.favicon_data ? *node.favicon_data : *node.favicon;
  if (auto uri = parse_data_uri(source)) {
    return store_icon(conn, *node.favicon, uri->media_type, std::move(uri->bytes));
  }
  // The source was not a data URI, so there are no bytes to keep: the address is stored with an
  // empty media type and no image.
  return store_icon(conn, *node.favicon, "", std::nullopt);
}

// Turns "no such row" into an error, since callers expect the row they have just written. This is
// how update reports an unknown id.
Result<Bookmark> read_back(db::Connection& conn, Id id) {
  auto bm = query_by_id(conn, id);
  if (!bm) return fail(std::move(bm).error());
  if (!*bm) return fail(std::string(db::kNoRowsText));
  return std::move(**bm);
}

// The ids of the subtree of `id`, the node first. A missing node still counts as its own root.
Result<std::vector<Id>> subtree_ids(db::Connection& conn, Id id) {
  std::unordered_set<Id> met;
  KES_TRY(collect_subtree_ids(conn, id, met));
  return std::vector<Id>(met.begin(), met.end());
}

}  // namespace

// Appends at the end of the parent's list and returns the new row id. The keyword starts as NULL;
// append_bookmark fills it in afterwards. The parent is not checked here.
Result<Id> insert_node(db::Connection& conn, Id parent_id, std::string_view title,
                       std::string_view url, const std::vector<std::string>& tags,
                       std::optional<Id> icon_id, std::optional<std::string_view> guid,
                       std::optional<TimePair> times) {
  auto last = db::query_row(
      conn,
      "SELECT order_pos FROM bookmarks WHERE parent_id=?1 ORDER BY order_pos DESC, id DESC LIMIT 1",
      {parent_id}, [](const db::Statement& row) { return row.get<std::int64_t>(0); });
  // The first child of a folder gets position 1 and later ones go 1000 past the current highest,
  // so three appends give 1, 1001 and 2001. The gaps leave room for positions in between.
  std::int64_t order_pos = 1;
  if (last) {
    // query_row reports an empty folder as an error with the no-rows text, so that one error means
    // "keep position 1" and the others end the insert.
    order_pos = *last + 1000;
  } else if (last.error() != db::kNoRowsText) {
    return fail(std::move(last).error());
  }
  // A guid that is absent or only white space is replaced by a fresh one, so no node is stored
  // with a blank guid.
  const std::string_view given_guid = guid ? trim_white_space(*guid) : std::string_view();
  const std::string node_guid = given_guid.empty() ? uuid_v4() : std::string(given_guid);
  TimePair stamps;
  if (times) {
    stamps = *times;
  } else {
    // One clock reading serves both stamps, so a new node starts with equal creation and update
    // times.
    stamps.created_at = stamps.updated_at = clock::now_secs();
  }
  KES_TRY(conn.run(
      "INSERT INTO bookmarks (parent_id, title, url, tags, keyword, icon_id, guid, order_pos, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?9)",
      {parent_id, std::string(title), std::string(url), model::tags_to_column(tags),
       icon_id ? db::Param(*icon_id) : db::Param(nullptr), node_guid, order_pos, stamps.created_at,
       stamps.updated_at}));
  // The row id must be read before another insert runs on this connection, as SQLite keeps only
  // the latest one.
  return conn.last_insert_rowid();
}

// Icon, node and keyword are written inside one savepoint, so the steps form one unit. The icon
// comes first because the node row refers to it by id.
Result<Id> append_bookmark(db::Connection& conn, const NewBookmark& node) {
  return in_savepoint(conn, [&]() -> Result<Id> {
    auto icon = icon_of(conn, node);
    if (!icon) return fail(std::move(icon).error());
    std::optional<std::string_view> guid;
    if (node.guid) guid = *node.guid;
    auto id =
        insert_node(conn, node.parent_id, node.title, node.url, node.tags, *icon, guid, node.times);
    if (!id) return fail(std::move(id).error());
    if (node.keyword) {
      const std::string_view keyword = trim_white_space(*node.keyword);
      // A blank keyword leaves the column NULL, the same form update uses for "no keyword".
      if (!keyword.empty()) {
        KES_TRY(
            conn.run("UPDATE bookmarks SET keyword=?1 WHERE id=?2", {std::string(keyword), *id}));
      }
    }
    return id;
  });
}

Result<Bookmark> insert_bookmark(db::Connection& conn, const NewBookmark& node) {
  auto id = append_bookmark(conn, node);
  if (!id) return fail(std::move(id).error());
  return read_back(conn, *id);
}

// Collects the ids before deleting, because the walk down the tree depends on rows that the
// deletes remove. An id without a row is no error: its DELETE simply matches nothing.
Result<void> delete_subtree(db::Connection& conn, Id id) {
  return in_savepoint(conn, [&]() -> Result<void> {
    auto ids = subtree_ids(conn, id);
    if (!ids) return fail(std::move(ids).error());
    auto stmt = conn.prepare("DELETE FROM bookmarks WHERE id=?1");
    if (!stmt) return fail(std::move(stmt).error());
    for (Id one : *ids) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
      // reset must come before the bind on each round.
      KES_TRY(stmt->reset());
      KES_TRY(stmt->bind(1, one));
      auto step = stmt->step();
      if (!step) return fail(std::move(step).error());
    }
    return {};
  });
}

Result<Bookmark> create(BookmarksState& state, const NewBookmark& node) {
  return with_store(state, [&](db::Connection& conn) { return insert_bookmark(conn, node); });
}

// Replaces title, url, tags, keyword and note together, so a caller must pass the current value of
// a field it wants to keep. Parent, position, icon, guid and creation time stay as they are.
Result<Bookmark> update(BookmarksState& state, Id id, std::string_view title, std::string_view url,
                        const std::vector<std::string>& tags,
                        const std::optional<std::string>& keyword,
                        const std::optional<std::string>& note) {
  return with_store(state, [&](db::Connection& conn) -> Result<Bookmark> {
    // An absent keyword and a blank one both clear the column to NULL, whereas an absent note is
    // stored as an empty string.
    const std::string_view trimmed = keyword ? trim_white_space(*keyword) : std::string_view();
    KES_TRY(conn.run(
        "UPDATE bookmarks SET title=?1, url=?2, tags=?3, keyword=?4, note=?5, updated_at=?6 "
        "WHERE id=?7",
        {std::string(title), std::string(url), model::tags_to_column(tags),
         trimmed.empty() ? db::Param(nullptr) : db::Param(std::string(trimmed)),
         note ? *note : std::string(), clock::now_secs(), id}));
    // An UPDATE that matches no row succeeds in SQLite, so an unknown id comes to light only in
    // this read.
    return read_back(conn, id);
  });
}

Result<void> delete_node(BookmarksState& state, Id id) {
  return with_store(state, [&](db::Connection& conn) { return delete_subtree(conn, id); });
}

// Gives one report per requested id, in the order asked. A failure while reading ends the call
// before anything is deleted; a failure while deleting marks only its own report, and the loop
// goes on.
Result<std::vector<BookmarkDeleteResult>> delete_many(BookmarksState& state,
                                                      const std::vector<Id>& ids) {
  return with_store(state, [&](db::Connection& conn) -> Result<std::vector<BookmarkDeleteResult>> {
    auto chains = ChainReader::create(conn);
    if (!chains) return fail(std::move(chains).error());
    auto read = conn.prepare("SELECT title, url, created_at, parent_id FROM bookmarks WHERE id=?1");
    if (!read) return fail(std::move(read).error());
    // Everything is read before anything is deleted, so each report shows the node as it was.
    std::vector<BookmarkDeleteResult> reports;
    // Runs parallel to reports: present[i] says whether reports[i] had a row during the read pass.
    std::vector<bool> present;
    for (Id id : ids) {
      BookmarkDeleteResult report;
      report.id = id;
      KES_TRY(read->reset());
      KES_TRY(read->bind(1, id));
      auto step = read->step();
      if (!step) return fail(std::move(step).error());
      const bool found = *step == db::Statement::Step::Row;
      if (found) {
        std::int64_t parent_id = 0;
        KES_TRY(
            records::read_columns(*read, report.title, report.url, report.created_at, parent_id));
        // The chain starts from the parent, not from the node itself, and has to be read now
        // because a later delete in this batch may remove those folders.
        auto chain = chains->chain_of(parent_id);
        if (!chain) return fail(std::move(chain).error());
        report.chain = std::move(*chain);
      }
      reports.push_back(std::move(report));
      present.push_back(found);
    }
    // No read may be left open while the deletes commit.
    KES_TRY(read->reset());
    for (std::size_t i = 0; i < reports.size(); ++i) {
      BookmarkDeleteResult& report = reports[i];
      if (!present[i]) {
        report.error = std::string(kMissingNodeText);
        continue;
      }
      // Presence is not checked again here. If a folder and its child are both listed, folder
      // first, the child is already gone at its turn, yet its delete matches nothing and it is
      // still reported as ok. An id listed twice behaves alike.
      if (auto deleted = delete_subtree(conn, report.id); !deleted) {
        report.error = deleted.error();
      } else {
        report.ok = true;
      }
    }
    return reports;
  });
}

}  // namespace kes::mod_bookmarks::store
