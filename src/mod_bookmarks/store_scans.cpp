// Scans and search over the whole tree: text search, duplicate addresses, empty folders, and the
// bookmarks inside one folder's subtree.
#include <algorithm>
#include <iterator>
#include <tuple>
#include <unordered_map>

#include "db/trigram_index.h"
#include "mod_bookmarks/model.h"
#include "mod_bookmarks/store.h"
#include "mod_bookmarks/store_internal.h"
#include "util/unicode.h"

namespace kes::mod_bookmarks::store {

using detail::nodes;

namespace {

constexpr std::string_view kTreeOrder = "ORDER BY b.parent_id ASC, b.order_pos ASC, b.id ASC";
// The bookmarks, the nodes with an address, in the form idx_bookmarks_links is keyed by.
constexpr std::string_view kLinkCondition = "(b.url != '') = 1";

Result<std::unordered_set<Id>> scope_set(db::Connection& conn, Id scope_parent) {
  std::unordered_set<Id> ids;
  KES_TRY(collect_subtree_ids(conn, scope_parent, ids));
  return ids;
}

Result<BookmarkHit> hit_of(ChainReader& chains, Bookmark bm) {
  auto chain = chains.chain_of(bm.parent_id);
  if (!chain) return fail(std::move(chain).error());
  return BookmarkHit{std::move(bm), std::move(*chain)};
}

}  // namespace

Result<void> collect_subtree_ids(db::Connection& conn, Id id, std::unordered_set<Id>& ids) {
  auto stmt = conn.prepare("SELECT id FROM bookmarks WHERE parent_id=?1");
  if (!stmt) return fail(std::move(stmt).error());
  std::vector<Id> pending{id};
  while (!pending.empty()) {
    const Id current = pending.back();
    pending.pop_back();
    // An id met before closes a cycle of a damaged file.
    if (!ids.insert(current).second) continue;
    KES_TRY(stmt->reset());
    KES_TRY(stmt->bind(1, current));
    std::vector<Id> children;
    for (;;) {
      auto step = stmt->step();
      if (!step) return fail(std::move(step).error());
      if (*step == db::Statement::Step::Done) break;
      auto child = stmt->get<std::int64_t>(0);
      if (!child) return fail(std::move(child).error());
      children.push_back(*child);
    }
    // Depth first, children in the order read.
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return {};
}

Result<std::vector<Bookmark>> query_links_in_scope(db::Connection& conn,
                                                   std::optional<Id> scope_parent) {
  std::unordered_set<Id> scope;
  if (scope_parent) {
    auto ids = scope_set(conn, *scope_parent);
    if (!ids) return fail(std::move(ids).error());
    scope = std::move(*ids);
  }
  auto all = nodes(conn, "WHERE b.url != '' " + std::string(kTreeOrder), {});
  if (!all || !scope_parent) return all;
  std::erase_if(*all, [&](const Bookmark& b) { return !scope.contains(b.id); });
  return all;
}

const db::TrigramIndex& search_index() {
  static const db::TrigramIndex index{
      "bookmarks", "id", "bookmarks_fts", {"title", "url", "keyword", "note", "tags"}};
  return index;
}

const db::TrigramIndex& folder_search_index() {
  static const db::TrigramIndex index{"bookmarks",
                                      "id",
                                      "bookmarks_folders_fts",
                                      {"title", "url", "keyword", "note", "tags"},
                                      "url"};
  return index;
}

// Each road walks a pinned index in the tree order (INDEXED BY: a planner left to itself may scan,
// collect every hit and sort them before the first row of the page), or looks candidates up by id
// and sorts them (NOT INDEXED).
std::string search_sql(std::string_view extra, SearchRoad road, bool windowed) {
  std::string sql = "SELECT ";
  sql += records::kBookmarkColumns;
  switch (road) {
    case SearchRoad::kTree:
      sql += " FROM bookmarks b INDEXED BY idx_bookmarks_order";
      break;
    case SearchRoad::kFolders:
      sql += " FROM bookmarks b INDEXED BY idx_bookmarks_folders";
      break;
    case SearchRoad::kLinks:
      sql += " FROM bookmarks b INDEXED BY idx_bookmarks_links";
      break;
    case SearchRoad::kFolderCandidates:
    case SearchRoad::kLinkCandidates:
      sql += " FROM bookmarks b NOT INDEXED";
      break;
  }
  sql +=
      " LEFT JOIN bookmark_icons i ON i.icon_id = b.icon_id WHERE (b.title LIKE ?1 OR b.url LIKE "
      "?1 OR b.keyword LIKE ?1 OR b.note LIKE ?1 OR b.tags LIKE ?1)";
  if (road == SearchRoad::kFolders || road == SearchRoad::kFolderCandidates) {
    sql += " AND b.url = ''";
  } else if (road == SearchRoad::kLinks || road == SearchRoad::kLinkCandidates) {
    sql += " AND ";
    sql += kLinkCondition;
  }
  sql += extra;
  sql += ' ';
  sql += kTreeOrder;
  if (windowed) sql += " LIMIT ? OFFSET ?";
  return sql;
}

std::string link_cut_sql() {
  return "SELECT b.parent_id FROM bookmarks b INDEXED BY idx_bookmarks_links WHERE " +
         std::string(kLinkCondition) +
         " ORDER BY b.parent_id ASC, b.order_pos ASC, b.id ASC LIMIT 1 OFFSET ?";
}

namespace {

// `room`: the rows the statement's LIMIT allows, made room for at once (none: not known).
Result<std::vector<Bookmark>> select_hits(db::Connection& conn, const std::string& sql,
                                          const std::vector<db::Param>& params,
                                          std::int64_t room = 0) {
  // Kept by the connection: a keystroke's search runs the same few statements again.
  auto stmt = conn.reuse(sql);
  if (!stmt) return fail(std::move(stmt).error());
  KES_TRY((*stmt)->bind_all(params));
  std::vector<Bookmark> rows;
  rows.reserve(static_cast<std::size_t>(std::clamp<std::int64_t>(room, 0, 5000)));
  for (;;) {
    auto step = (*stmt)->step();
    if (!step) return fail(std::move(step).error());
    if (*step == db::Statement::Step::Done) break;
    auto bm = records::bookmark_from_row(**stmt);
    if (!bm) return fail(std::move(bm).error());
    rows.push_back(std::move(*bm));
  }
  return rows;
}

// The rows a page first walks in the tree order, as the plain statement does; hits dense enough
// fill the page there whatever the tree's size.
std::int64_t g_walk_rows = 4000;
std::int64_t g_walk_per_wanted = 20;
constexpr std::int64_t kDeepOffset = 10'000'000;
// More search index candidates than this are not looked up one by one.
constexpr std::int64_t kMaxCandidates = 20'000;

std::int64_t walk_window(std::int64_t wanted) {
  return std::max(g_walk_rows, wanted * g_walk_per_wanted);
}

// The first `wanted` folders that hit. The folders' own search index names the few that can hold
// the needle; when it names many (or the needle has no trigram) the folders are walked, from an
// index that holds their searched columns.
Result<std::vector<Bookmark>> folder_hits(db::Connection& conn, std::string_view needle,
                                          const std::string& pattern, std::int64_t wanted) {
  if (auto match = db::trigram_match(needle, true)) {
    const db::TrigramIndex& index = folder_search_index();
    auto named = db::query_row(conn,
                               "SELECT count(*) FROM (SELECT rowid FROM " + index.name + " WHERE " +
                                   index.name + " MATCH ? LIMIT ?)",
                               {*match, walk_window(wanted)},
                               [](const db::Statement& row) { return row.get<std::int64_t>(0); });
    if (!named) return fail(std::move(named).error());
    if (*named < walk_window(wanted)) {
      return select_hits(conn,
                         search_sql(" AND " + db::trigram_candidates(index, "b."),
                                    SearchRoad::kFolderCandidates, true),
                         {pattern, *match, wanted, std::int64_t{0}}, wanted);
    }
  }
  return select_hits(conn, search_sql("", SearchRoad::kFolders, true),
                     {pattern, wanted, std::int64_t{0}}, wanted);
}

// The first `wanted` bookmarks that hit, in two steps: the walk over the bookmarks of the folders
// that hold the first rows of their tree order; when that leaves the page short, the later
// folders, walked on when the hits seen promise the rest soon, else the search index's candidates
// among them, sorted (rare hits, where the walk would read the whole tree).
Result<std::vector<Bookmark>> link_hits(db::Connection& conn, std::string_view needle,
                                        const std::string& pattern, std::int64_t wanted) {
  const std::int64_t window = walk_window(wanted);
  // The parent of the window's last bookmark in the tree order, remembered while the file is
  // unchanged; none: fewer bookmarks.
  static db::UnchangedFileMemo cuts;
  auto cut = cuts.get(conn, std::to_string(window), [&]() -> Result<std::optional<std::int64_t>> {
    auto last = db::query_row(conn, link_cut_sql(), {window - 1},
                              [](const db::Statement& row) { return row.get<std::int64_t>(0); });
    if (last) return std::optional<std::int64_t>(*last);
    if (last.error() == db::kNoRowsText) return std::optional<std::int64_t>();
    return fail(std::move(last).error());
  });
  if (!cut) return fail(std::move(cut).error());
  if (!*cut) {
    return select_hits(conn, search_sql("", SearchRoad::kLinks, true),
                       {pattern, wanted, std::int64_t{0}}, wanted);
  }
  auto rows = select_hits(conn, search_sql(" AND b.parent_id <= ?", SearchRoad::kLinks, true),
                          {pattern, **cut, wanted, std::int64_t{0}}, wanted);
  if (!rows) return fail(std::move(rows).error());
  const auto found = static_cast<std::int64_t>(rows->size());
  if (found < wanted) {
    const std::int64_t need = wanted - found;
    auto candidates =
        db::candidates_for_rest(conn, search_index(), needle, found, need, kMaxCandidates);
    if (!candidates) return fail(std::move(candidates).error());
    const std::optional<std::string>& match = *candidates;
    auto more =
        match ? select_hits(conn,
                            search_sql(" AND b.parent_id > ? AND " +
                                           db::trigram_candidates(search_index(), "b."),
                                       SearchRoad::kLinkCandidates, true),
                            {pattern, **cut, *match, need, std::int64_t{0}}, need)
              : select_hits(conn, search_sql(" AND b.parent_id > ?", SearchRoad::kLinks, true),
                            {pattern, **cut, need, std::int64_t{0}}, need);
    if (!more) return fail(std::move(more).error());
    for (auto& bm : *more) rows->push_back(std::move(bm));
  }
  return rows;
}

bool before_in_tree(const Bookmark& a, const Bookmark& b) {
  return std::tie(a.parent_id, a.order_pos, a.id) < std::tie(b.parent_id, b.order_pos, b.id);
}

// A page of hits: the first hits of the folders and of the bookmarks, each in the tree order,
// merged. Folders come first in most trees (the tree order is by parent), so one walk over both
// would read every folder before a bookmark's hit.
Result<std::vector<Bookmark>> hit_page(db::Connection& conn, std::string_view needle,
                                       const std::string& pattern, std::int64_t limit,
                                       std::int64_t offset) {
  const std::int64_t wanted = limit + offset;
  auto folders = folder_hits(conn, needle, pattern, wanted);
  if (!folders) return fail(std::move(folders).error());
  auto links = link_hits(conn, needle, pattern, wanted);
  if (!links) return fail(std::move(links).error());
  // Cut in place: a page's rows are moved once, into the hits.
  std::vector<Bookmark> rows;
  if (folders->empty()) {
    rows = std::move(*links);
  } else {
    rows.reserve(folders->size() + links->size());
    std::merge(std::make_move_iterator(folders->begin()), std::make_move_iterator(folders->end()),
               std::make_move_iterator(links->begin()), std::make_move_iterator(links->end()),
               std::back_inserter(rows), before_in_tree);
  }
  const auto to = std::min<std::size_t>(static_cast<std::size_t>(wanted), rows.size());
  const auto from = std::min<std::size_t>(static_cast<std::size_t>(offset), to);
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(to), rows.end());
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(from));
  return rows;
}

}  // namespace

