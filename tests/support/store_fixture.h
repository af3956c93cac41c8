// A store's test fixture: a folder of the test's own, the state the store runs on and the store
// opened on its file in that folder, closed and opened again for the cases that must survive a
// reopen. `State` is the record the store runs on: the store's own part for the store's tests, the
// whole application state where commands run too. `Store` names the store's file and its place in
// the state:
//   struct HistoryFile {
//     static constexpr std::string_view kFolder = "kes-history";  // the folder's name starts so
//     static constexpr std::string_view kFile = "history.db";
//     static constexpr bool kOpenAtStart = true;  // false: the test opens it itself
//     static Result<db::Connection> open_file(const std::filesystem::path& file);
//     static Guarded<std::optional<db::Connection>>& slot(mod_history::HistoryState& state);
//   };
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "data/state.h"
#include "db/db.h"
#include "file_helpers.h"

namespace kes::test {

// A data root of the test's own ("<prefix>-<pid>-<test name>" under the temporary folder, with the
// user folder of the current data version) set as `state`'s data root, for the stores that find
// their files under the data root.
inline std::filesystem::path fresh_data_root(std::string_view prefix, data::DataState& state) {
  const std::filesystem::path root = fresh_test_dir(prefix);
  std::filesystem::create_directories(root / "1" / "user");
  (void)state.data_root.with([&](std::optional<std::filesystem::path>& r) { r = root; });
  return root;
}

template <class State, class Store>
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_test_dir(Store::kFolder);
    state_ = make_state();
    if (Store::kOpenAtStart) open_store();
  }
  void TearDown() override {
    state_.reset();
    std::filesystem::remove_all(dir_);
  }
  virtual std::unique_ptr<State> make_state() { return std::make_unique<State>(); }

  std::filesystem::path file() const { return dir_ / Store::kFile; }

  void open_store() {
    auto conn = Store::open_file(file());
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(Store::slot(*state_).with(
        [&](std::optional<db::Connection>& slot) { slot = std::move(*conn); }));
  }
  void close_store() {
    ASSERT_TRUE(
        Store::slot(*state_).with([](std::optional<db::Connection>& slot) { slot.reset(); }));
  }
  void reopen_store() {
    close_store();
    open_store();
  }
  // Runs SQL on the open connection.
  void execute(std::string_view sql) {
    ASSERT_TRUE(Store::slot(*state_).with([&](std::optional<db::Connection>& conn) {
      auto done = conn->execute(sql);
      ASSERT_TRUE(done) << done.error();
    }));
  }

  std::filesystem::path dir_;
  std::unique_ptr<State> state_;
};

}  // namespace kes::test
