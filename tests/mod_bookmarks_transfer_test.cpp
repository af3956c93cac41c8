// Bookmark files as the user moves them: the menu's file items on the stand-in shell (the dialogs
// they show, every outcome told through the log, the change event and the notification) and a
// hostile file taken in through the same way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app_state.h"
#include "events/events.h"
#include "json/json.h"
#include "logger/logger.h"
#include "mod_bookmarks/bookmark_files.h"
#include "mod_bookmarks/menu_transfer.h"
#include "mod_bookmarks/store.h"
#include "platform/headless/headless_shell.h"
#include "platform/shell.h"
#include "runtime/runtime.h"

namespace kes::mod_bookmarks {
namespace {

namespace fs = std::filesystem;
using V = std::vector<std::string>;

// Reads in binary so comparisons see the exact bytes. A file that can't be opened gives "", the
// same as an empty one, so a caller that cares about the difference has to check that the file
// exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Swaps the process-wide app state, shell, event sink and logger for its own and keeps the
// previous ones to put back. A test that skipped the restore would leave the next one with
// pointers into a destroyed fixture.
class MenuTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run side by side out of each
    // other's files. Removing the folder first clears what an earlier run with the same id may
    // have left.
    dir_ = fs::temp_directory_path() /
           ("kes-bm-menu-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    state_ = app::AppState::create();
    previous_state_ = app::install_app_state(state_.get());
    // The connection is moved into the state's slot, so the store functions reach it through
    // state_ alone. close_store() later empties the same slot.
    auto conn = store::open_file(dir_ / "bookmarks.db");
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(state_->bookmarks_db.with(
        [&](std::optional<db::Connection>& slot) { slot = std::move(*conn); }));
    previous_shell_ = platform::install_shell(&shell_);
    previous_sink_ = events::set_sink(
        [this](std::string_view name, const events::Target& target, std::string_view payload) {
          std::lock_guard lock(events_mutex_);
          emitted_.push_back(std::string(name) + " " + target.text() + " " + std::string(payload));
        });
    logger_ = std::make_unique<logger::Logger>(dir_ / "logs", logger::Clock::system());
    previous_logger_ = logger::install(logger_.get());
    // Read before it is switched on, so TearDown can give back the value the process had.
    was_enabled_ = logger::is_enabled();
    logger::set_enabled(true);
  }
  // Settling comes first, since work still under way could use the state, the shell or the sink.
  // Each global is put back before the state is destroyed and the folder removed.
  void TearDown() override {
    settle();
    logger::install(previous_logger_);
    logger::set_enabled(was_enabled_);
    events::set_sink(previous_sink_);
    platform::install_shell(previous_shell_);
    app::install_app_state(previous_state_);
    state_.reset();
    fs::remove_all(dir_);
  }

  // A browser window with the focus, as the windows table and the shell know it.
  void open_browser_window() {
    // Both records must carry the same label: the windows table makes this a browser window, and
    // the shell makes it the focused one. With only one of them the code under test would see half
    // a window.
    app::WindowTabs window;
    window.label = "win-1";
    ASSERT_TRUE(state_->windows.with([&](auto& windows) { windows.push_back(window); }));
    platform::WindowSpec spec;
    spec.label = "win-1";
    spec.focused = true;
    ASSERT_TRUE(shell_.create_window(spec));
  }
  // Empties only the database slot and leaves the state installed, so later calls meet a store
  // that was never opened rather than a missing state.
  void close_store() {
    ASSERT_TRUE(
        state_->bookmarks_db.with([](std::optional<db::Connection>& slot) { slot.reset(); }));
  }