void set_search_walk(std::int64_t rows, std::int64_t per_wanted) {
  g_walk_rows = std::max<std::int64_t>(rows, 1);
  g_walk_per_wanted = std::max<std::int64_t>(per_wanted, 1);
}

Result<std::vector<BookmarkHit>> search(BookmarksState& state, std::string_view keyword,
                                        HitWindow window) {
  return with_store(state, [&](db::Connection& conn) -> Result<std::vector<BookmarkHit>> {
    const std::string_view needle = trim_white_space(keyword);
    if (needle.empty()) return std::vector<BookmarkHit>();
    // The user's % and _ stay wildcards: the search box speaks LIKE.
    const std::string pattern = "%" + std::string(needle) + "%";
    const std::int64_t offset = std::max<std::int64_t>(window.offset, 0);
    Result<std::vector<Bookmark>> found = std::vector<Bookmark>();
    if (window.limit && offset <= kDeepOffset) {
      found = hit_page(conn, needle, pattern, std::max<std::int64_t>(*window.limit, 0), offset);
    } else if (window.limit || offset > 0) {
      // SQLite reads a negative LIMIT as none at all.
      found = select_hits(
          conn, search_sql("", SearchRoad::kTree, true),
          {pattern, window.limit ? std::max<std::int64_t>(*window.limit, 0) : -1, offset});
    } else {
      found = select_hits(conn, search_sql("", SearchRoad::kTree, false), {pattern});
    }
    if (!found) return fail(std::move(found).error());
    auto chains = ChainReader::create(conn);
    if (!chains) return fail(std::move(chains).error());
    std::vector<BookmarkHit> hits;
    hits.reserve(found->size());
    for (Bookmark& bm : *found) {
      auto hit = hit_of(*chains, std::move(bm));
      if (!hit) return fail(std::move(hit).error());
      hits.push_back(std::move(*hit));
    }
    return hits;
  });
}

