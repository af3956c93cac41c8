// Reads: children, lookups by address, keyword and id, recent bookmarks, folder chains.
#include <algorithm>
#include <unordered_set>

#include "mod_bookmarks/store.h"
#include "mod_bookmarks/store_internal.h"
#include "util/unicode.h"

namespace kes::mod_bookmarks::store {

using detail::first_node;
using detail::nodes;

Result<std::vector<Bookmark>> query_children(db::Connection& conn, Id parent_id) {
  return nodes(conn, "WHERE b.parent_id=?1 ORDER BY b.order_pos ASC, b.id ASC", {parent_id});
}

Result<std::optional<Bookmark>> query_by_url(db::Connection& conn, std::string_view url) {
  return first_node(conn, "WHERE b.url=?1 AND b.url != '' LIMIT 1", {std::string(url)});
}

Result<std::optional<Bookmark>> query_by_keyword(db::Connection& conn, std::string_view keyword) {
  return first_node(conn, "WHERE b.keyword=?1 LIMIT 1", {std::string(trim_white_space(keyword))});
}

Result<std::optional<Bookmark>> query_by_id(db::Connection& conn, Id id) {
  return first_node(conn, "WHERE b.id=?1", {id});
}

Result<std::vector<Bookmark>> query_recent(db::Connection& conn, std::int64_t limit) {
  return nodes(conn, "WHERE b.url != '' ORDER BY b.updated_at DESC, b.id DESC LIMIT ?1", {limit});
}

Result<ChainReader> ChainReader::create(db::Connection& conn) {
  // Kept by the connection: every search and scan builds its hits' chains.
  auto stmt = conn.reuse("SELECT parent_id, title FROM bookmarks WHERE id=?1");
  if (!stmt) return fail(std::move(stmt).error());
  return ChainReader(std::move(*stmt));
}

Result<std::vector<std::string>> ChainReader::chain_of(Id start) {
  // Walk up until the root, a missing row, an id already met (a damaged file's cycle) or a
  // folder whose chain is known; then put that known chain in front.
  std::vector<std::pair<Id, std::string>> walked;
  std::unordered_set<Id> met;
  std::vector<std::string> base;
  for (Id current = start; current != 0;) {
    if (auto known = known_.find(current); known != known_.end()) {
      base = known->second;
      break;
    }
    if (!met.insert(current).second) break;
    KES_TRY(statement_->reset());
    KES_TRY(statement_->bind(1, current));
    auto step = statement_->step();
    if (!step) return fail(std::move(step).error());
    if (*step == db::Statement::Step::Done) break;
    auto parent = statement_->get<std::int64_t>(0);
    if (!parent) return fail(std::move(parent).error());
    auto title = statement_->get<std::string>(1);
    if (!title) return fail(std::move(title).error());
    walked.emplace_back(current, std::move(*title));
    current = *parent;
  }
  // Leave no read open on the connection between chains (a caller may write next).
  KES_TRY(statement_->reset());
  // Outermost first. Only the asked start is remembered: a copy per folder on the way would make
  // one deep chain cost its depth squared.
  std::vector<std::string> chain = std::move(base);
  for (auto it = walked.rbegin(); it != walked.rend(); ++it) chain.push_back(std::move(it->second));
  known_.emplace(start, chain);
  return chain;
}

Result<std::vector<std::string>> folder_chain(db::Connection& conn, Id start) {
  auto reader = ChainReader::create(conn);
  if (!reader) return fail(std::move(reader).error());
  return reader->chain_of(start);
}

Result<std::vector<Bookmark>> list_children(BookmarksState& state, Id parent_id) {
  return with_store(state, [&](db::Connection& conn) { return query_children(conn, parent_id); });
}

Result<std::optional<Bookmark>> find_by_url(BookmarksState& state, std::string_view url) {
  return with_store(state, [&](db::Connection& conn) { return query_by_url(conn, url); });
}

Result<std::optional<Bookmark>> find_by_keyword(BookmarksState& state, std::string_view keyword) {
  return with_store(state, [&](db::Connection& conn) { return query_by_keyword(conn, keyword); });
}

Result<std::vector<Bookmark>> recent(BookmarksState& state) {
  return with_store(state, [&](db::Connection& conn) { return query_recent(conn, kRecentCount); });
}

}  // namespace kes::mod_bookmarks::store