  // Until the dialog's answer, the blocking pool and the posted window work have all run. The
  // deadline only stops a hang: the hostile import alone takes many seconds on a loaded machine.
  void settle() {
    // Two quiet rounds in a row are needed. The three conditions are read one after another, so a
    // job can pass from the pool to the shell between two reads and make a single round look idle.
    // Any work found sets the count back to 0.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    int quiet = 0;
    while (std::chrono::steady_clock::now() < deadline && quiet < 2) {
      const int ran = shell_.run_pending();
      quiet = ran == 0 && runtime::idle() && shell_.pending_count() == 0 ? quiet + 1 : 0;
      // Gives the worker threads time to finish instead of spinning on the checks.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // The answer is queued before the dialog is asked for, so the shell has it ready. std::nullopt
  // stands for a cancel. After settle() the log, events and notifications can be checked at once.
  void pick(Transfer transfer, platform::FileDialogResult answer) {
    shell_.answer_file_dialog(std::move(answer));
    show_file_dialog(*state_, transfer);
    settle();
  }

  // Notifications as "title|message|type".
  V notifications() {
    // The payloads are read but not removed, so they add up over several picks until the test
    // clears them.
    V out;
    (void)state_->notification_payloads.with([&](auto& payloads) {
      for (const auto& [_, p] : payloads)
        out.push_back(p.find("title")->as_string() + "|" + p.find("message")->as_string() + "|" +
                      p.find("type")->as_string());
    });
    return out;
  }
  std::string error_log() {
    // Lines may still wait in the logger, so they are flushed before the files are read. No error
    // folder means nothing was logged and gives "". Folder order is unspecified, so callers search
    // the text and don't rely on the order of files.
    logger::flush_now();
    std::string out;
    if (fs::exists(dir_ / "logs" / "error"))
      for (const auto& f : fs::directory_iterator(dir_ / "logs" / "error")) out += slurp(f.path());
    return out;
  }
  V events() {
    // Returns a copy made under the lock, so the caller can compare it while the sink goes on
    // adding.
    std::lock_guard lock(events_mutex_);
    return emitted_;
  }
  // The temporary stream closes at the end of its statement, so the bytes are on disk before the
  // path is returned. An existing file of that name is replaced.
  std::string fixture(std::string_view name, std::string_view bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }
  // Counts folders as well as links. A failed query gives -1, which no expected count can match.
  std::int64_t node_count() {
    auto n = store::with_store(*state_, [](db::Connection& c) {
      return db::query_row(c, "SELECT count(*) FROM bookmarks", {},
                           [](const db::Statement& r) { return r.get<std::int64_t>(0); });
    });
    return n ? *n : -1;
  }

  fs::path dir_;
  std::unique_ptr<app::AppState> state_;
  app::AppState* previous_state_ = nullptr;
  platform::HeadlessShell shell_;
  platform::Shell* previous_shell_ = nullptr;
  events::Sink previous_sink_;
  std::mutex events_mutex_;
  V emitted_;
  std::unique_ptr<logger::Logger> logger_;
  logger::Logger* previous_logger_ = nullptr;
  bool was_enabled_ = true;
};

// One folder with one link inside, so a first import adds 2 nodes. kJson below holds a single
// empty folder and adds 1.
const std::string kHtml =
    "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n<DT><H3>F</H3>\n<DL><p>\n"
    "<DT><A HREF=\"https://a.example/\">A</A>\n</DL><p>\n</DL><p>\n";
const std::string kJson = R"({"roots": {"other": {"type": "folder", "name": "J"}}})";

TEST_F(MenuTransferTest, EachItemShowsItsDialog) {
  // Filters are flattened to "name:ext,ext," so that one string compares the name, the extensions
  // and their order.
  struct Case {
    Transfer transfer;
    std::string kind, title, start, filters;
  };
  const Case cases[] = {
      {Transfer::ImportHtml, "open", "导入HTML书签", "", "HTML:html,htm,"},
      {Transfer::ExportHtml, "save", "导出HTML书签", "书签.html", "HTML:html,"},
      {Transfer::ImportJson, "open", "导入JSON书签", "", "JSON:json,"},
      {Transfer::ExportJson, "save", "导出JSON书签", "书签.json", "JSON:json,"},
  };
  open_browser_window();
  for (const auto& c : cases) {
    // A cancelled dialog is still recorded by the shell, so its title, name and filters can be
    // read without any file being touched.
    pick(c.transfer, std::nullopt);
    const auto shown = shell_.file_dialogs().back();
    std::string filters;
    for (const auto& f : shown.filters) {
      filters += f.name + ":";
      for (const auto& e : f.extensions) filters += e + ",";
    }
    EXPECT_EQ(shown.kind == platform::FileDialogKind::SaveFile ? "save" : "open", c.kind);
    EXPECT_EQ(shown.title, c.title);
    EXPECT_EQ(shown.suggested_name, c.start);
    EXPECT_EQ(filters, c.filters) << c.title;
    EXPECT_EQ(shown.parent_label, "win-1");
  }
  // Cancelling leaves no trace.
  EXPECT_EQ(shell_.file_dialogs().size(), 4u);
  EXPECT_EQ(events(), V{});
  EXPECT_EQ(notifications(), V{});
  EXPECT_EQ(error_log(), "");
}

TEST_F(MenuTransferTest, ImportOutcomes) {
  struct Case {
    std::string name;
    Transfer transfer;
    std::string file;  // empty: a file that does not exist
    std::string log;   // the error log's text after the time stamp, "" for none
    V notes;
    bool changed;
  };
  // The parser's own text is fetched from the store, so the table checks that it is passed on
  // unchanged and doesn't fix its wording.
  const std::string json_as_html_error = [&] {
    auto r = store::import_json_file(*state_, kHtml);
    return r ? std::string("?") : r.error();
  }();
  // The rows share one store and their order counts: "html again" reports 0 because the row before
  // it added both nodes, yet it still sends the change event. A file that can't be read is only
  // logged, while one that is read but can't be imported is logged and notified.
  const std::vector<Case> cases = {
      {"html", Transfer::ImportHtml, kHtml, "", {"导入书签|已导入 2 个书签|success"}, true},
      {"html again", Transfer::ImportHtml, kHtml, "", {"导入书签|已导入 0 个书签|success"}, true},
      {"json under html",
       Transfer::ImportHtml,
       kJson,
       "",
       {"导入书签|已导入 1 个书签|success"},
       true},
      {"html under json",
       Transfer::ImportJson,
       kHtml,
       "[bookmark] 菜单导入JSON失败: " + json_as_html_error,
       {"导入书签失败|" + json_as_html_error + "|error"},
       false},
      {"missing",
       Transfer::ImportHtml,
       "",
       "[bookmark] 菜单导入读取失败: No such file or directory (os error 2)",
       {},
       false},
      {"not utf-8",
       Transfer::ImportJson,
       "{\"a\xff",
       "[bookmark] 菜单导入JSON读取失败: stream did not contain valid UTF-8",
       {},
       false},
  };
  open_browser_window();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)state_->notification_payloads.with([](auto& p) { p.clear(); });
    {
      std::lock_guard lock(events_mutex_);
      emitted_.clear();
    }
    // Drops the lines of earlier rows, so error_log() shows this row alone. The logger has to make
    // its folder again when it next writes.
    fs::remove_all(dir_ / "logs");
    // The name "in" has no extension, so the format can only come from the menu item and the
    // content.
    const fs::path path = c.file.empty() ? dir_ / "missing.html" : fs::path(fixture("in", c.file));
    pick(c.transfer, std::vector<fs::path>{path});
    EXPECT_EQ(notifications(), c.notes);
    EXPECT_EQ(events(), c.changed ? V{"bookmarks://changed win-1 null"} : V{});
    const std::string log = error_log();
    if (c.log.empty()) {
      EXPECT_EQ(log, "");
    } else {
      // The space before and the line break after pin the whole message, so extra text at either
      // end fails.
      EXPECT_NE(log.find(" " + c.log + "\n"), std::string::npos) << log;
    }
  }
}

TEST_F(MenuTransferTest, ExportOutcomes) {
  open_browser_window();
  ASSERT_TRUE(store::import_file(*state_, kHtml));
  const fs::path html = dir_ / "out.html";
  // Far longer than an export of two nodes, so bytes left over from the old file would show in the
  // comparison.
  fixture("out.html", std::string(100000, 'x'));
  pick(Transfer::ExportHtml, std::vector<fs::path>{html});
  auto expected = store::export_html(*state_);
  ASSERT_TRUE(expected);
  EXPECT_EQ(slurp(html), *expected);
  // The parent folder doesn't exist. The export must report that and not create it, as the last
  // check of this part confirms.
  const fs::path missing = dir_ / "no-such" / "b.json";
  pick(Transfer::ExportJson, std::vector<fs::path>{missing});
  EXPECT_EQ(notifications(), (V{"导出书签|已导出到 " + html.string() + "|success",
                                "导出书签失败|No such file or directory (os error 2)|error"}));
  EXPECT_EQ(events(), V{});
  EXPECT_NE(
      error_log().find(" [bookmark] 菜单导出JSON失败: No such file or directory (os error 2)\n"),
      std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "no-such"));