Result<std::vector<DupGroup>> dup_scan(BookmarksState& state, const DupOptions& options) {
  return with_store(state, [&](db::Connection& conn) -> Result<std::vector<DupGroup>> {
    auto links = query_links_in_scope(conn, options.scopeParent);
    if (!links) return fail(std::move(links).error());
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::vector<Bookmark>> groups;
    for (Bookmark& bm : *links) {
      std::string key = model::dup_url_key(bm.url, options);
      auto [it, added] = groups.try_emplace(key);
      if (added) keys.push_back(std::move(key));
      it->second.push_back(std::move(bm));
    }
    auto chains = ChainReader::create(conn);
    if (!chains) return fail(std::move(chains).error());
    std::vector<DupGroup> out;
    for (std::string& key : keys) {
      std::vector<Bookmark>& members = groups[key];
      if (members.size() < 2) continue;
      DupGroup group{std::move(key), {}};
      for (Bookmark& bm : members) {
        auto hit = hit_of(*chains, std::move(bm));
        if (!hit) return fail(std::move(hit).error());
        group.items.push_back(std::move(*hit));
      }
      out.push_back(std::move(group));
    }
    return out;
  });
}

Result<std::vector<BookmarkHit>> empty_scan(BookmarksState& state, std::optional<Id> scope_parent) {
  return with_store(state, [&](db::Connection& conn) -> Result<std::vector<BookmarkHit>> {
    std::unordered_set<Id> scope;
    if (scope_parent) {
      auto ids = scope_set(conn, *scope_parent);
      if (!ids) return fail(std::move(ids).error());
      scope = std::move(*ids);
    }
    auto all = nodes(conn, kTreeOrder, {});
    if (!all) return fail(std::move(all).error());
    const std::vector<Bookmark>& list = *all;
    std::unordered_map<Id, std::size_t> position;
    for (std::size_t i = 0; i < list.size(); ++i) position.emplace(list[i].id, i);
    std::vector<std::vector<std::size_t>> children(list.size());
    std::vector<std::size_t> roots;
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto parent = position.find(list[i].parent_id);
      if (parent != position.end())
        children[parent->second].push_back(i);
      else
        roots.push_back(i);
    }
    // Marks bottom-up from each root with an explicit stack: a node holds a bookmark when its own
    // url is set or any child's mark is. Nodes only reachable through a cycle are never visited.
    std::vector<bool> holds(list.size(), false);
    std::vector<bool> visited(list.size(), false);
    std::vector<std::pair<std::size_t, bool>> stack;
    for (std::size_t root : roots) {
      stack.emplace_back(root, false);
      while (!stack.empty()) {
        auto [at, expanded] = stack.back();
        stack.pop_back();
        if (expanded) {
          bool mark = !list[at].url.empty();
          for (std::size_t child : children[at]) mark = mark || holds[child];
          holds[at] = mark;
          continue;
        }
        if (visited[at]) continue;
        visited[at] = true;
        stack.emplace_back(at, true);
        for (std::size_t child : children[at]) {
          if (!visited[child]) stack.emplace_back(child, false);
        }
      }
    }
    auto chains = ChainReader::create(conn);
    if (!chains) return fail(std::move(chains).error());
    std::vector<BookmarkHit> hits;
    std::vector<bool> walked(list.size(), false);
    std::vector<std::size_t> order(roots.rbegin(), roots.rend());
    while (!order.empty()) {
      const std::size_t at = order.back();
      order.pop_back();
      if (walked[at]) continue;
      walked[at] = true;
      const Bookmark& node = list[at];
      if (node.url.empty() && !holds[at] && (!scope_parent || scope.contains(node.id))) {
        auto hit = hit_of(*chains, node);
        if (!hit) return fail(std::move(hit).error());
        hits.push_back(std::move(*hit));
      }
      order.insert(order.end(), children[at].rbegin(), children[at].rend());
    }
    return hits;
  });
}

}  // namespace kes::mod_bookmarks::store
