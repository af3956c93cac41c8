// The bookmark store's test fixture: a fresh folder, the store opened on its file in it, and small
// helpers for SQL, counts and nodes. `State` is the record the store runs on: the store's own part
// for the store's tests, the whole application state where commands run too.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "file_helpers.h"
#include "mod_bookmarks/store.h"

namespace kes::test {

template <class State>
class BookmarkStoreFixture : public ::testing::Test {
 protected:
  using Id = mod_bookmarks::store::Id;
  using Ids = std::vector<Id>;

  void SetUp() override {
    dir_ = fresh_test_dir("kes-bookmarks");
    state_ = make_state();
    open_store();
  }
  void TearDown() override {
    state_.reset();
    std::filesystem::remove_all(dir_);
  }
  virtual std::unique_ptr<State> make_state() { return std::make_unique<State>(); }

  std::filesystem::path file() const { return dir_ / "bookmarks.db"; }

  void open_store() {
    auto conn = mod_bookmarks::store::open_file(file());
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(state_->bookmarks_db.with(
        [&](std::optional<db::Connection>& slot) { slot = std::move(*conn); }));
  }
  void close_store() {
    ASSERT_TRUE(
        state_->bookmarks_db.with([](std::optional<db::Connection>& slot) { slot.reset(); }));
  }

  void sql(std::string_view text) {
    auto done = mod_bookmarks::store::with_store(
        *state_, [&](db::Connection& c) { return c.execute(text); });
    ASSERT_TRUE(done) << done.error() << " in " << text;
  }
  std::int64_t count(std::string_view query) {
    auto n = mod_bookmarks::store::with_store(*state_, [&](db::Connection& c) {
      return db::query_row(c, query, {},
                           [](const db::Statement& r) { return r.get<std::int64_t>(0); });
    });
    EXPECT_TRUE(n) << n.error();
    return n ? *n : -1;
  }

  Id add(Id parent, std::string title, std::string url = "", std::vector<std::string> tags = {}) {
    mod_bookmarks::store::NewBookmark node;
    node.parent_id = parent;
    node.title = std::move(title);
    node.url = std::move(url);
    node.tags = std::move(tags);
    auto bm = mod_bookmarks::store::create(*state_, node);
    EXPECT_TRUE(bm) << bm.error();
    return bm ? bm->id : 0;
  }
  Id folder(Id parent, std::string title) { return add(parent, std::move(title)); }

  Ids children_ids(Id parent) {
    auto list = mod_bookmarks::store::list_children(*state_, parent);
    EXPECT_TRUE(list) << list.error();
    Ids ids;
    if (list)
      for (const auto& b : *list) ids.push_back(b.id);
    return ids;
  }
  std::vector<std::int64_t> positions(Id parent) {
    auto list = mod_bookmarks::store::list_children(*state_, parent);
    std::vector<std::int64_t> out;
    if (list)
      for (const auto& b : *list) out.push_back(b.order_pos);
    return out;
  }

  std::filesystem::path dir_;
  std::unique_ptr<State> state_;
};

}  // namespace kes::test
