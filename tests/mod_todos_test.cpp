/*
 * Checks how to-do items are ordered and stored, first through the pure position arithmetic in the
 * model and then through the store against a database file. New and moved items get sparse
 * positions about 1000 apart, so a move normally writes one row, and a group is respaced only when
 * a gap gets too tight. The store tests share one fixture state whose guarded slot holds the
 * connection. They call the store functions on it, then read the list back as ids and positions.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "mod_todos/model.h"
#include "mod_todos/store.h"
#include "mod_todos/todos_state.h"
#include "support/file_helpers.h"
#include "support/store_fixture.h"

namespace kes::mod_todos {
namespace {

using Positions = std::vector<std::int64_t>;

// ---- Ordering rules --------------------------------------------------------------------------

struct MoveCase {
  // Printed with a failed expectation, since all cases run in one loop.
  const char* what;
  // Target index among the others; it may be negative or past the end, and both are accepted.
  std::int64_t position;
  // Ascending positions of the rest of the group, without the moved item itself.
  Positions others;
  std::int64_t value;
  // True when the new value lies less than 4 from a neighbour, so the whole group has to be
  // respaced.
  bool renumber;
};

TEST(TodoModel, MoveValueCases) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<MoveCase> cases = {
      {"wide gap: midpoint, no renumbering", 1, {1, 1001}, 501, false},
      {"1 and 8: 4 lies 3 from 1", 1, {1, 8}, 4, true},
      {"-7 and 0: rounds toward zero to -3, 3 from 0", 1, {-7, 0}, -3, true},
      {"-8 and 0: -4 lies 4 from both", 1, {-8, 0}, -4, false},
      {"before the first", -5, {10, 20}, -990, false},
      {"position 0 is first", 0, {10, 20}, -990, false},
      {"at the count goes last", 2, {10, 20}, 1020, false},
      {"beyond the count goes last", 9, {10, 20}, 1020, false},
      {"alone in the group", 3, {}, 1, false},
      {"alone, negative position", -3, {}, 1, false},
      {"equal neighbours", 1, {5, 5}, 5, true},
      {"the sum wraps instead of overflowing", 1, {kMax, kMax}, -1, false},
  };
  for (const auto& c : cases) {
    const auto moved = model::move_value(c.position, c.others);
    EXPECT_EQ(moved.value, c.value) << c.what;
    EXPECT_EQ(moved.renumber, c.renumber) << c.what;
  }
  // An empty group starts at 1; otherwise the new top is the smallest position minus 1000. At the
  // minimum integer the subtraction wraps around to a large positive value.
  EXPECT_EQ(model::top_position(std::nullopt), 1);
  EXPECT_EQ(model::top_position(1), -999);
  EXPECT_EQ(model::top_position(std::numeric_limits<std::int64_t>::min()),
            std::numeric_limits<std::int64_t>::max() - 999);
  // Respacing gives index i the position 1 + 1000 * i, so index 2 gets 2001.
  EXPECT_EQ(model::renumbered(0), 1);
  EXPECT_EQ(model::renumbered(2), 2001);
}

// ---- The store -------------------------------------------------------------------------------

// The to-do store's file and its place in the state.
struct TodoFile {
  static constexpr std::string_view kFolder = "kes-todos";
  static constexpr std::string_view kFile = "todos.db";
  static constexpr bool kOpenAtStart = true;
  static Result<db::Connection> open_file(const std::filesystem::path& file) {
    return store::open_file(file);
  }
  // Hands out a reference, so the fixture and the store functions work on the same connection. The
  // optional is empty while the store is closed.
  static Guarded<std::optional<db::Connection>>& slot(TodosState& state) { return state.todos_db; }
};

class TodoStoreTest : public test::StoreFixture<TodosState, TodoFile> {
 protected:
  // Adds an open item with priority 0 and no due date. A failure is recorded without stopping the
  // test and yields id 0. The error text is evaluated only when the expectation fails.
  std::int64_t create(std::string_view note) {
    auto item = store::create(*state_, note, 0, std::nullopt);
    EXPECT_TRUE(item) << item.error();
    return item ? item->id : 0;
  }
  // (id, order_pos) of every item in list order, done ones marked negative ids.
  std::vector<std::pair<std::int64_t, std::int64_t>> listing() {
    auto items = store::list(*state_);
    EXPECT_TRUE(items) << items.error();
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    if (items)
      for (const auto& i : *items) out.emplace_back(i.done ? -i.id : i.id, i.order_pos);
    return out;
  }
  // Drops the positions but keeps the sign, so a negative id still means a done item.
  std::vector<std::int64_t> ids() {
    std::vector<std::int64_t> out;
    for (auto [id, pos] : listing()) out.push_back(id);
    return out;
  }
};

TEST_F(TodoStoreTest, CreateGoesFirstAndSurvivesReopen) {
  EXPECT_TRUE(listing().empty());
  auto first = store::create(*state_, "a\nsecond line", 2, 1700000000);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->order_pos, 1);
  EXPECT_FALSE(first->done);
  EXPECT_EQ(first->priority, 2);
  EXPECT_EQ(first->due_at, 1700000000);
  EXPECT_EQ(first->created_at, first->updated_at);
  const auto b = create("b");
  const auto c = create("c");
  using L = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Each creation goes 1000 below the current top: 1, then 1 - 1000 = -999, then -1999.
  EXPECT_EQ(listing(), (L{{c, -1999}, {b, -999}, {first->id, 1}}));

  // Reopening shows that the rows and their order come from the file, not from memory.
  close_store();
  open_store();
  EXPECT_EQ(listing(), (L{{c, -1999}, {b, -999}, {first->id, 1}}));
  auto json = json::write(store::list(*state_)->front());
  // Only the start of the text is compared, which fixes the field order and the null due date.
  EXPECT_EQ(json.find(R"({"id":3,"note":"c","done":false,"priority":0,"due_at":null,)"), 0u)
      << json;
}

TEST_F(TodoStoreTest, OnlyDoneItemsStartANewGroupAtOne) {
  const auto a = create("a");
  // If done items counted towards the top, the next one would land at -51000 instead of 1.
  execute("UPDATE todos SET done=1, order_pos=-50000");
  auto b = store::create(*state_, "b", 0, std::nullopt);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->order_pos, 1);
  // The open item is listed first although the done one has a far lower position.
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{b->id, -a}));
}

TEST_F(TodoStoreTest, ToggleTwiceRestoresThePlace) {
  const auto a = create("a");
  const auto b = create("b");
  const auto c = create("c");
  const std::vector<std::int64_t> before = ids();
  auto done = store::toggle(*state_, b);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->done);
  // Toggling leaves the position alone, which is why the second toggle puts b back between c
  // (-1999) and a (1).
  EXPECT_EQ(done->order_pos, -999);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{c, a, -b}));
  ASSERT_TRUE(store::toggle(*state_, b));
  EXPECT_EQ(ids(), before);
}

TEST_F(TodoStoreTest, UpdateKeepsPlaceAndDoneState) {
  const auto a = create("a");
  ASSERT_TRUE(store::toggle(*state_, a));
  auto changed = store::update(*state_, a, "new", 1, std::nullopt);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->note, "new");
  EXPECT_TRUE(changed->done);
  EXPECT_EQ(changed->order_pos, 1);
  EXPECT_FALSE(changed->due_at);
}

TEST_F(TodoStoreTest, MovesAndRenumberingTiesById) {
  const auto a = create("a");  // 1
  const auto b = create("b");  // -999
  const auto c = create("c");  // -1999
  // Index 5 exceeds the two other items, so c goes last at 1 + 1000 = 1001, and the others keep
  // their positions.
  ASSERT_TRUE(store::move_to(*state_, c, 5));
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{b, a, c}));
  using L = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(listing(), (L{{b, -999}, {a, 1}, {c, 1001}}));
  // Neighbours 1 apart: the midpoint equals the lower one, and the renumbering orders the tie
  // by id, whichever item was moved.
  execute("UPDATE todos SET order_pos = CASE id WHEN 1 THEN 50 WHEN 2 THEN 10 ELSE 11 END");
  ASSERT_TRUE(store::move_to(*state_, a, 1));  // between b (10) and c (11): 10, ties with b
  EXPECT_EQ(listing(), (L{{a, 1}, {b, 1001}, {c, 2001}}));
  execute("UPDATE todos SET order_pos = CASE id WHEN 1 THEN 10 WHEN 2 THEN 11 ELSE 50 END");
  ASSERT_TRUE(store::move_to(*state_, c, 1));  // between a (10) and b (11): 10, ties with a
  EXPECT_EQ(listing(), (L{{a, 1}, {c, 1001}, {b, 2001}}));
  EXPECT_EQ(store::move_to(*state_, 99, 0).error(), "Query returned no rows");
}

TEST_F(TodoStoreTest, AFailedRenumberingLeavesTheGroupAsItWas) {
  for (int i = 0; i < 4; ++i) create("x");
  // Moving item 4 to index 1 gives it (2 + 4) / 2 = 3, only 1 from its neighbours. The new order
  // is 1, 4, 2, 3, so item 2 is due position 2001 and the trigger aborts that update.
  execute("UPDATE todos SET order_pos = id * 2");  // 2, 4, 6, 8
  execute(
      "CREATE TRIGGER refuse_third BEFORE UPDATE OF order_pos ON todos "
      "WHEN NEW.order_pos = 2001 BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const auto before = listing();
  auto moved = store::move_to(*state_, 4, 1);  // between 2 and 4: renumbers
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "injected");
  // The move and the respacing succeed or fail together: neither the moved item's new value nor
  // any respaced row remains.
  EXPECT_EQ(listing(), before);
  // The connection is usable afterwards: nothing was left open.
  EXPECT_TRUE(store::create(*state_, "y", 0, std::nullopt));
}

TEST_F(TodoStoreTest, GuardTexts) {
  EXPECT_EQ(store::toggle(*state_, 42).error(), "Query returned no rows");
  EXPECT_EQ(store::update(*state_, 42, "n", 0, std::nullopt).error(), "Query returned no rows");
  // Deleting an unknown id counts as success, unlike toggling or updating one.
  EXPECT_TRUE(store::delete_item(*state_, 42));
  close_store();
  EXPECT_EQ(store::list(*state_).error(), "待办数据库未初始化");
  EXPECT_EQ(store::move_to(*state_, 1, 0).error(), "待办数据库未初始化");
  // An exception thrown while the guard is held poisons it for later callers. The slot is still
  // empty here, so the next expectation also shows that poisoning is reported ahead of the missing
  // connection.
  try {
    (void)state_->todos_db.with([](std::optional<db::Connection>&) { throw 1; });
  } catch (int) {
  }
  EXPECT_EQ(store::create(*state_, "n", 0, std::nullopt).error(),
            "poisoned lock: another task failed inside");
}

TEST(TodoStoreOpen, OpenFailuresCarryTheirPrefix) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("kes-todos-open-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The parent folder does not exist and opening does not create it, so this fails at the open
  // step.
  auto folder = store::open_file(dir / "missing" / "todos.db");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("打开待办数据库失败: ")) << folder.error();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    // The inner block ends this connection before the store opens the same file. The view takes
    // the table's name, so the file opens but the table setup fails, giving the second prefix.
    auto other = db::Connection::open(dir / "todos.db");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute("CREATE VIEW todos AS SELECT 1 AS done, 2 AS order_pos"));
  }
  auto schema = store::open_file(dir / "todos.db");
  ASSERT_FALSE(schema);
  EXPECT_TRUE(schema.error().starts_with("初始化待办表失败: ")) << schema.error();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kes::mod_todos
