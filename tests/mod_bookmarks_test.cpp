/*
 * Drives the bookmark commands, dialogs and file import/export against a store the test opens for
 * itself, then checks replies, emitted events, windows and stored rows. A command test passes JSON
 * arguments to commands::invoke_handler and gets back either the reply text or "!" followed by the
 * error. Events are caught by a sink that flattens them into strings in emitted_. The app state,
 * event sink, shell and command bindings are process-wide, so the fixtures set them up after the
 * base class SetUp and undo them before the base class TearDown, which keeps one test from leaking
 * into the next.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "commands/dispatch.h"
#include "events/events.h"
#include "json/json.h"
#include "mod_bookmarks/bookmark_files.h"
#include "mod_bookmarks/dialogs.h"
#include "mod_bookmarks/html_import_export.h"
#include "mod_bookmarks/json_import_export.h"
#include "mod_bookmarks/model.h"
#include "mod_bookmarks/store.h"
#include "platform/headless/headless_shell.h"
#include "support/bookmark_store_fixture.h"
#include "support/file_helpers.h"
#include "support/query_plan.h"
#include "url_pipeline/url_pipeline.h"
#include "util/atomic_file.h"
#include "util/clock.h"

namespace kes::mod_bookmarks {
namespace {

using records::DupOptions;
using store::Id;
using Ids = std::vector<Id>;

// ---- the store ----

class BookmarkStoreTest : public kes::test::BookmarkStoreFixture<app::AppState> {
 protected:
  // The commands find the state through the process-wide record.
  std::unique_ptr<app::AppState> make_state() override {
    // The record holds a raw pointer while the returned unique_ptr keeps ownership, so the pointer
    // is good only as long as the fixture keeps the state alive.
    auto state = app::AppState::create();
    previous_ = app::install_app_state(state.get());
    return state;
  }
  void TearDown() override {
    // Put back before the base class tears down, so the process-wide record no longer points at
    // this test's state while that state is being shut down.
    app::install_app_state(previous_);
    BookmarkStoreFixture::TearDown();
  }

  app::AppState* previous_ = nullptr;
};

// ---- the commands ----

class BookmarkCommandsTest : public BookmarkStoreTest {
 protected:
  // The data root is redirected under the test directory before any command runs, so settings
  // written by a command land in dir_/root. Unbinding first gives bind_bookmarks an empty table
  // whatever ran earlier in the process.
  void SetUp() override {
    BookmarkStoreTest::SetUp();
    **state_->data_root.lock() = dir_ / "root";
    commands::unbind_all();
    ASSERT_TRUE(commands::bind_bookmarks());
    previous_sink_ = events::set_sink(
        [this](std::string_view name, const events::Target& target, std::string_view payload) {
          // The store's lock is free again by the time the event goes out.
          EXPECT_TRUE(state_->bookmarks_db.lock());
          emitted_.push_back(std::string(name) + " " + target.text() + " " + std::string(payload));
        });
  }
  void TearDown() override {
    // The installed sink captures this fixture, so it has to be replaced before the fixture is
    // destroyed.
    events::set_sink(previous_sink_);
    commands::unbind_all();
    BookmarkStoreTest::TearDown();
  }

  // Runs a command and returns its reply, with "!" in front of an error. The callback writes to a
  // local by reference, so this suits only commands that reply before invoke_handler returns;
  // bookmark_search replies later and needs the promise used in its own test.
  std::string call(std::string_view command, std::string_view args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    std::string out;
    commands::Call c{std::string(command), json::CallArgs::from_json(std::move(*parsed)), "win-1",
                     "win-1", "kes://app/"};
    EXPECT_TRUE(commands::invoke_handler(
        std::move(c), [&](Result<std::string> r) { out = r ? *r : "!" + r.error(); }));
    return out;
  }
  // Hands over the events seen so far and leaves the list empty, so each check covers just the
  // calls made since the previous one.
  std::vector<std::string> take_events() { return std::exchange(emitted_, {}); }

  events::Sink previous_sink_;
  std::vector<std::string> emitted_;
};

TEST_F(BookmarkCommandsTest, ChangesAnnounceOnlyOnSuccess) {
  const std::string changed = "bookmarks://changed * null";
  using V = std::vector<std::string>;
  const std::string created =
      call("bookmark_create", R"({"parentId":0,"title":"t","url":"https://t/",)"
                              R"("tags":[" A ","a","","B"],"keyword":"kw"})");
  // Tags are trimmed, empty ones dropped, and repeats that differ only in case merged into the
  // first spelling: " A ", "a", "", "B" becomes A, B. The next check confirms that the stored
  // column holds the same cleaned list as the reply.
  EXPECT_NE(created.find(R"("tags":["A","B"])"), std::string::npos) << created;
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE tags='[\"A\",\"B\"]'"), 1);
  EXPECT_EQ(take_events(), V{changed});

  // Keyword kw already belongs to the first bookmark, so the insert fails. The database error text
  // reaches the caller unchanged, and neither this nor the update of a missing id may announce a
  // change.
  EXPECT_EQ(call("bookmark_create",
                 R"({"parentId":0,"title":"u","url":"https://u/","tags":[],"keyword":"kw"})"),
            "!UNIQUE constraint failed: bookmarks.keyword");
  EXPECT_EQ(call("bookmark_update", R"({"id":999,"title":"x","url":"","tags":[]})"),
            "!Query returned no rows");
  EXPECT_EQ(take_events(), V{});

  // An empty id list succeeds with an empty result, and an unknown id is reported in the reply
  // instead of failing the command. Nothing was deleted in either case, so no event follows.
  EXPECT_EQ(call("bookmark_delete_many", R"({"ids":[]})"), "[]");
  EXPECT_EQ(
      call("bookmark_delete_many", R"({"ids":[500]})").find("书签不存在") != std::string::npos,
      true);
  EXPECT_EQ(take_events(), V{});
  const std::string one = call("bookmark_find_by_keyword", R"({"keyword":"kw"})");
  auto id = json::read_text<records::Bookmark>(one);
  ASSERT_TRUE(id) << one;
  // One unknown id does not stop the other from being deleted, and a batch that removes at least
  // one row is announced once.
  call("bookmark_delete_many", R"({"ids":[500,)" + std::to_string(id->id) + "]}");
  EXPECT_EQ(take_events(), V{changed});

  const std::string f = call("bookmark_create", R"({"parentId":0,"title":"F","url":"","tags":[]})");
  auto folder_bm = json::read_text<records::Bookmark>(f);
  ASSERT_TRUE(folder_bm);
  take_events();
  const std::string fid = std::to_string(folder_bm->id);
  // A folder cannot become its own parent. The refusal comes back as this exact error text and
  // produces no event.
  EXPECT_EQ(
      call("bookmark_move", R"({"id":)" + fid + R"(,"parentId":)" + fid + R"(,"position":0})"),
      "!Query is not read-only");
  EXPECT_EQ(take_events(), V{});
  EXPECT_EQ(call("bookmark_move", R"({"id":)" + fid + R"(,"parentId":0,"position":0})"), "null");
  // Unlike the other changes here, a move carries a payload listing parents. The folder stays
  // under 0, so 0 appears twice and is not collapsed.
  EXPECT_EQ(take_events(), V{R"(bookmarks://changed * {"parents":[0,0]})"});
  EXPECT_EQ(call("bookmark_delete", R"({"id":)" + fid + "}"), "null");
  EXPECT_EQ(take_events(), V{changed});
  // The first bookmark went with the batch delete and the folder with the single delete, so the
  // top level is empty again.
  EXPECT_EQ(call("bookmark_list", R"({"parentId":0})"), "[]");
}

TEST_F(BookmarkCommandsTest, SearchRunsAsATaskAndPagesOnlyWhenAsked) {
  for (int i = 0; i < 5; ++i) add(0, "page " + std::to_string(i), "https://p/");
  // Builds the reference reply by querying the store directly. It needs the store's lock, so it
  // must not be called while held still owns it.
  auto expected = [&](store::HitWindow window) {
    auto r = commands::reply_of(store::search(*state_, "page", window));
    return r ? *r : "!" + r.error();
  };
  // The caller is never held while the store is busy: the call returns at once and the reply
  // comes once the lock is free.
  std::optional<Result<Guarded<std::optional<db::Connection>>::Lock>> held;
  // Kept in an optional so that reset() can release the lock at a chosen point in the middle of
  // the test.
  held.emplace(state_->bookmarks_db.lock());
  ASSERT_TRUE(*held);
  // Shared with the callback, so a reply that arrives after the test has given up waiting still
  // has a live promise to write to.
  auto reply = std::make_shared<std::promise<std::string>>();
  auto answer = reply->get_future();
  // The call runs on its own thread, so a command that blocks shows up as a timeout below and does
  // not hang the test thread, which is the one holding the lock.
  auto returned = std::async(std::launch::async, [&] {
    auto parsed = json::parse(R"({"keyword":"page"})");
    commands::Call c{"bookmark_search", json::CallArgs::from_json(std::move(*parsed)), "win-1",
                     "win-1", "kes://app/"};
    return commands::invoke_handler(std::move(c), [reply](Result<std::string> r) {
      reply->set_value(r ? *r : "!" + r.error());
    });
  });
  const bool returned_while_busy =
      returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // An EXPECT, not an ASSERT, because held.reset() must still be reached. Returning here would
  // destroy the async future first, and its destructor would wait for a call blocked on a lock
  // that is not yet released.
  EXPECT_TRUE(returned_while_busy) << "bookmark_search waited for the store on the caller";
  // With the lock still held no reply can have been produced, so the short wait is expected to
  // time out.
  EXPECT_NE(answer.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  held.reset();
  EXPECT_TRUE(returned.get());
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Without a window the reply is the whole list, as it always was.
  EXPECT_EQ(answer.get(), expected({}));

  // Sends search arguments and waits at most 30 seconds, so a lost reply fails the comparison with
  // "no reply" instead of hanging.
  auto call_and_wait = [&](std::string_view args) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto got = done->get_future();
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    commands::Call c{"bookmark_search", json::CallArgs::from_json(std::move(*parsed)), "win-1",
                     "win-1", "kes://app/"};
    EXPECT_TRUE(commands::invoke_handler(std::move(c), [done](Result<std::string> r) {
      done->set_value(r ? *r : "!" + r.error());
    }));
    return got.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? got.get()
                                                                               : "no reply";
  };
  // Windows are offset and limit over the five hits: {1, 2} is the second and third hit. A missing
  // offset counts as 0, and a null limit means no upper bound, so offset 4 leaves just the last
  // hit.
  EXPECT_EQ(call_and_wait(R"({"keyword":"page","offset":1,"limit":2})"), expected({1, 2}));
  EXPECT_EQ(call_and_wait(R"({"keyword":"page","limit":3})"), expected({0, 3}));
  EXPECT_EQ(call_and_wait(R"({"keyword":"page","offset":4,"limit":null})"), expected({4, {}}));
  // A limit given as a string is rejected with an error, not converted to a number.
  EXPECT_EQ(call_and_wait(R"({"keyword":"page","limit":"3"})").substr(0, 1), "!");
}

TEST_F(BookmarkCommandsTest, RememberedFolderIsSavedQuietly) {
  // The negative id gets the same null reply as 12. The file is read after both calls, so what is
  // checked is the value left by the last one.
  EXPECT_EQ(call("bookmark_remember_folder", R"({"folderId":-3})"), "null");
  EXPECT_EQ(call("bookmark_remember_folder", R"({"folderId":12})"), "null");
  EXPECT_EQ(take_events(), std::vector<std::string>{});
  std::ifstream in(dir_ / "root" / "1" / "user" / "settings.json");
  std::stringstream text;
  text << in.rdbuf();
  auto saved = json::parse(text.str());
  ASSERT_TRUE(saved) << text.str();
  const json::Value* value = saved->as_object().find("bookmarks.last_parent");
  ASSERT_NE(value, nullptr);
  // The quotes matter: the id is stored as a JSON string, the text form that
  // store::parse_folder_id takes.
  EXPECT_EQ(json::write(*value), "\"12\"");
}

TEST_F(BookmarkCommandsTest, PayloadsAreCopiedNotTaken) {
  EXPECT_EQ(call("get_bookmark_star_payload", "{}"), "null");
  ASSERT_TRUE(state_->bookmark_star_payload.put(json::Value("p")));
  EXPECT_EQ(call("get_bookmark_star_payload", "{}"), "\"p\"");
  // A second read returns the same value, so reading does not empty the slot. The edit payload has
  // its own slot and stays null although the star payload is set.
  EXPECT_EQ(call("get_bookmark_star_payload", "{}"), "\"p\"");
  EXPECT_EQ(call("get_bookmark_edit_payload", "{}"), "null");
}

// ---- the dialogs ----

TEST(BookmarkDialogs, EditDialogTitles) {
  // Only the exact string "new" selects a creation title: "New", a number or a missing mode all
  // give the edit title. A kind that is not the string "folder", such as an array, counts as a
  // bookmark, and so does a payload that is not an object.
  const struct {
    const char* payload;
    const char* title;
  } cases[] = {
      {R"({"mode":"new","kind":"folder"})", "新建文件夹"},
      {R"({"mode":"new","kind":"bookmark"})", "新建书签"},
      {R"({"mode":"new"})", "新建书签"},
      {R"({"mode":"New","kind":"folder"})", "编辑文件夹"},
      {R"({"kind":"folder"})", "编辑文件夹"},
      {R"({"mode":"edit","kind":"bookmark"})", "编辑书签"},
      {R"({"mode":1,"kind":["folder"]})", "编辑书签"},
      {"null", "编辑书签"},
      {"[1]", "编辑书签"},
  };
  for (const auto& c : cases) {
    auto payload = json::parse(c.payload);
    ASSERT_TRUE(payload);
    EXPECT_EQ(dialogs::edit_dialog_title(*payload), c.title) << c.payload;
  }
}

TEST(BookmarkDialogs, RememberedFolderText) {
  const struct {
    const char* text;
    std::int64_t id;
  } cases[] = {{"12", 12},  {" 12\u3000", 12}, {"+5", 5}, {"-3", -3}, {"12a", 0},
               {"+", 0},    {"", 0},           {"-", 0},  {"+-3", 0}, {"12345678901234567890", 0},
               {"0x10", 0}, {"1 2", 0}};
  // Surrounding whitespace is ignored, including the ideographic space U+3000, and one leading
  // sign is accepted. Anything else yields 0, including 12345678901234567890, which does not fit
  // in 64 signed bits.
  for (const auto& c : cases) EXPECT_EQ(store::parse_folder_id(c.text), c.id) << c.text;
}

TEST(BookmarkDialogs, StarPopupSitsUnderTheAddressBar) {
  // Host at physical (-8, 100) with scale 1.5, as the screen-logical point the shell reports.
  const platform::Point at =
      dialogs::star_popup_position({-8 / 1.5, 100 / 1.5}, 30, 300, 40, std::nullopt);
  // Lining the popup's right edge up with the address bar would put x left of the screen, so it is
  // clamped to 0. For y, 66.67 + 30 + 40 gives 136.67.
  EXPECT_EQ(at.x, 0);
  EXPECT_NEAR(at.y, 136.67, 0.01);
  const platform::Point wide = dialogs::star_popup_position({1000, 50}, 76, 900, 36, 400);
  // With an explicit width of 400, x is 1000 + 900 - 400 = 1500 and y is 50 + 76 + 36 = 162.
  EXPECT_EQ(wide.x, 1500);
  EXPECT_EQ(wide.y, 162);
}

class BookmarkDialogsTest : public BookmarkStoreTest {
 protected:
  void SetUp() override {
    BookmarkStoreTest::SetUp();
    previous_shell_ = platform::install_shell(&shell_);
    previous_sink_ = events::set_sink(
        [this](std::string_view name, const events::Target& target, std::string_view payload) {
          emitted_.push_back(std::string(name) + " " + target.text() + " " + std::string(payload));
        });
    // One window with one active tab is enough for the star popup: the tab supplies title and
    // address, while the inset and address bar edges decide where the popup goes.
    app::WindowTabs window;
    window.label = "win-1";
    records::Tab tab;
    tab.id = "tab-2";
    tab.title = "Page";
    tab.url = "https://page.example/";
    window.tabs.push_back(tab);
    window.active = "tab-2";
    window.inset = 30;
    window.address_bar_right = 600;
    window.address_bar_bottom = 40;
    ASSERT_TRUE(state_->windows.with([&](auto& windows) { windows.push_back(window); }));
    // Dialog labels take the next number in this sequence, so starting from 2 makes the first two
    // dialogs dialog-3 and dialog-4.
    ASSERT_TRUE(state_->label_seq.with([](std::uint64_t& n) { n = 2; }));
  }
  void TearDown() override {
    // Both the sink and the shell belong to this fixture, so the process-wide pointers to them are
    // restored before its members go away.
    events::set_sink(previous_sink_);
    platform::install_shell(previous_shell_);
    BookmarkStoreTest::TearDown();
  }

  platform::HeadlessShell shell_;
  platform::Shell* previous_shell_ = nullptr;
  events::Sink previous_sink_;
  std::vector<std::string> emitted_;
};

TEST_F(BookmarkDialogsTest, EditDialogWindowAndPayload) {
  auto payload = json::parse(R"({"mode":"new","kind":"folder","parentId":0})");
  ASSERT_TRUE(dialogs::open_edit_dialog(*state_, *payload));
  ASSERT_TRUE(dialogs::open_edit_dialog(*state_, json::Value()));
  auto first = shell_.window("dialog-3");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->spec.title, "新建文件夹");
  EXPECT_EQ(first->spec.inner_size.width, 440);
  EXPECT_EQ(first->spec.inner_size.height, 490);
  EXPECT_TRUE(first->spec.resizable);
  EXPECT_TRUE(first->spec.decorations);
  EXPECT_TRUE(first->geometry.visible);
  auto second = shell_.window("dialog-4");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->spec.title, "编辑书签");
  // One shared slot: the later payload.
  auto kept = state_->bookmark_edit_payload.copy();
  // The outer test covers reading the guarded slot, the inner one whether it holds anything. A
  // JSON null still fills the slot, so the second dialog's payload counts as present.
  ASSERT_TRUE(kept && *kept);
  EXPECT_TRUE((*kept)->is_null());

  // An exception leaving the guarded block marks the lock as poisoned. Opening a dialog afterwards
  // must return that error rather than throw or carry on.
  try {
    (void)state_->bookmark_edit_payload.guarded().with([](auto&) { throw 1; });
  } catch (int) {
  }
  auto poisoned = dialogs::open_edit_dialog(*state_, json::Value());
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "poisoned lock: another task failed inside");
}

TEST_F(BookmarkDialogsTest, StarPopupBookmarksThePageOnce) {
  // The remembered folder is text with spaces around it, which must still be read as 7. No folder
  // row is created for it, and the bookmark is filed under 7 all the same.
  ASSERT_TRUE(state_->settings.with([](json::Value& map) {
    map = json::Value(json::Object{{"bookmarks.last_parent", json::Value(" 7 ")}});
  }));
  platform::WindowSpec host;
  host.label = "win-1";
  host.position = platform::Point{100, 50};
  ASSERT_TRUE(shell_.create_window(host));
  dialogs::open_star_popup(*state_, "win-1");
  shell_.run_pending();
  // The event is addressed to the host window, win-1, whereas the commands broadcast to "*".
  EXPECT_EQ(emitted_, std::vector<std::string>{"bookmarks://changed win-1 null"});
  auto popup = shell_.window("popup-bookmark-star");
  ASSERT_TRUE(popup);
  EXPECT_EQ(popup->spec.title, "编辑书签");
  EXPECT_FALSE(popup->spec.decorations);
  EXPECT_FALSE(popup->spec.resizable);
  EXPECT_TRUE(popup->spec.skip_taskbar);
  EXPECT_FALSE(popup->spec.always_on_top);
  EXPECT_TRUE(popup->geometry.visible);
  // Works out to x = 260 and y = 120: host origin plus address bar right edge minus the popup
  // width of 440, and host origin plus inset plus address bar bottom.
  EXPECT_EQ(popup->geometry.inner_position, (platform::Point{100 + 600 - 440, 50 + 30 + 40}));
  auto payload = state_->bookmark_star_payload.copy();
  ASSERT_TRUE(payload && *payload);
  auto bm = store::find_by_url(*state_, "https://page.example/");
  ASSERT_TRUE(bm && *bm);
  EXPECT_EQ((*bm)->parent_id, 7);
  // The comparison is on the whole serialized text, so key order and the empty values (null
  // keyword, empty note, empty tags) are part of what is checked. The id comes from the stored
  // row.
  EXPECT_EQ(json::write(**payload),
            R"({"id":)" + std::to_string((*bm)->id) +
                R"(,"keyword":null,"kind":"bookmark","mode":"edit","note":"","parentId":7,)"
                R"("source":"star","tags":[],"title":"Page","url":"https://page.example/"})");

  // Again: the popup is replaced, nothing new is stored or announced.
  emitted_.clear();
  dialogs::open_star_popup(*state_, "win-1");
  shell_.run_pending();
  EXPECT_EQ(emitted_, std::vector<std::string>{});
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 1);
  // Exactly one destroy call, for the first popup; the replacement then exists under the same
  // label.
  EXPECT_EQ(shell_.calls_of("destroy_window").size(), 1u);
  EXPECT_TRUE(shell_.window("popup-bookmark-star"));
}

// Covers two separate reasons for doing nothing: a window label that is not in the state, and a
// known window whose store is closed. Pending shell work is run after both, so a popup queued by
// either would be seen.
TEST_F(BookmarkDialogsTest, StarPopupStaysAwayWithoutAPageOrStore) {
  dialogs::open_star_popup(*state_, "win-9");
  close_store();
  dialogs::open_star_popup(*state_, "win-1");
  shell_.run_pending();
  EXPECT_FALSE(shell_.window("popup-bookmark-star"));
  EXPECT_EQ(emitted_, std::vector<std::string>{});
}

// ---- bookmark files ----

class BookmarkFilesTest : public BookmarkFilesFixture<BookmarkStoreTest> {};

// Runs the file commands through the same binding table as the other command tests, but without an
// event sink, so announcements are not checked here.
class BookmarkFileCommandsTest : public BookmarkFilesTest {
 protected:
  void SetUp() override {
    BookmarkFilesTest::SetUp();
    commands::unbind_all();
    ASSERT_TRUE(commands::bind_bookmarks());
  }
  void TearDown() override {
    commands::unbind_all();
    BookmarkFilesTest::TearDown();
  }
  std::string call(std::string_view command, const json::Value& args) {
    std::string out;
    commands::Call c{std::string(command), json::CallArgs::from_json(args), "win-1", "win-1",
                     "kes://app/"};
    EXPECT_TRUE(commands::invoke_handler(
        std::move(c), [&](Result<std::string> r) { out = r ? *r : "!" + r.error(); }));
    return out;
  }
  std::string with_path(std::string_view command, const std::string& path) {
    // Building a JSON object instead of pasting the path into text avoids having to escape it.
    return call(command, json::Value(json::Object{{"path", json::Value(path)}}));
  }
};

TEST_F(BookmarkFileCommandsTest, ImportAndExportThroughFiles) {
  const Id f = node(0, "F", "", 1700000000, 1700000001, {"t"});
  node(f, "B", "https://a/", 1700000002, 1700000003, {"x"});
  const std::string html = (dir_ / "out.html").string();
  // The target already exists with unrelated text, so the export has to replace the content for
  // the import below to work.
  write_fixture("out.html", "old content that is longer than nothing");
  EXPECT_EQ(with_path("bookmark_export", html), "null");
  // Importing into the store the file came from adds nothing, because both entries are already
  // there. The reply is the number of entries added.
  EXPECT_EQ(with_path("bookmark_import", html), "0");
  const std::string json_path = (dir_ / "out.json").string();
  EXPECT_EQ(with_path("bookmark_export_json", json_path), "null");
  auto written = read_file(json_path);
  ASSERT_TRUE(written);
  // The JSON export is indented by two spaces and ends without a newline.
  EXPECT_TRUE(written->starts_with("{\n  \"roots\": {"));
  EXPECT_FALSE(written->ends_with("\n"));

  close_store();
  // The database file is removed while the store is closed, so reopening starts empty and the
  // import has to recreate everything from the HTML.
  std::filesystem::remove(file());
  open_store();
  // Folders count as well: F and B make 2. The tree check then shows that nesting, tags and both
  // timestamps survive the round trip.
  EXPECT_EQ(with_path("bookmark_import", html), "2");
  using V = std::vector<std::string>;
  EXPECT_EQ(tree(),
            (V{"0|F||t,|1700000000|1700000001", "1|B|https://a/|x,|1700000002|1700000003"}));
  // Under 其他书签 the paths are new: three roots, F and B.
  EXPECT_EQ(with_path("bookmark_import", json_path), "5");
  // The second import finds those five entries in place and adds none, so repeating an import does
  // not create duplicates.
  EXPECT_EQ(with_path("bookmark_import", json_path), "0");
}

TEST_F(BookmarkFileCommandsTest, FileErrorsAreTheSystemsTexts) {
  struct Case {
    std::string command;
    std::string path;
    std::string reply;
  };
  // Expected replies are exact, including the system error number: 2 for a missing path, 21 for a
  // directory. The bytes ff fe are invalid UTF-8, and "{}" is valid JSON that lacks the bookmark
  // structure.
  const std::vector<Case> cases = {
      {"bookmark_import", (dir_ / "missing.html").string(),
       "!No such file or directory (os error 2)"},
      {"bookmark_import", write_fixture("bad.html", "<DL>\xff\xfe"),
       "!stream did not contain valid UTF-8"},
      {"bookmark_import", write_fixture("empty.json", "{}"), "!不是 Chrome 书签 JSON"},
      {"bookmark_import", dir_.string(), "!Is a directory (os error 21)"},
      {"bookmark_export", (dir_ / "no-such" / "b.html").string(),
       "!No such file or directory (os error 2)"},
      {"bookmark_export_json", (dir_ / "no-such" / "b.json").string(),
       "!No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_path(c.command, c.path), c.reply) << c.path;
  // A failed export must not leave behind the missing parent directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such"));
}

}  // namespace
}  // namespace kes::mod_bookmarks