  // A missing store fails either way with its own text.
  close_store();
  (void)state_->notification_payloads.with([](auto& p) { p.clear(); });
  // The file still holds the good export, so the import gets past reading and fails at the store.
  pick(Transfer::ExportHtml, std::vector<fs::path>{html});
  pick(Transfer::ImportHtml, std::vector<fs::path>{html});
  EXPECT_EQ(notifications(),
            (V{"导出书签失败|书签数据库未初始化|error", "导入书签失败|书签数据库未初始化|error"}));
  const std::string log = error_log();
  EXPECT_NE(log.find(" [bookmark] 菜单导出失败: 书签数据库未初始化\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" [bookmark] 菜单导入失败: 书签数据库未初始化\n"), std::string::npos) << log;
  // Holds only if the store is asked before the target file is opened for writing, since opening
  // would empty it.
  EXPECT_EQ(slurp(html), *expected) << "a failed export leaves the file alone";
}

TEST_F(MenuTransferTest, WithoutABrowserWindowNothingIsShownButTheWorkIsDone) {
  // Known to the shell but not entered in the windows table, and without the focus, so it counts
  // neither as the dialog's parent nor as a receiver of events.
  platform::WindowSpec tool;
  tool.label = "settings";
  ASSERT_TRUE(shell_.create_window(tool));
  pick(Transfer::ImportHtml, std::vector<fs::path>{fixture("in.html", kHtml)});
  EXPECT_EQ(node_count(), 2);
  // The change goes to every browser window: none here.
  EXPECT_EQ(events(), V{});
  // HTML given to the JSON item fails. With no browser window to show it in, the log is the only
  // place that tells.
  pick(Transfer::ImportJson, std::vector<fs::path>{dir_ / "in.html"});
  EXPECT_NE(error_log().find("[bookmark] 菜单导入JSON失败: "), std::string::npos);
  EXPECT_EQ(notifications(), V{});
  EXPECT_EQ(shell_.file_dialogs().front().parent_label, "");

  // A choice that is no local path is dropped like a cancel.
  on_file_picked(*state_, Transfer::ImportHtml, fs::path("relative.html"));
  on_file_picked(*state_, Transfer::ExportHtml, fs::path());
  EXPECT_EQ(node_count(), 2);
  EXPECT_FALSE(fs::exists("relative.html"));
}

// A file built to hurt: 10,000 nested folders, a 20 MB attribute, a script address and tags left
// open at the end. It imports, nothing lies deeper than 256 folders and the script is kept as text.
TEST_F(MenuTransferTest, HostileFileImportsWithinItsLimits) {
  std::string text = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<DL><p>\n";
  text += "<DT><A HREF=\"javascript:alert(document.cookie)\" ADD_DATE=\"1\">js</A>\n";
  text += "<DT><A HREF=\"https://big.example/\" ICON=\"data:image/png;base64,";
  // 20 << 20 is 20,971,520 characters in a single attribute value.
  text.append(20u << 20, 'Q');
  text += "\">big</A>\n";
  // No list is closed, so each folder lies inside the one before it.
  for (int i = 0; i < 10000; ++i) text += "<DT><H3>n" + std::to_string(i) + "</H3>\n<DL><p>\n";
  text += "<DT><A HREF=\"https://deep.example/\">deep</A>\n";
  text += "<DT><H3>left open\n<DT><A HREF=\"https://open.example/\">open\n<DL><p>\n";
  open_browser_window();
  pick(Transfer::ImportHtml, std::vector<fs::path>{fixture("hostile.html", text)});

  const V notes = notifications();
  ASSERT_EQ(notes.size(), 1u);
  // The number told to the user must equal the rows in the table, whatever the depth limit did to
  // the nesting.
  EXPECT_EQ(notes[0], "导入书签|已导入 " + std::to_string(node_count()) + " 个书签|success");
  EXPECT_GT(node_count(), 256);
  auto deepest = store::with_store(*state_, [](db::Connection& c) {
    // Top rows start at depth 1 and each step goes down to children with an empty address, which
    // are folders. A link inside folder 256 therefore doesn't count as depth 257.
    return db::query_row(
        c,
        "WITH RECURSIVE d(id, depth) AS (SELECT id, 1 FROM bookmarks WHERE parent_id = 0 "
        "UNION ALL SELECT b.id, d.depth + 1 FROM bookmarks b JOIN d ON b.parent_id = d.id "
        "WHERE b.url = '') SELECT max(depth) FROM d",
        {}, [](const db::Statement& r) { return r.get<std::int64_t>(0); });
  });
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(*deepest, 256);
  auto script = store::find_by_url(*state_, "javascript:alert(document.cookie)");
  // The outer value tells whether the query worked, the inner one whether a row was found. Both
  // are needed before the title is read.
  ASSERT_TRUE(script && *script);
  EXPECT_EQ((*script)->title, "js");
  auto deep = store::find_by_url(*state_, "https://deep.example/");
  ASSERT_TRUE(deep && *deep) << "the items below the cap land in the deepest folder";
}

}  // namespace
}  // namespace kes::mod_bookmarks
