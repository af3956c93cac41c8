/*
 * Opens the memo and note windows through the fixture's shell, closes them, and checks which
 * windows remain, what text was kept and which events went out. A test sets in advance what the
 * page will answer when asked for unsaved text, then runs the main-thread queue until the window
 * is gone. The memo tests look for side files in a data folder of their own, the note tests read
 * the store or send commands through `call`. Both fixtures work on one `state`, whose data root
 * has to be set before any window is opened.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "commands/dispatch.h"
#include "memo/memo.h"
#include "mod_notes/store.h"
#include "mod_notes/window.h"
#include "support/file_helpers.h"
#include "support/query_plan.h"
#include "tabs_fixture.h"
#include "win/tool_windows.h"

namespace kes::mod_notes {
namespace {

namespace fs = std::filesystem;
using platform::Point;
using platform::Size;

// Each test gets its own folder under the system's temp directory. Its name holds the process id
// and the test's name, so tests running side by side do not see each other's files.
class MemoWindowTest : public testing::TabsFixture {
 protected:
  void SetUp() override {
    TabsFixture::SetUp();
    root_ = fs::temp_directory_path() /
            ("kes-memo-window-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // A failed assertion in SetUp makes gtest skip the test body, so no test runs without its data
    // root in place.
    ASSERT_TRUE(state.data_root.with([&](std::optional<fs::path>& r) { r = root_; }));
  }
  void TearDown() override {
    TabsFixture::TearDown();
    fs::remove_all(root_);
  }
  // The folder side files are expected in. The month is taken when this is called, so it has to be
  // the month in which the window closed.
  fs::path month() const {
    return root_ / "1" / "memos" / memo::month_folder_name(std::time(nullptr));
  }
  // A file that can't be opened reads as an empty string, so a match with non-empty text also
  // shows that the file exists.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs the main-thread queue until the window is gone; the time that took.
  std::chrono::milliseconds wait_gone(const std::string& label) {
    const auto start = std::chrono::steady_clock::now();
    // Six seconds is well above the two a silent page is given, so a stuck window fails the
    // caller's check instead of hanging the run.
    while (shell.has_window(label) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
      shell.run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  fs::path root_;
};

// Moving the window to (5, 5) between the two opens tells raising from rebuilding: a window
// centred again would sit at (460, 270).
TEST_F(MemoWindowTest, OpenedTwiceIsOneWindowCentredOverTheHost) {
  window();  // inner (100, 50), 1200 x 800
  window::open_memo_window(state);
  ASSERT_TRUE(shell.set_window_position("app-memo", {5, 5}));
  window::open_memo_window(state);
  int built = 0;
  // Labels are counted because a lookup by label could not show a second window.
  for (const auto& label : shell.window_labels()) built += label == "app-memo";
  EXPECT_EQ(built, 1);
  auto memo = shell.window("app-memo");
  ASSERT_TRUE(memo);
  const auto* spec = &memo->spec;
  EXPECT_EQ(spec->title, "随手记");
  EXPECT_EQ(spec->url, "kes://app/index.html");
  EXPECT_EQ(spec->inner_size, (Size{480, 360}));
  EXPECT_EQ(spec->min_size, (Size{320, 240}));
  auto geometry = shell.window_geometry("app-memo");
  ASSERT_TRUE(geometry);
  // The second open only raised it: it stays where it was put.
  EXPECT_EQ(geometry->outer_position, (Point{5, 5}));
  EXPECT_TRUE(geometry->visible);
  EXPECT_TRUE(geometry->focused);
}

TEST_F(MemoWindowTest, TheFirstBuildIsCentred) {
  window();
  window::open_memo_window(state);
  auto geometry = shell.window_geometry("app-memo");
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->outer_position, (Point{100 + (1200 - 480) / 2, 50 + (800 - 360) / 2}));
}

// With a null path the text goes to the name plus `.~` in the month folder. The file proper must
// not appear, since closing is not saving.
TEST_F(MemoWindowTest, CloseKeepsUnsavedTextInTheSideFile) {
  window();
  window::open_memo_window(state);
  shell.set_eval_answer("app-memo", R"({"name":"a.txt","content":"dirty","path":null})");
  ASSERT_TRUE(shell.close_window("app-memo"));
  wait_gone("app-memo");
  EXPECT_FALSE(shell.has_window("app-memo"));
  EXPECT_EQ(read(month() / "a.txt.~"), "dirty");
  EXPECT_FALSE(fs::exists(month() / "a.txt"));
}

TEST_F(MemoWindowTest, AnOutsidePathFallsBackToTheMonthFolder) {
  window();
  window::open_memo_window(state);
  shell.set_eval_answer("app-memo",
                        R"({"name":"b.txt","content":"kept","path":"/elsewhere/b.txt"})");
  ASSERT_TRUE(shell.close_window("app-memo"));
  wait_gone("app-memo");
  EXPECT_EQ(read(month() / "b.txt.~"), "kept");
}

// Looking for the whole `memos` folder is stricter than looking for a file: neither opening nor
// closing may create it.
TEST_F(MemoWindowTest, ACleanPageClosesWithoutWriting) {
  window();
  window::open_memo_window(state);
  ASSERT_TRUE(shell.close_window("app-memo"));  // the stand-in's page answers null
  wait_gone("app-memo");
  EXPECT_FALSE(shell.has_window("app-memo"));
  EXPECT_FALSE(fs::exists(root_ / "1" / "memos"));
}

TEST_F(MemoWindowTest, APageThatNeverAnswersIsDestroyedAfterTwoSeconds) {
  window();
  window::open_memo_window(state);
  shell.set_eval_answer("app-memo", std::nullopt);
  ASSERT_TRUE(shell.close_window("app-memo"));
  // One pass of the queue must leave the window standing, as the close still waits for an answer
  // or the time limit.
  shell.run_pending();
  EXPECT_TRUE(shell.has_window("app-memo"));
  const auto took = wait_gone("app-memo");
  EXPECT_FALSE(shell.has_window("app-memo"));
  // The clock in `wait_gone` starts a little after the close was asked for, so the measured time
  // may fall short of 2000 ms.
  EXPECT_GE(took.count(), 1900);
}

// ---- The note commands and the editor window ---------------------------------------------------

class NoteCommandsTest : public MemoWindowTest {
 protected:
  // The data root is in place before the store is opened, and bindings left by an earlier test are
  // dropped before the note commands are bound.
  void SetUp() override {
    MemoWindowTest::SetUp();
    ASSERT_TRUE(store::init_store(state));
    commands::unbind_all();
    ASSERT_TRUE(commands::bind_notes());
  }
  void TearDown() override {
    commands::unbind_all();
    MemoWindowTest::TearDown();
  }
  // Sends one command and returns the reply as text, an error marked by a leading "!", so one
  // string comparison covers both outcomes. Without a reply after 5000 rounds it returns "!no
  // reply".
  std::string call(std::string_view command, std::string_view args,
                   std::string_view caller = "win-1") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    std::mutex m;
    std::optional<std::string> out;
    commands::Call c{std::string(command), json::CallArgs::from_json(std::move(*parsed)),
                     std::string(caller), std::string(caller), "kes://app/index.html"};
    EXPECT_TRUE(commands::invoke_handler(std::move(c), [&](Result<std::string> r) {
      std::lock_guard lock(m);
      out = r ? *r : "!" + r.error();
    }));
    // The lock is released before the queue runs: the reply may be delivered inside `run_pending`
    // on this same thread, and a std::mutex can't be locked twice.
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard lock(m);
        if (out) break;
      }
      shell.run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    drain();
    std::lock_guard lock(m);
    return out.value_or("!no reply");
  }
  // Clears the recorded calls as well, so each use returns only what happened since the last
  // clearing.
  std::vector<std::string> note_events() {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.starts_with("note")) out.push_back(e);
    shell.clear_calls();
    return out;
  }
};

TEST_F(NoteCommandsTest, TheEditorOpensOnceAndIsToldOfTheSecondRequest) {
  window();
  shell.clear_calls();
  // The payload comes back with the unknown `extra` dropped and the absent `title` and `id` as
  // null.
  const std::string req = R"({"req":{"op":"new","url":"u","extra":1}})";
  EXPECT_EQ(call("note_open_editor", req), "null");
  EXPECT_TRUE(note_events().empty());
  EXPECT_EQ(call("note_open_editor", req), "null");
  EXPECT_EQ(note_events(), (std::vector<std::string>{"note://open app-note null"}));
  int built = 0;
  for (const auto& label : shell.window_labels()) built += label == "app-note";
  EXPECT_EQ(built, 1);
  auto note = shell.window("app-note");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->spec.title, "网页笔记");
  EXPECT_EQ(note->spec.inner_size, (Size{760, 560}));
  EXPECT_EQ(note->spec.min_size, (Size{480, 360}));
  EXPECT_EQ(call("note_take_payload", "{}", "app-note"),
            R"({"op":"new","url":"u","title":null,"id":null})");
  // Taking the payload empties it, so a second request gets null.
  EXPECT_EQ(call("note_take_payload", "{}", "app-note"), "null");
}

TEST_F(NoteCommandsTest, ChangesAreAnnouncedOnlyAfterSuccess) {
  window();
  shell.clear_calls();
  // The steps share one store and build on each other: the first makes note 1 with assets 1 and 2.
  // Its keys k1 and k10 show that whole keys are replaced, as plain text replacement of `tmp:k1`
  // would turn `tmp:k10` into `asset:10`.
  const struct {
    const char* command;
    const char* args;
    const char* reply;
    std::size_t events;
  } steps[] = {
      {"note_save",
       R"j({"req":{"url":"u","title":"t","note":"![a](tmp:k1) ![b](tmp:k10)","keywords":"","tags":"",)j"
       R"("assets":[{"key":"k1","name":"a","mime":"image/png","dataB64":"YWJj"},)"
       R"({"key":"k10","name":"b","mime":"image/png","dataB64":"YWJj"}]}})",
       R"j({"id":1,"note":"![a](asset:1) ![b](asset:2)"})j", 1},
      {"note_save",
       R"({"req":{"url":"u","title":"t","note":"x","keywords":"","tags":"",)"
       R"("assets":[{"key":"k1","name":"a","mime":"image/png","dataB64":"YWJ"}]}})",
       "!附件数据解码失败", 0},
      {"note_asset_delete", R"({"assetId":1,"noteId":99})", "!附件不存在", 0},
      {"note_asset_get", R"({"id":2})", R"({"name":"b","mime":"image/png","dataB64":"YWJj"})", 0},
      {"note_asset_get", R"({"id":77})", "!附件不存在", 0},
      {"note_asset_delete", R"({"assetId":1,"noteId":1})", "null", 1},
      {"note_list", R"({"page":0,"q":null})", R"({"items":[{"id":1,)", 0},
      {"note_delete", R"({"id":1})", "null", 1},
      {"note_asset_list", R"({"noteId":1})", "[]", 0},
  };
  for (const auto& s : steps) {
    const std::string reply = call(s.command, s.args);
    // A match at position 0 makes this a prefix test, so the list reply needs naming only up to
    // the first id.
    EXPECT_EQ(reply.find(s.reply), 0u) << s.command << " -> " << reply;
    std::size_t changed = 0;
    for (const auto& e : events()) changed += e.starts_with("notes://changed ");
    shell.clear_calls();
    EXPECT_EQ(changed, s.events) << s.command << " " << s.args;
  }
}

TEST_F(NoteCommandsTest, UnsavedTextIsStoredWhenTheEditorCloses) {
  window();
  window::open_note_window(state);
  // The null id marks a note not stored yet, so closing has to create one.
  shell.set_eval_answer("app-note",
                        R"({"id":null,"url":"u","title":"t","note":"dirty","keywords":"",)"
                        R"("tags":"","assets":[]})");
  ASSERT_TRUE(shell.close_window("app-note"));
  wait_gone("app-note");
  EXPECT_FALSE(shell.has_window("app-note"));
  auto page = store::list(state, 0, std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(store::load(state, page->items[0].id)->note, "dirty");
}

}  // namespace
}  // namespace kes::mod_notes
