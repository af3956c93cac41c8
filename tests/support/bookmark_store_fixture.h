// The bookmark store's test fixtures: the store fixture over bookmarks.db with small helpers for
// SQL, counts and nodes, and the bookmark files' fixture over it with a fixed clock. `State` is the
// record the store runs on: the store's own part for the store's tests, the whole application
// state where commands run too.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "mod_bookmarks/bookmarks_state.h"
#include "mod_bookmarks/store.h"
#include "store_fixture.h"
#include "util/clock.h"
#include "util/guarded.h"
#include "util/result.h"

namespace kes::test {

// The bookmark store's file and its place in the state, for StoreFixture.
struct BookmarkFile {
  static constexpr std::string_view kFolder = "kes-bookmarks";
  static constexpr std::string_view kFile = "bookmarks.db";
  static constexpr bool kOpenAtStart = true;
  static Result<db::Connection> open_file(const std::filesystem::path& file) {
    return mod_bookmarks::store::open_file(file);
  }
  static Guarded<std::optional<db::Connection>>& slot(mod_bookmarks::BookmarksState& state) {
    return state.bookmarks_db;
  }
};

template <class State>
class BookmarkStoreFixture : public StoreFixture<State, BookmarkFile> {
 protected:
  using Id = mod_bookmarks::store::Id;
  using Ids = std::vector<Id>;
  using StoreFixture<State, BookmarkFile>::state_;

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
};

}  // namespace kes::test

namespace kes::mod_bookmarks {

// The bookmark files' fixture over a bookmark store fixture: the clock fixed at 1800000000 s, nodes
// made with the times they are given, the tree written out line by line, and files to import
// written into the test's folder.
template <class Base>
class BookmarkFilesFixture : public Base {
 protected:
  using Base::dir_;
  using Base::state_;
  using typename Base::Id;

  void SetUp() override {
    Base::SetUp();
    previous_clock_ = clock::set_source(
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)); });
  }
  void TearDown() override {
    clock::set_source(previous_clock_);
    Base::TearDown();
  }

  Id node(Id parent, std::string title, std::string url, std::int64_t created, std::int64_t updated,
          std::vector<std::string> tags = {}) {
    auto id = store::with_store(*state_, [&](db::Connection& c) {
      return store::insert_node(c, parent, title, url, tags, std::nullopt, "guid-" + title,
                                store::TimePair{created, updated});
    });
    EXPECT_TRUE(id) << id.error();
    return id ? *id : 0;
  }
  Result<std::uint64_t> import_text(std::string_view text) {
    return store::import_file(*state_, text);
  }
  // Every node as "depth|title|url|tags|created|updated", in tree order.
  std::vector<std::string> tree(Id parent = 0, int depth = 0) {
    std::vector<std::string> out;
    auto list = store::list_children(*state_, parent);
    EXPECT_TRUE(list) << list.error();
    if (!list) return out;
    for (const auto& b : *list) {
      std::string tags;
      for (const auto& t : b.tags) tags += t + ",";
      out.push_back(std::to_string(depth) + "|" + b.title + "|" + b.url + "|" + tags + "|" +
                    std::to_string(b.created_at) + "|" + std::to_string(b.updated_at));
      if (b.url.empty())
        for (auto& line : tree(b.id, depth + 1)) out.push_back(std::move(line));
    }
    return out;
  }
  // tree() cut to "depth|title|url".
  std::vector<std::string> shapes() {
    std::vector<std::string> out;
    for (const auto& line : tree()) {
      const auto cut = line.find('|', line.find('|', line.find('|') + 1) + 1);
      out.push_back(line.substr(0, cut));
    }
    return out;
  }
  std::string write_fixture(std::string_view name, std::string_view bytes) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  clock::Source previous_clock_;
};

}  // namespace kes::mod_bookmarks
