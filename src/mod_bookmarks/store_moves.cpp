// Moves: a node (with everything under it) placed among a parent's children by sparse order_pos
// values, refused into its own subtree, with a renumbering when the gap has run out.
#include <algorithm>
#include <cstdlib>
#include <unordered_set>

#include "logger/logger.h"
#include "mod_bookmarks/model.h"
#include "mod_bookmarks/store.h"
#include "mod_bookmarks/store_internal.h"
#include "util/clock.h"

namespace kes::mod_bookmarks::store {

namespace {

constexpr std::int64_t kSpacing = 1000;
// A midpoint this close to a neighbour leaves no room for the next move into the gap.
constexpr std::int64_t kCrowded = 3;

void log_refusal(Id new_parent, Id id) {
  logger::log(logger::Level::Debug, "bookmark_move_to: REJECT loop new_parent=" +
                                        std::to_string(new_parent) + " id=" + std::to_string(id));
}

// True when `id` is `new_parent` or one of its ancestors. A chain that reaches a missing row or
// an id met before (a damaged file's cycle) has left the tree.
Result<bool> is_own_subtree(db::Connection& conn, Id id, Id new_parent) {
  if (new_parent == id) return true;
  auto stmt = conn.prepare("SELECT parent_id FROM bookmarks WHERE id=?1");
  if (!stmt) return fail(std::move(stmt).error());
  std::unordered_set<Id> met;
  for (Id current = new_parent; current != 0;) {
    if (!met.insert(current).second) return false;
    KES_TRY(stmt->reset());
    KES_TRY(stmt->bind(1, current));
    auto step = stmt->step();
    if (!step) return fail(std::move(step).error());
    if (*step == db::Statement::Step::Done) return false;
    auto parent = stmt->get<std::int64_t>(0);
    if (!parent) return fail(std::move(parent).error());
    if (*parent == id) return true;
    current = *parent;
  }
  return false;
}

std::int64_t chosen_position(const std::vector<Bookmark>& siblings, Id new_pos) {
  const auto n = static_cast<std::int64_t>(siblings.size());
  if (n == 0) return 1;
  if (new_pos <= 0) return siblings.front().order_pos - kSpacing;
  if (new_pos >= n) return siblings.back().order_pos + kSpacing;
  // Division truncates toward zero, as the stored values expect.
  return (siblings[new_pos - 1].order_pos + siblings[new_pos].order_pos) / 2;
}

bool needs_renumbering(const std::vector<Bookmark>& siblings, Id new_pos, std::int64_t placed) {
  const auto n = static_cast<std::int64_t>(siblings.size());
  const std::int64_t k = std::clamp<std::int64_t>(new_pos, 0, n);
  if (k > 0 && std::llabs(placed - siblings[k - 1].order_pos) <= kCrowded) return true;
  return std::max<std::int64_t>(new_pos, 0) < n &&
         std::llabs(siblings[k].order_pos - placed) <= kCrowded;
}

}  // namespace

Result<void> renumber_children(db::Connection& conn, Id parent_id) {
  auto children = query_children(conn, parent_id);
  if (!children) return fail(std::move(children).error());
  auto stmt = conn.prepare("UPDATE bookmarks SET order_pos=?1 WHERE id=?2");
  if (!stmt) return fail(std::move(stmt).error());
  for (std::size_t i = 0; i < children->size(); ++i) {
    KES_TRY(stmt->reset());
    KES_TRY(stmt->bind_all({static_cast<std::int64_t>(1 + kSpacing * static_cast<std::int64_t>(i)),
                            (*children)[i].id}));
    auto step = stmt->step();
    if (!step) return fail(std::move(step).error());
  }
  return {};
}

Result<Id> move_to(BookmarksState& state, Id id, Id new_parent, Id new_pos) {
  return with_store(state, [&](db::Connection& conn) -> Result<Id> {
    logger::log(logger::Level::Debug, "bookmark_move_to: id=" + std::to_string(id) +
                                          " new_parent=" + std::to_string(new_parent) +
                                          " new_pos=" + std::to_string(new_pos));
    auto loop = is_own_subtree(conn, id, new_parent);
    if (!loop) return fail(std::move(loop).error());
    if (*loop) {
      log_refusal(new_parent, id);
      return fail(std::string(kLoopRefusedText));
    }
    return detail::in_savepoint(conn, [&]() -> Result<Id> {
      auto node = query_by_id(conn, id);
      if (!node) return fail(std::move(node).error());
      if (!*node) return fail(std::string(db::kNoRowsText));
      const Id former_parent = (*node)->parent_id;
      auto siblings = query_children(conn, new_parent);
      if (!siblings) return fail(std::move(siblings).error());
      std::erase_if(*siblings, [&](const Bookmark& b) { return b.id == id; });
      const std::int64_t placed = chosen_position(*siblings, new_pos);
      KES_TRY(conn.run("UPDATE bookmarks SET parent_id=?1, order_pos=?2, updated_at=?3 WHERE id=?4",
                       {new_parent, placed, clock::now_secs(), id}));
      if (needs_renumbering(*siblings, new_pos, placed))
        KES_TRY(renumber_children(conn, new_parent));
      return former_parent;
    });
  });
}

}  // namespace kes::mod_bookmarks::store
