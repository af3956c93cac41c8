// The history commands over the history store: what they reply and what they announce.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "commands/dispatch.h"
#include "events/events.h"
#include "json/json.h"
#include "mod_history/history_state.h"
#include "mod_history/store.h"
#include "support/store_fixture.h"

namespace kes::mod_history {
namespace {

// The history store's file and its place in the state.
struct HistoryFile {
  static constexpr std::string_view kFolder = "kes-history";
  static constexpr std::string_view kFile = "history.db";
  static constexpr bool kOpenAtStart = true;
  static Result<db::Connection> open_file(const std::filesystem::path& file) {
    return store::open_file(file);
  }
  static Guarded<std::optional<db::Connection>>& slot(HistoryState& state) {
    return state.history_db;
  }
};

// Ten visits in the history store of the state the program installs, the history commands bound.
class HistoryCommandsTest : public test::StoreFixture<app::AppState, HistoryFile> {
 protected:
  // The commands find the state through the process-wide record.
  std::unique_ptr<app::AppState> make_state() override {
    // install_app_state gets a bare pointer while ownership goes out with the returned unique_ptr.
    // The pointer it replaces is kept so that TearDown can put it back before this state goes
    // away.
    auto state = app::AppState::create();
    previous_ = app::install_app_state(state.get());
    return state;
  }
  void SetUp() override {
    StoreFixture::SetUp();
    for (int i = 1; i <= 10; ++i) {
      ASSERT_TRUE(store::insert_visit(
          *state_, "https://site" + std::to_string(i % 3) + ".test/" + std::to_string(i),
          "page " + std::to_string(i), "user", 100 * i));
    }
    // Bindings are process-wide and a second binding of the same command fails, so earlier ones
    // are dropped first.
    commands::unbind_all();
    ASSERT_TRUE(commands::bind_history());
    previous_sink_ = events::set_sink(
        [this](std::string_view name, const events::Target& target, std::string_view payload) {
          // The store's lock is free again by the time the event goes out.
          EXPECT_FALSE(state_->history_db.poisoned());
          // Taking the lock, and not just looking at its flag, shows that the command has let go
          // of it.
          auto probe = state_->history_db.lock();
          EXPECT_TRUE(probe);
          emitted_.push_back(std::string(name) + " " + target.text() + " " + std::string(payload));
        });
  }
  // Undoes SetUp from the end backwards: the sink captures this fixture and the installed pointer
  // refers to its state, so both are replaced before the base class tears down.
  void TearDown() override {
    events::set_sink(previous_sink_);
    commands::unbind_all();
    app::install_app_state(previous_);
    StoreFixture::TearDown();
  }

  // Suits only commands that reply before invoke_handler returns, as the history ones do: the
  // callback writes into a local string and nothing waits for it.
  std::string call(std::string_view command, std::string_view args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed);
    std::string out;
    commands::Call c{std::string(command), json::CallArgs::from_json(std::move(*parsed)), "win-1",
                     "win-1", "kes://app/"};
    EXPECT_TRUE(commands::invoke_handler(
        std::move(c), [&](Result<std::string> r) { out = r ? *r : "!" + r.error(); }));
    return out;
  }

  app::AppState* previous_ = nullptr;
  events::Sink previous_sink_;
  std::vector<std::string> emitted_;
};

// The cases share one store and run in order. Ids 5, 5 and 99 remove one row; the next four cases
// remove none, as time 0 lies before the oldest visit at 100; the null limit then clears the
// remaining 9. A success that removes nothing still announces once.
TEST_F(HistoryCommandsTest, DeletionsAnnounceEverySuccessAndNoFailure) {
  const std::string changed = "tab://history-changed * null";
  const struct {
    const char* command;
    const char* args;
    const char* reply;
  } cases[] = {
      {"history_delete_many", R"({"ids":[5,5,99]})", "1"},
      {"history_delete_many", R"({"ids":[]})", "0"},
      {"history_delete", R"({"id":404})", "null"},
      {"history_clear", R"({"before":0})", "0"},
      {"history_delete_query", R"({"keyword":"nothing like it"})", "0"},
      {"history_clear", R"({"before":null})", "9"},
  };
  for (const auto& c : cases) {
    emitted_.clear();
    EXPECT_EQ(call(c.command, c.args), c.reply) << c.command << " " << c.args;
    EXPECT_EQ(emitted_, std::vector<std::string>{changed}) << c.command;
  }
  // The store is empty by now, so the reads show their empty replies. Neither they nor a failed
  // argument read may announce.
  emitted_.clear();
  EXPECT_EQ(call("history_query", "{}"), R"({"total":0,"items":[]})");
  EXPECT_EQ(call("history_list", "{}"), "[]");
  EXPECT_EQ(call("history_search", R"({"keyword":""})"), "[]");
  EXPECT_EQ(call("history_delete", "{}").substr(0, 14), "!invalid args ");
  EXPECT_TRUE(emitted_.empty());

  // With the store closed, the calls that succeeded above must all be rejected and leave emitted_
  // empty.
  close_store();
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), "!历史数据库未初始化") << c.command;
  }
  EXPECT_TRUE(emitted_.empty());
}

TEST_F(HistoryCommandsTest, RepliesCarryTheRecordsInTheirKeyOrder) {
  // SetUp used ids 1 to 10, so this visit gets 11. The query wraps its records with a total, while
  // the search replies with the bare array.
  ASSERT_TRUE(store::insert_visit(*state_, "https://a.test/x", "50% off", "user", 1000));
  EXPECT_EQ(call("history_query", R"({"keyword":"50%","limit":1})"),
            R"({"total":1,"items":[{"id":11,"url":"https://a.test/x","title":"50% off",)"
            R"("kind":"user","created_at":1000}]})");
  EXPECT_EQ(call("history_search", R"({"keyword":"a.test/x"})"),
            R"([{"id":11,"url":"https://a.test/x","title":"50% off","kind":"user",)"
            R"("created_at":1000}])");
}

}  // namespace
}  // namespace kes::mod_history
