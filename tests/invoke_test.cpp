// kes-invoke run as a separate process, in a home of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"
#include "support/cert_info_keys.h"
#include "support/tls_fixtures.h"
#include "support/wait.h"
#include "util/base64.h"
#include "util/png.h"

namespace {

using kes::json::Value;

namespace fs = std::filesystem;

// Runs the kes-invoke binary through the shell and judges it by its reply lines, its stderr log,
// its exit status and the files it leaves. The fixture gives a test its own home folder, and `run`
// builds the quoted command line, starts the tool and collects the result. A test passes one
// command, or a script mixing commands with @ directives that play the part of windows, pages and
// the user. Runs within a test share state only through files under `home_`. Many tests then parse
// a JSON dump of the shell's state and look up windows and web views in it.
struct ToolRun {
  int exit = -1;
  std::string out;
  std::string err;
};

// The shell expands nothing inside single quotes, so only the quote character needs care: it
// closes the string, adds an escaped quote and opens a new string. For example, it's becomes
// 'it'\''s'. An empty string becomes '' and still reaches the tool as an argument of its own.
std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Binary mode keeps the bytes as they are, which the exact comparisons below rely on. A file that
// cannot be opened gives an empty string, so a missing file and an empty one look alike here;
// tests that care ask `fs::exists` as well.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name and the process id keep test processes running side by side out of each
    // other's folders. A process id can come round again, hence the removal of leftovers before
    // the folder is made.
    home_ = fs::temp_directory_path() /
            ("kes-invoke-" + std::string(info->name()) + "-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // `extra_env` holds NAME=VALUE entries added to the tool's otherwise empty environment.
  ToolRun run(const std::vector<std::string>& args,
              const std::vector<std::string>& extra_env = {}) {
    // `env -i` drops the caller's environment, so the developer's own data folders and settings
    // cannot reach the tool. The two XDG folders lie inside `home_`, which lets `TearDown` remove
    // what the tool writes there.
    std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + shell_quote(home_.string()) +
                      " XDG_DATA_HOME=" + shell_quote((home_ / "data").string()) +
                      " XDG_CONFIG_HOME=" + shell_quote((home_ / "config").string()) + " ";
    // These go before the program's path because `env` reads NAME=VALUE words only up to the first
    // word that is not an assignment.
    for (const auto& e : extra_env) cmd += shell_quote(e) + " ";
    cmd += shell_quote(std::string(KES_BINARY_DIR) + "/kes-invoke");
    for (const auto& a : args) cmd += " " + shell_quote(a);
    // The next `run` of the same test overwrites both files, so an earlier result lives on only in
    // its ToolRun. A test should not use the names `out` and `err` in `home_` for files it wants
    // to keep across a run.
    cmd += " >" + shell_quote((home_ / "out").string()) + " 2>" +
           shell_quote((home_ / "err").string());
    int status = std::system(cmd.c_str());
    ToolRun r;
    // `std::system` returns a wait status, not an exit code. A shell that did not exit normally
    // gives -1, which no expected status equals, since real ones lie between 0 and 255.
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(home_ / "out");
    r.err = slurp(home_ / "err");
    return r;
  }

  fs::path home_;
};

// Single calls print one JSON line on stdout whether they succeed or not: a rejection is a JSON
// string there too, and only the exit status, 1 instead of 0, tells the two apart.
TEST_F(InvokeTest, RepliesAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int exit;
  };
  // The rows run in order in one home, so later ones meet the data folder the first one made. The
  // access rows vary the caller: tab-3 on a web page is refused `get_settings` but may call
  // `page_report_href`, and a host written as APP in capitals is refused as well.
  const Case cases[] = {
      {{"get_app_data_version"}, "1\n", 0},
      {{"list_tabs", "{}"},
       "\"invalid args `winId` for command `list_tabs`: command list_tabs missing required key "
       "winId\"\n",
       1},
      // The access check sees the unknown name first and refuses it as not found.
      {{"List_tabs"}, "\"List_tabs not allowed. Command not found\"\n", 1},
      {{"set_settings", R"({"settings":5})"},
       "\"invalid args `settings` for command `set_settings`: invalid type: integer `5`, "
       "expected a map\"\n",
       1},
      {{"clear_cache"}, "\"清除缓存暂不支持当前平台（仅 macOS 已实现）\"\n", 1},
      {{"--window", "wizard-data-root", "confirm_data_root", R"({"path":" "})"},
       "\"数据根目录不能为空，请重新选择\"\n",
       1},
      {{"--window", "app-huddle", "huddle_list"}, "[]\n", 0},
      {{"--window", "tab-3", "--url", "https://example.com/", "get_settings"},
       "\"get_settings not allowed on window \\\"tab-3\\\", webview \\\"tab-3\\\"\"\n",
       1},
      {{"--window", "tab-3", "--url", "https://example.com/", "page_report_href", R"({"href":""})"},
       "null\n",
       0},
      {{"--window", "app-memo", "set_settings", R"({"settings":{}})"},
       "\"set_settings not allowed on window \\\"app-memo\\\", webview \\\"app-memo\\\"\"\n",
       1},
      {{"--window", "win-1", "--url", "plugin-cache://localhost/x/a.html", "get_settings"},
       "\"get_settings not allowed on window \\\"win-1\\\", webview \\\"win-1\\\"\"\n",
       1},
      // A tab web view inside a browser window is judged under its own label, as at the bridge.
      {{"--window", "win-1", "--webview", "tab-1", "--url", "kes://app/index.html", "get_settings"},
       "\"get_settings not allowed on window \\\"tab-1\\\", webview \\\"tab-1\\\"\"\n",
       1},
      {{"--window", "win-1", "--url", "kes://APP/index.html", "get_settings"},
       "\"get_settings not allowed on window \\\"win-1\\\", webview \\\"win-1\\\"\"\n",
       1},
  };
  for (const auto& c : cases) {
    ToolRun r = run(c.args);
    EXPECT_EQ(r.out, c.out) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.exit, c.exit) << c.args[0];
  }
}

TEST_F(InvokeTest, InitBuildsTheDataFolderUnderTheXdgRootOrTheGivenOne) {
  // A plain call is enough to set up the folder: nothing was prepared in `home_`, and the settings
  // file is there afterwards.
  ToolRun r = run({"get_settings"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 1), "{");
  EXPECT_TRUE(fs::exists(home_ / "data/com.kesoft.kes/1/user/settings.json"));

  // With a root given, the numbered folder lies directly below it, without the com.kesoft.kes
  // level that the default location has.
  fs::path root = home_ / "elsewhere";
  r = run({"--data-root", root.string(), "get_app_data_version"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(fs::is_directory(root / "1/user"));
}

// Gives the nine permission bits, or 01000 when `stat` fails. The mask 0777 can never yield that
// value, so a missing path fails the comparison instead of passing for some mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

TEST_F(InvokeTest, AFreshDataRootIsPrivate) {
  ToolRun r = run({"get_settings"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const fs::path root = home_ / "data/com.kesoft.kes";
  // The modes are compared exactly. Under the common umask 022 a plainly made folder would get
  // 0777 & ~022 = 0755, so these checks hold only if the tool narrows the modes itself.
  for (const fs::path& folder :
       {root, root / "1", root / "1/user", root / "1/logs", root / "1/res", root / "1/temp"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(root / "1/user/settings.json"), 0600u);
  EXPECT_EQ(mode_of(root / "1/user/shortcuts.win.json"), 0600u);
}

// --data-root serves one run: on a fresh home it neither needs nor touches the indicator.
TEST_F(InvokeTest, AGivenDataRootLeavesTheIndicatorAlone) {
  const fs::path default_root = home_ / "data/com.kesoft.kes";
  const fs::path root = home_ / "elsewhere";
  ToolRun r = run({"--data-root", root.string(), "get_settings"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(fs::exists(root / "1/user/settings.json"));
  EXPECT_FALSE(fs::exists(default_root / "APP_DATA_ROOT.txt"));
  EXPECT_FALSE(fs::exists(root / "APP_DATA_ROOT.txt"));

  // A user's indicator naming another root stays as it was.
  fs::create_directories(default_root);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the tool starts. The scripts written in this way further down depend on that too.
  // The text has no newline, so the later comparison also notices one being added.
  std::ofstream(default_root / "APP_DATA_ROOT.txt") << "/home/u/kept";
  r = run({"--data-root", root.string(), "get_app_data_version"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(slurp(default_root / "APP_DATA_ROOT.txt"), "/home/u/kept");
}

TEST_F(InvokeTest, ScriptRunsEveryLineInOneProcessAndEventsGoToStderr) {
  fs::path script = home_ / "calls.txt";
  // The comment line and the blank line produce no output, so the four calls answer with exactly
  // four lines.
  std::ofstream(script) << "# a comment\n"
                           "get_app_data_version\n"
                           "\n"
                           "list_tabs {}\n"
                           "set_settings {\"settings\":{\"log.enabled\":\"false\"}}\n"
                           "set_themes {\"data\":{}}\n";
  ToolRun r = run({"--events", "--script", script.string()});
  // The rejected `list_tabs` does not stop the script: the two calls after it still answer null.
  // The rejection is remembered and decides the exit status of the whole run.
  EXPECT_EQ(r.exit, 1) << "one call was rejected";
  EXPECT_EQ(r.out,
            "1\n"
            "\"invalid args `winId` for command `list_tabs`: command list_tabs missing required "
            "key winId\"\n"
            "null\n"
            "null\n");
  // Events go to stderr, which keeps stdout down to the replies. The word after the event's name
  // is its target: here `*`, in other tests the label of one window.
  EXPECT_NE(r.err.find("EVENT settings://changed * {"), std::string::npos) << r.err;
  // A record payload keeps its declared order on the way to the pages.
  EXPECT_NE(r.err.find(R"(EVENT themes://changed * {"mode":"user","current":"light",)"),
            std::string::npos)
      << r.err;
}

TEST_F(InvokeTest, DownloadListFileAndPopupToggle) {
  const fs::path user = home_ / "data" / "com.kesoft.kes" / "1" / "user";
  const fs::path file = user / "downloads.json";
  // Listing must not create the file. This run also makes the `user` folder, which the stream
  // below needs, because opening a file for writing creates no folders.
  ToolRun r = run({"download_list"});
  EXPECT_EQ(r.out, "[]\n") << r.err;
  EXPECT_FALSE(fs::exists(file));

  // The stored item has `success` null and lacks `size`, `interrupted` and `win_id`. On loading it
  // is marked as interrupted, and the two other missing fields come out as null.
  std::ofstream(file, std::ios::binary)
      << R"({"items":[{"id":"11111111-1111-4111-8111-111111111111","url":"http://x.test/a.zip","filename":"a.zip","destination":"/tmp/a.zip","success":null,"created_at":1700000000}]})";
  r = run({"download_list"});
  EXPECT_EQ(
      r.out,
      R"([{"id":"11111111-1111-4111-8111-111111111111","url":"http://x.test/a.zip","filename":"a.zip","destination":"/tmp/a.zip","success":null,"size":null,"created_at":1700000000,"interrupted":true,"win_id":null}])"
      "\n");
  // Loading also rewrites the file with the completed item. The file is indented and has its keys
  // in alphabetical order, while the reply above is compact and starts with `id`, so the two texts
  // cannot be compared with each other.
  EXPECT_EQ(slurp(file),
            "{\n  \"items\": [\n    {\n      \"created_at\": 1700000000,\n      \"destination\": "
            "\"/tmp/a.zip\",\n      \"filename\": \"a.zip\",\n      \"id\": "
            "\"11111111-1111-4111-8111-111111111111\",\n      \"interrupted\": true,\n      "
            "\"size\": null,\n      \"success\": null,\n      \"url\": \"http://x.test/a.zip\",\n "
            "     \"win_id\": null\n    }\n  ]\n}");

  // This item lacks nearly all of its fields. The file as a whole is set aside under the .bad name
  // with its bytes unchanged, the list starts out empty, and no new file appears until
  // `download_clear` writes one.
  std::ofstream(file, std::ios::binary) << R"({"items":[{"id":"x"}]})";
  r = run({"download_list"});
  EXPECT_EQ(r.out, "[]\n");
  EXPECT_EQ(slurp(user / "downloads.json.bad"), R"({"items":[{"id":"x"}]})");
  EXPECT_FALSE(fs::exists(file));
  r = run({"download_clear"});
  EXPECT_EQ(r.out, "null\n");
  EXPECT_EQ(slurp(file), "{\n  \"items\": []\n}");

  // The toggle must run in one process, since the second call has to find the popup the first one
  // opened. It answers true on opening and false on closing; the clear falls in between, while the
  // popup is there to receive the event.
  fs::path script = home_ / "toggle.txt";
  std::ofstream(script) << "download_popup_toggle {\"winId\":\"win-1\"}\n"
                           "download_clear {}\n"
                           "download_popup_toggle {\"winId\":\"win-1\"}\n";
  r = run({"--events", "--script", script.string()});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "true\nnull\nfalse\n");
  const std::string cleared = R"( {"item":null,"reason":"cleared","win_id":null})";
  // The popup's label has a part between popup-downloads- and -win-1 that the test does not fix.
  // So the line is cut out of the log, and only its beginning and its end are compared.
  const auto at = r.err.find("EVENT tab://download-updated popup-downloads-");
  ASSERT_NE(at, std::string::npos) << r.err;
  const auto line_end = r.err.find('\n', at);
  const std::string line = r.err.substr(at, line_end - at);
  EXPECT_TRUE(line.ends_with("-win-1" + cleared)) << line;
}

// Gives nullptr both when the state has no `windows` array and when no entry bears the label. The
// pointer leads into `state`, so the parsed value must outlive it.
const Value* window_entry(const Value& state, std::string_view label) {
  const Value* windows = state.find("windows");
  if (!windows || !windows->is_array()) return nullptr;
  for (const auto& w : windows->as_array()) {
    const Value* l = w.find("label");
    if (l && l->is_string() && l->as_string() == label) return &w;
  }
  return nullptr;
}

// A null entry, a missing key and a value that is not a number all give -1, so a wrong dump shows
// up as a failed comparison instead of a crash. It cannot tell these cases from a stored -1, so do
// not use it where -1 is a possible value.
double number(const Value* entry, std::string_view key) {
  const Value* v = entry ? entry->find(key) : nullptr;
  return v && v->is_number() ? v->as_f64() : -1;
}

TEST_F(InvokeTest, FirstWindowAndTheNewWindowPickCascade) {
  fs::path state_file = home_ / "s.json";
  fs::path script = home_ / "calls.txt";
  std::ofstream(script) << "@first-window\n@pick new_window\n";
  ToolRun r = run({"--shell-state", state_file.string(), "--script", script.string()});
  // The state file is read only after the run has ended. Requiring exit status 0 first, then a
  // successful parse, keeps the later lookups from working on an empty result.
  ASSERT_EQ(r.exit, 0) << r.err;
  auto state = kes::json::parse(slurp(state_file));
  ASSERT_TRUE(state) << slurp(state_file);
  // The second window keeps the size of the first and is placed 40 to the right and 40 down: 310 +
  // 40 = 350 and 190 + 40 = 230.
  const std::pair<const char*, std::pair<double, double>> expected[] = {{"win-1", {310, 190}},
                                                                        {"win-2", {350, 230}}};
  for (const auto& [label, corner] : expected) {
    const Value* w = window_entry(*state, label);
    ASSERT_TRUE(w) << label;
    EXPECT_EQ(number(w, "x"), corner.first) << label;
    EXPECT_EQ(number(w, "y"), corner.second) << label;
    EXPECT_EQ(number(w, "w"), 1300) << label;
    EXPECT_EQ(number(w, "h"), 700) << label;
    EXPECT_EQ(number(w, "min_w"), 600) << label;
    EXPECT_EQ(number(w, "min_h"), 400) << label;
    EXPECT_EQ(w->find("title")->as_string(), "Kestrova");
    EXPECT_TRUE(w->find("menu_bar")->as_bool());
  }
}

TEST_F(InvokeTest, DirectivesDriveTheStandIn) {
  fs::path state_file = home_ / "s.json";
  fs::path script = home_ / "calls.txt";
  // The order matters: the geometry is set and the move reported before `new_window` is picked, so
  // the pick sees the moved corner. In the @window line the first word is the label and the rest,
  // spaces included, is the title. The @state line writes a dump at that point of the script,
  // apart from the one --shell-state names.
  std::ofstream(script)
      << "@monitors [{\"x\":0,\"y\":0,\"w\":2000,\"h\":1200,\"scale\":1,"
         "\"work\":[0,0,2000,1160],\"primary\":true}]\n"
         "@first-window\n"
         "@window popup-toast-9-win-1 a toast\n"
         "@geometry win-1 {\"x\":300, \"y\":200, \"w\":1000, \"h\":700, \"maximized\":true}\n"
         "@event win-1 moved\n"
         "@pick new_window\n"
         "@state "
      << (home_ / "early.json").string() << "\n";
  ToolRun r = run({"--shell-state", state_file.string(), "--script", script.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  auto state = kes::json::parse(slurp(state_file));
  ASSERT_TRUE(state);
  const Value* first = window_entry(*state, "win-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(number(first, "x"), 300);
  EXPECT_EQ(number(first, "w"), 1000);
  EXPECT_TRUE(first->find("maximized")->as_bool());
  // The moved window is the corner the next one cascades from.
  const Value* second = window_entry(*state, "win-2");
  ASSERT_TRUE(second);
  // The cascade starts from the corner set by the script, not from where win-1 first opened: 300 +
  // 40 = 340 and 200 + 40 = 240.
  EXPECT_EQ(number(second, "x"), 340);
  EXPECT_EQ(number(second, "y"), 240);
  const Value* toast = window_entry(*state, "popup-toast-9-win-1");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->find("title")->as_string(), "a toast");
  // The parsed object hands out its keys in sorted order, so `want` is alphabetical. The whole
  // list is compared: a field added to the dump or dropped from it fails here and needs a change
  // to this list.
  std::vector<std::string> keys;
  for (const auto& [key, _] : toast->as_object()) keys.push_back(key);
  std::vector<std::string> want = {"accepts_focus",
                                   "background",
                                   "decorations",
                                   "focused",
                                   "fullscreen",
                                   "h",
                                   "ignore_mouse",
                                   "label",
                                   "maximized",
                                   "menu_bar",
                                   "min_h",
                                   "min_w",
                                   "minimized",
                                   "on_top",
                                   "owner",
                                   "resizable",
                                   "scale",
                                   "shadow",
                                   "skip_taskbar",
                                   "takes_focus",
                                   "title",
                                   "transparent",
                                   "visible",
                                   "w",
                                   "x",
                                   "y"};
  EXPECT_EQ(keys, want);
  // Unset values stay in the dump as null instead of being left out, which keeps the key list the
  // same for windows that have no minimum size or background.
  EXPECT_TRUE(toast->find("min_w")->is_null());
  EXPECT_TRUE(toast->find("background")->is_null());
  // Only the presence of these parts is checked; their contents are the business of the tests that
  // use them.
  for (auto key : {"windows", "webviews", "menu_bar", "popups", "opened", "messages",
                   "file_dialogs", "exit_code"})
    EXPECT_TRUE(state->find(key)) << key;
  EXPECT_TRUE(fs::exists(home_ / "early.json"));
}

TEST_F(InvokeTest, MenuPicksAnswerFileDialogsAndWaitsTakeEachEventOnce) {
  const fs::path in = home_ / "in.html";
  std::ofstream(in) << "<DL><p>\n<DT><A HREF=\"https://a.example/\">A</A>\n</DL><p>\n";
  const fs::path out = home_ / "out.json";
  fs::path script = home_ / "calls.txt";
  // An answer is queued with @answer-file before the @pick whose dialog takes it. The three picks
  // use up the three answers in order: the file to import, the file to export to, and cancel.
  std::ofstream(script) << "@first-window\n"
                           "@answer-file "
                        << in.string()
                        << "\n"
                           "@pick import-html\n"
                           "@wait bookmarks://changed 20\n"
                           // Taken already: the next one never comes.
                           "@wait bookmarks://changed 0.2\n"
                           "@answer-file "
                        << out.string()
                        << "\n"
                           "@pick export-json\n"
                           "@answer-file cancel\n"
                           "@pick export-html\n"
                           "@sleep 0.05\n"
                           "get_app_data_version\n";
  ToolRun r = run({"--windows", "--script", script.string()});
  // The second @wait finds no event left and times out after 0.2 seconds. That counts as a
  // rejected call, so the exit status is 1 and the message is the first line on stdout. The
  // version printed after it shows that the script went on.
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(r.out, "\"timeout: bookmarks://changed\"\n1\n");
  EXPECT_NE(r.err.find("WINDOW win-1 \"Kestrova\"\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("WINDOW popup-notification-"), std::string::npos) << r.err;
  // A dialog is logged when it is asked for, whatever the answer, so the cancelled HTML export
  // appears here too. The newline added to each text makes sure that the log line ends there.
  for (
      const char* dialog :
      {R"(FILEDIALOG {"filters":[{"extensions":["html","htm"],"name":"HTML"}],"kind":"open_file","start":"","title":"导入HTML书签"})",
       R"(FILEDIALOG {"filters":[{"extensions":["json"],"name":"JSON"}],"kind":"save_file","start":"书签.json","title":"导出JSON书签"})",
       R"(FILEDIALOG {"filters":[{"extensions":["html"],"name":"HTML"}],"kind":"save_file","start":"书签.html","title":"导出HTML书签"})"})
    EXPECT_NE(r.err.find(std::string(dialog) + "\n"), std::string::npos) << dialog << "\n" << r.err;
  // The address came in through the HTML import and goes out through the JSON export, so this
  // covers both directions. The cancelled export must leave no file under its suggested name.
  EXPECT_NE(slurp(out).find("\"url\": \"https://a.example/\""), std::string::npos);
  EXPECT_FALSE(fs::exists(home_ / "书签.html"));
}

// The engine's load stages as a page meets them: a link names the page it leaves when it starts
// and the page it goes to when it commits; Back and Forward step through the page's own history.
// The tab, its Back and Forward entries and the history rows follow each page.
TEST_F(InvokeTest, LoadStagesOfLinksAndHistoryStepsMoveTheTabAndItsRows) {
  const std::string a = "http://a.test/index.html", b = "http://a.test/b.html";
  fs::path script = home_ / "calls.txt";
  // The script names tab-2 in advance and so depends on the label `create_tab` hands out. @as
  // switches the caller to the page for its title report; the bare `@as win-1` switches back to
  // the window before `tab_go_back`.
  std::ofstream(script) << "@first-window\n"
                        << "create_tab {\"winId\":\"win-1\",\"url\":\"" << a
                        << "\",\"active\":true}\n"
                        << "@load tab-2 started " << a << "\n"
                        << "@load tab-2 committed " << a << "\n"
                        << "@as win-1 tab-2 " << a << "\n"
                        << "page_report_meta {\"title\":\"Home Page\",\"favicon\":\"\"}\n"
                        << "@load tab-2 started " << a << "\n"
                        << "@load tab-2 committed " << b << "\n"
                        << "@load tab-2 finished " << b << "\n"
                        << "@as win-1 tab-2 " << b << "\n"
                        << "page_report_meta {\"title\":\"页面 B\",\"favicon\":\"\"}\n"
                        << "@as win-1\n"
                        << "tab_go_back {\"id\":\"tab-2\"}\n"
                        << "@load tab-2 started " << b << "\n"
                        << "@load tab-2 committed " << a << " history-step\n"
                        << "@load tab-2 finished " << a << "\n"
                        << "@load tab-2 started " << a << "\n"
                        << "@load tab-2 committed " << b << " history-step\n"
                        << "list_tabs {\"winId\":\"win-1\"}\n"
                        << "history_list {\"limit\":10}\n";
  ToolRun r = run({"--script", script.string()});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  // The replies of the earlier calls are not examined. The last two lines belong to `list_tabs`
  // and `history_list`, so these must stay the final two calls of the script.
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u) << r.out;
  auto tabs = kes::json::parse(lines[lines.size() - 2]);
  ASSERT_TRUE(tabs && tabs->is_array() && tabs->as_array().size() == 1) << r.out;
  const Value& tab = tabs->as_array()[0];
  EXPECT_EQ(tab.find("url")->as_string(), b);
  // The last commit was not followed by a title report, so the tab shows the host instead of the
  // title page B gave earlier. The history rows below keep the reported titles.
  EXPECT_EQ(tab.find("title")->as_string(), "a.test");
  std::vector<std::string> entries;
  for (const auto& e : tab.find("tab_history")->as_array())
    entries.push_back(e.find("url")->as_string());
  // Going back and then forward adds no entries; it only moves the index, from 1 to 0 and back to
  // 1.
  EXPECT_EQ(entries, (std::vector<std::string>{a, b}));
  EXPECT_EQ(tab.find("tab_history_index")->as_u64(), 1u);

  auto rows = kes::json::parse(lines.back());
  ASSERT_TRUE(rows && rows->is_array()) << lines.back();
  // The script commits four pages but only two rows are expected, because the two commits marked
  // `history-step` are not new visits. A third row would mean that the marker was ignored.
  std::vector<std::string> visits;
  for (const auto& row : rows->as_array())
    visits.push_back(row.find("url")->as_string() + " " + row.find("title")->as_string());
  // Newest first: the typed address and the link, each titled by its own page.
  EXPECT_EQ(visits, (std::vector<std::string>{b + " 页面 B", a + " Home Page"}));
}

TEST_F(InvokeTest, LoadDirectiveNeedsAStageAndAWebView) {
  // The lines lack all arguments, name a web view that was not made, use an unknown stage, and end
  // in a word that is not `history-step`. The window made first sees to it that the last two do
  // not fail merely because win-1 is missing. Exit status 2 marks a broken script, as against 1
  // for a rejected call.
  for (const char* line : {"@load", "@load tab-9 started http://a.test/", "@load win-1 loading",
                           "@load win-1 committed http://a.test/ forward"}) {
    fs::path script = home_ / "calls.txt";
    std::ofstream(script) << "@window win-1\n" << line << "\n";
    EXPECT_EQ(run({"--script", script.string()}).exit, 2) << line;
  }
}

TEST_F(InvokeTest, ARefusedSandboxProbeStillOpensTheTabAndNamesTheReason) {
  // Both passes use the same home, script path and state file; the second pass overwrites the last
  // two and meets the data folder of the first.
  for (bool refused : {false, true}) {
    fs::path state_file = home_ / "s.json";
    fs::path script = home_ / "calls.txt";
    // The @fail line has to come before the tab is created, since it prepares the outcome of a
    // probe that the tab's opening will meet. In the first pass it is left out and the probe
    // succeeds.
    std::ofstream(script) << (refused ? "@fail sandbox_probe refused\n" : "") << "@first-window\n"
                          << "create_tab {\"winId\":\"win-1\",\"url\":\"https://a.test/\","
                             "\"active\":true}\n"
                          << "@state " << state_file.string() << "\n";
    ToolRun r = run({"--script", script.string()});
    ASSERT_EQ(r.exit, 0) << r.out << r.err;
    auto state = kes::json::parse(slurp(state_file));
    ASSERT_TRUE(state);
    // Collects over all web views whether one is labelled tab-2. The tab has to open in both
    // passes, refused or not; only the `sandbox` text may differ.
    bool tab_view = false;
    for (const auto& v : state->find("webviews")->as_array())
      tab_view |= v.find("label")->as_string() == "tab-2";
    EXPECT_TRUE(tab_view) << refused;
    // The word after `sandbox_probe` in the @fail line comes back as the reason at the end of this
    // text, so the two must be changed together.
    EXPECT_EQ(state->find("sandbox")->as_string(),
              refused ? "bwrap cannot start a sandbox here: refused" : "on");
  }
}

TEST_F(InvokeTest, HuddleDirectivesHostSendToAndDropARoom) {
  // A room in the plain form with password "1234", as a script writes it.
  const fs::path room = home_ / "data/com.kesoft.kes/1/huddle/rooms/12345678";
  fs::create_directories(room);
  // The files are put in place before the tool first runs, so the tool meets a room it did not
  // write itself and has to accept this form.
  std::ofstream(room / "room.json")
      << R"({"huddleNo":"12345678","kind":"perm","name":"Room","nick":"owner","createdAt":1,)"
      << R"("saltA":"AAECAwQFBgcICQoLDA0ODw==",)"
      << R"("admissionKey":"0mOCffUbEQRt67zpfX6MsqyS3ogGehG40spFcqAOIfU=","password":"1234"})";
  // The key is 32 bytes counting up from 0x20 to 0x3F. It is written in binary and without a
  // newline, so the file is exactly 32 bytes long, the size the last check of this test compares
  // with.
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[i] = static_cast<char>(0x20 + i);
  std::ofstream(room / "transport.key", std::ios::binary) << key;
  fs::path script = home_ / "huddle.txt";
  // Each wait holds the script until the step before it has taken effect: the welcome has to
  // arrive before anything is sent, and the chat event before the room is dropped. The closing
  // sleep keeps the tool running long enough for the end of the hub to be logged.
  std::ofstream(script) << "@window app-huddle\n"
                           "@huddle-host 12345678 owner\n"
                           "@wait-kind huddle://event welcome 20\n"
                           "@huddle-send 12345678 content chat-send {\"text\": \"hi\"}\n"
                           "@wait-kind huddle://event chat 20\n"
                           "@huddle-send 99999999 plain bye {}\n"
                           "@huddle-drop 12345678\n"
                           "@sleep 1\n";
  ToolRun r = run({"--events", "--hubs", "--script", script.string()});
  EXPECT_EQ(r.exit, 1) << r.err;  // the send to a room that is not running is rejected
  // Huddle directives that succeed print nothing on stdout, so the single line comes from the send
  // to 99999999.
  EXPECT_EQ(r.out, "\"huddle_gone\"\n");
  const auto hub_line = r.err.find("HUB 12345678 ");
  const auto conn_up = r.err.find(R"("kind":"conn-up")");
  const auto welcome = r.err.find(R"("kind":"welcome")");
  // These checks must come before the comparisons of order: a text that was not found gives
  // `npos`, the largest value, and could pass for a late position.
  ASSERT_NE(hub_line, std::string::npos) << r.err;
  ASSERT_NE(conn_up, std::string::npos) << r.err;
  ASSERT_NE(welcome, std::string::npos) << r.err;
  // `find` gives the first occurrence, so this compares when each thing was first logged: the hub
  // starts, the connection comes up, the welcome arrives.
  EXPECT_LT(hub_line, conn_up);
  EXPECT_LT(conn_up, welcome);
  EXPECT_NE(r.err.find(R"("role":"host")"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(R"("payload":{"text":"hi"})"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("HUB-END 12345678"), std::string::npos) << r.err;
  // Running the room replaces the plain form on disk: neither the key text nor the password is
  // left in room.json, and transport.key no longer has its 32 raw bytes. The password is searched
  // for with its quotes, because the bare digits 1234 also occur in the room number 12345678.
  const std::string stored = slurp(room / "room.json");
  EXPECT_EQ(stored.find("0mOCffUbEQRt67zpfX6MsqyS3ogGehG40spFcqAOIfU="), std::string::npos);
  EXPECT_EQ(stored.find("\"1234\""), std::string::npos);
  EXPECT_NE(fs::file_size(room / "transport.key"), 32u);
}

TEST_F(InvokeTest, MalformedDirectivesExitTwo) {
  // The cases cover JSON cut short, an unknown event, an unknown answer, an object where a list
  // belongs, a missing reason after @fail, a missing event name, a limit that is not a number, and
  // @sleep with no value, a negative value and one value too many.
  for (const char* line :
       {"@geometry win-1 {", "@event win-1 sideways", "@answer-message maybe", "@monitors {}",
        "@fail open_url", "@wait", "@wait a://b soon", "@sleep", "@sleep -1", "@sleep 1 2"}) {
    fs::path script = home_ / "calls.txt";
    // The window makes win-1 a valid target, so the @geometry and @event lines can fail only
    // through what follows the label.
    std::ofstream(script) << "@window win-1\n" << line << "\n";
    EXPECT_EQ(run({"--script", script.string()}).exit, 2) << line;
  }
}

TEST_F(InvokeTest, UsageAndBadArgumentText) {
  // A call without a command is a usage error and exits with 2. Broken JSON after a valid command
  // name counts as a rejected call instead, with exit status 1 and a message on stdout.
  EXPECT_EQ(run({}).exit, 2);
  ToolRun bad = run({"list_tabs", "{"});
  EXPECT_EQ(bad.exit, 1);
  // The first twelve characters are the opening quote, ARGS_JSON, the colon and the space: 1 + 9 +
  // 1 + 1. The parser's own wording after them is left open.
  EXPECT_EQ(bad.out.substr(0, 12), "\"ARGS_JSON: ");
}

TEST_F(InvokeTest, SourceEntriesAreReadThroughTheReaderCommands) {
  // No entry was registered for tab-9, so the reader command is rejected with a message that asks
  // the user to open the source again.
  ToolRun none = run({"view_source_meta", R"({"tabId":"tab-9"})"});
  EXPECT_EQ(none.out, "\"源码已失效，请重新查看\"\n") << none.err;
  EXPECT_EQ(none.exit, 1);

  const fs::path page = home_ / "s.html";
  // The file has 12 bytes: `ab` and a newline take 0 to 2, two characters of three bytes each take
  // 3 to 8, the carriage return and newline take 9 and 10, and `x` is byte 11. That makes three
  // lines, the last without a line end.
  std::ofstream(page, std::ios::binary) << "ab\n\xE4\xB8\xAD\xE6\x96\x87\r\nx";
  fs::path script = home_ / "calls.txt";
  std::ofstream(script)
      << "view_source_meta {\"tabId\":\"tab-7\"}\n"
         "view_source_line_offset {\"tabId\":\"tab-7\",\"line\":1}\n"
         "view_source_line_offset {\"tabId\":\"tab-7\",\"line\":3}\n"
         "view_source_slice {\"tabId\":\"tab-7\",\"byteStart\":3,\"byteLen\":4}\n";
  ToolRun r = run({"--source-entry", "tab-7=" + page.string(), "--script", script.string()});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "{\"url\":\"file://" + page.string() +
                       "\",\"mode\":\"source\",\"byte_len\":12,\"line_count\":3}\n"
                       "3\n"
                       "12\n"
                       "{\"text\":\"\xE4\xB8\xAD\",\"byte_end\":6}\n");
}

// The certificate query against the openssl tool's TLS server, trusted through SSL_CERT_FILE.
class CertQueryTest : public InvokeTest {
 protected:
  void TearDown() override {
    // The test for a positive id matters: `kill` with -1 would signal all processes the user may
    // signal, and -1 is the value here when no server was started or `fork` failed. `waitpid` then
    // collects the child, so it has ended before its certificate files are removed with the home.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    InvokeTest::TearDown();
  }

  void make_certificates() {
    // The parentheses let one redirection silence all the generating commands, while the last
    // command stands outside and writes the fingerprint to fp.txt. The address goes into
    // `subjectAltName`, where TLS clients look for the IP address they connected to. The && chain
    // gives a non-zero status if one step fails.
    const std::string cmd =
        "cd " + shell_quote(home_.string()) +
        " && (openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30"
        " -subj /CN=KesInvokeCA -addext basicConstraints=critical,CA:TRUE"
        " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > leaf.ext"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 9 -days 30"
        " -extfile leaf.ext -out leaf.pem) >/dev/null 2>&1"
        " && openssl x509 -noout -fingerprint -sha256 -in leaf.pem > fp.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // `openssl s_server` on a free loopback port, once it accepts connections.
  std::uint16_t start_server() {
    // The port is chosen before the fork so that parent and child both know it.
    const std::uint16_t port = kes::testing::closed_port();
    server_ = ::fork();
    // In the child, the standard streams go to /dev/null so that the server neither reads the
    // test's input nor mixes its output into the report. `execlp` returns only if it fails;
    // `_exit` then ends the child without running the exit handlers or flushing the buffers it
    // inherited from the test process.
    if (server_ == 0) {
      const std::string accept = "127.0.0.1:" + std::to_string(port);
      const std::string cert = (home_ / "leaf.pem").string();
      const std::string key = (home_ / "leaf.key").string();
      std::freopen("/dev/null", "r", stdin);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(),
               "-key", key.c_str(), "-quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The fork returns long before the server listens, so the port is tried until a connection
    // succeeds, for at most ten seconds. The port is returned either way; a server that did not
    // come up shows in the query that follows.
    kes::test::poll_until([&] { return accepts(port); }, std::chrono::seconds(10));
    return port;
  }

  // Only the TCP connection is tried and then closed at once, with no TLS handshake. The address
  // is built in network byte order, hence `htonl` and `htons`.
  static bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  // Stays -1 until `start_server` forks; `TearDown` uses it to decide whether there is a child to
  // stop.
  pid_t server_ = -1;
};

// The scheme alone decides here: no server runs and none is needed for the rejection.
TEST_F(CertQueryTest, OnlyHttpsAddressesAreQueried) {
  ToolRun r = run({"query_cert_info", R"({"url":"http://a.test/"})"});
  EXPECT_EQ(r.out, "\"仅支持 https URL\"\n") << r.err;
  EXPECT_EQ(r.exit, 1);
}

TEST_F(CertQueryTest, TrustedServerGivesTheWholeRecordInOrder) {
  make_certificates();
  const std::uint16_t port = start_server();
  // The test's CA is in no system store, so the variable has to point the tool at ca.pem. It must
  // go through `extra_env`, since the tool gets nothing from the test's own environment.
  ToolRun r =
      run({"query_cert_info", R"({"url":"https://127.0.0.1:)" + std::to_string(port) + R"(/"})"},
          {"SSL_CERT_FILE=" + (home_ / "ca.pem").string()});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  auto record = kes::json::parse(r.out);
  ASSERT_TRUE(record && record->is_object()) << r.out;
  // Parsed objects are kept sorted: the order is read off the printed text.
  std::vector<std::pair<std::size_t, std::string>> placed;
  // Each key is searched for with its quotes and colon, so the same word inside a value is not
  // taken for the key. The position goes first in the pair, which makes the sort below order the
  // keys as they were printed.
  for (const auto& [key, _] : record->as_object())
    placed.emplace_back(r.out.find("\"" + key + "\":"), key);
  std::sort(placed.begin(), placed.end());
  std::vector<std::string> keys;
  for (const auto& [_, key] : placed) keys.push_back(key);
  const std::vector<std::string>& want = kes::testing::kCertInfoKeys;
  EXPECT_EQ(keys, want);
  std::string fingerprint = slurp(home_ / "fp.txt");
  // openssl prints a label, an equals sign and the fingerprint, so the part after the sign is
  // kept. If the sign were missing, `find` would give `npos`, adding 1 would wrap round to 0, and
  // the whole text would stay and fail the comparison.
  fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
  while (!fingerprint.empty() && std::isspace(static_cast<unsigned char>(fingerprint.back())))
    fingerprint.pop_back();
  // An empty fingerprint would mean that the reference file was not written, so the test stops
  // here instead of comparing with nothing.
  ASSERT_FALSE(fingerprint.empty());
  EXPECT_EQ(record->find("sha256")->as_string(), fingerprint);
  EXPECT_EQ(record->find("issuer")->as_string(), "KesInvokeCA");
}

TEST_F(CertQueryTest, ListenerThatNeverCompletesAConnectionFailsToConnect) {
  kes::testing::FullQueueServer listener;
  const auto start = std::chrono::steady_clock::now();
  ToolRun r = run({"query_cert_info",
                   R"({"url":"https://127.0.0.1:)" + std::to_string(listener.port()) + R"(/"})"});
  // The steady clock is used because a change of the system time during the run must not affect
  // the measured span.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit, 1) << r.err;
  // Only the beginning of the message is fixed; the cause that follows the colon is left open.
  EXPECT_TRUE(r.out.starts_with("\"连接失败：")) << r.out;
  // The connect deadline is 8 s per address; this bounds a wait that never ends, with room for
  // the tool's own start on a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(20));
}

}  // namespace

namespace {

// The plug-in commands through the harness: the registry, a real parser child rendering a file
// (the tool starts itself as the child), its cached files fetched as the web view would, and
// plugin_abort removing the session folder; a bad rules file stops the tool's init.
TEST_F(InvokeTest, PluginSessionsRunRealChildren) {
  // The test fills in the data folder by hand before the tool first runs, so the plug-in is there
  // when the registry is read.
  const fs::path data = home_ / "root" / "1";
  const fs::path plug = data / "plugins" / "demo";
  fs::create_directories(plug);
  // The manifest asks for exactly the two permissions its parser uses: one to read the opened file
  // and one to write into the cache.
  std::ofstream(plug / "manifest.json")
      << R"({"id":"demo","name":"Demo","version":"1","parser":"p.js","permissions":["read-file","write-cache"],)"
         R"("rules":[{"ext":["demo"],"kind":"plugin","plugin":"demo"}]})";
  // The parser writes three bytes under a .png name and then pushes the text of the opened file as
  // the page. The checks below look for both: the pushed HTML in the event and the three bytes in
  // the fetch.
  std::ofstream(plug / "p.js") << "host.writeCache('img/a.png', 'PNG');"
                                  "host.push(host.readText(session.filePath), 'replace');";
  fs::create_directories(home_ / "files");
  std::ofstream(home_ / "files" / "a.demo") << "<p>hi</p>";
  const std::string root = (home_ / "root").string();

  auto listed = run({"--data-root", root, "plugin_list"});
  EXPECT_EQ(listed.exit, 0) << listed.err;
  // The reply completes what the manifest leaves out: `api_version` becomes 0, the rule's `id` an
  // empty string, and `folders` and `exclude` empty lists.
  EXPECT_EQ(listed.out,
            R"([{"id":"demo","name":"Demo","version":"1","api_version":0,"rules":[{"id":"",)"
            R"("ext":["demo"],"folders":[],"exclude":[],"kind":"plugin","plugin":"demo"}],)"
            R"("permissions":["read-file","write-cache"]}])"
            "\n");

  // The session id is only known once plugin_open answers: the script reads it back from the
  // folder the session made.
  const fs::path script = home_ / "script";
  // The @wait keeps the tool running until the child has rendered; without it the script could end
  // before the event was logged.
  std::ofstream(script) << "plugin_open {\"pluginId\":\"demo\",\"fileUrl\":\"file://" +
                               (home_ / "files" / "a.demo").string() + "\"}\n"
                        << "@wait plugin://render\n";
  auto opened = run({"--data-root", root, "--events", "--script", script.string()});
  EXPECT_EQ(opened.exit, 0) << opened.err;
  auto session = kes::json::parse(opened.out.substr(0, opened.out.find('\n')));
  ASSERT_TRUE(session && session->is_object()) << opened.out;
  const std::string id = (*session)["session_id"].as_string();
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(opened.err.find("EVENT plugin://render win-1 "), std::string::npos) << opened.err;
  EXPECT_NE(opened.err.find(R"("html":"<p>hi</p>")"), std::string::npos) << opened.err;

  std::ofstream(script, std::ios::trunc)
      << "plugin_open {\"pluginId\":\"demo\",\"fileUrl\":\"file://" +
             (home_ / "files" / "a.demo").string() + "\"}\n"
      << "@wait plugin://render\n";
  // One run: open, fetch from its window and from another, abort.
  const fs::path cache = data / "temp" / "plugin-cache";
  const fs::path driver = home_ / "drive.sh";
  // The braces feed one running tool through a pipe, with `--script -` reading stdin. The tool can
  // therefore already work on `plugin_open` while the shell looks for the session's folder to
  // learn the id. `ls` has to give a single name, so the session folder of the earlier run must be
  // gone by now. The loop tries 600 times, 0.1 seconds apart.
  std::ofstream(driver) << "#!/bin/sh\n"
                        << "{ cat " << shell_quote(script.string())
                        << ";\n"
                        // Waits until the session has written its picture, at most a minute.
                        << "  for i in $(seq 600); do id=$(ls " << shell_quote(cache.string())
                        << " 2>/dev/null); [ -n \"$id\" ] && [ -f " << shell_quote(cache.string())
                        << "/\"$id\"/img/a.png ] && break; sleep 0.1; done;\n"
                        << "  echo \"@fetch win-1 plugin-cache://localhost/$id/img/a.png\";\n"
                        << "  echo \"@fetch win-2 plugin-cache://localhost/$id/img/a.png\";\n"
                        << "  echo \"plugin_abort {\\\"sessionId\\\":\\\"$id\\\"}\"; } | "
                        << shell_quote(std::string(KES_BINARY_DIR) + "/kes-invoke")
                        << " --data-root " << shell_quote(root) << " --script -\n";
  fs::permissions(driver, fs::perms::owner_all);
  std::string cmd = "env -i PATH=/usr/bin:/bin HOME=" + shell_quote(home_.string()) + " " +
                    shell_quote(driver.string()) + " >" + shell_quote((home_ / "out").string());
  // The status of a pipeline is that of its last command, here the tool. It has to be 0, so a
  // fetch answered with 404 does not count as a rejected call.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::istringstream lines(slurp(home_ / "out"));
  std::string line;
  std::vector<std::string> out;
  while (std::getline(lines, line)) out.push_back(line);
  // The four lines are the replies to `plugin_open`, the two fetches and `plugin_abort`; a
  // successful @wait prints nothing.
  ASSERT_EQ(out.size(), 4u) << slurp(home_ / "out");
  // The body is in base64: the bytes P, N and G encode to UE5H. The content type is image/png
  // although the bytes are no real picture.
  EXPECT_EQ(
      out[1],
      R"({"body":"UE5H","headers":{"Cache-Control":"no-cache","Content-Type":"image/png"},"status":200})");
  // The same address asked for by win-2 is not found, because the session was opened from win-1.
  // The folder still exists at this point, since the abort comes only afterwards.
  EXPECT_EQ(out[2], R"({"body":"","headers":{},"status":404})");
  EXPECT_EQ(out[3], "null");
  EXPECT_TRUE(fs::is_empty(cache));

  // The file asks for version 2 while 1 is the highest supported. The tool stops before it runs
  // the command, hence exit status 2 and a message on stderr instead of a reply.
  fs::create_directories(data / "user");
  std::ofstream(data / "user" / "file_handler_rules.json") << R"({"version":2})";
  auto refused = run({"--data-root", root, "plugin_list"});
  EXPECT_EQ(refused.exit, 2);
  EXPECT_NE(refused.err.find("file_handler_rules.json 版本不支持（当前 2, 支持最高 1）"),
            std::string::npos)
      << refused.err;
}

}  // namespace

// ---- Screenshots and pictures ----------------------------------------------------------------

// How many times `needle` stands in `text`.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search goes on behind each match, so overlapping ones are not counted: `aa` stands once in
  // `aaa`. `needle` must not be empty, because the position would then not move and the loop would
  // not end.
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size())
    ++n;
  return n;
}

TEST_F(InvokeTest, DeskPhotosAreDataUrlsOrNull) {
  const fs::path dir = home_ / "x";
  fs::create_directories(dir);
  std::ofstream(dir / "a.png") << "abc";
  std::ofstream(dir / "photo.tiff") << "abc";
  // The type follows the file's name, since abc is no PNG data; its base64 form is YWJj. An
  // existing file with an extension that is not served and a missing file both give null with exit
  // status 0, so neither counts as a rejection.
  for (const auto& [file, want] : std::vector<std::pair<fs::path, std::string>>{
           {dir / "a.png", "\"data:image/png;base64,YWJj\"\n"},
           {dir / "photo.tiff", "null\n"},
           {dir / "missing.png", "null\n"}}) {
    ToolRun r = run({"read_desk_photo", "{\"path\":\"" + file.string() + "\"}"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, want) << file;
  }
}

TEST_F(InvokeTest, TheVisiblePageMenuItemSavesThePatternAndCopiesIt) {
  const fs::path shots = home_ / "pictures" / "shots";
  const fs::path state_file = home_ / "s.json";
  const fs::path script = home_ / "calls.txt";
  // The folder setting has spaces around it on purpose: the picture must land in the path without
  // them. The folder does not exist yet either. The scale is set before the pick so that pixels
  // and window units differ.
  std::ofstream(script) << "@first-window\n"
                           "set_settings {\"settings\":{\"screenshot.save_dir\":\"  "
                        << shots.string()
                        << "  \"}}\n"
                           "create_tab {\"winId\":\"win-1\",\"url\":\"https://example.com/\","
                           "\"active\":true}\n"
                           "@geometry win-1 {\"scale\":1.5}\n"
                           "@event win-1 focused\n"
                           "@pick screenshot-webview\n";
  ToolRun r = run({"--events", "--shell-state", state_file.string(), "--script", script.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  std::vector<fs::path> files;
  // Iterating over a missing folder would throw; with this test the case ends in the size check
  // below, which prints the tool's log.
  if (fs::exists(shots))
    for (const auto& e : fs::directory_iterator(shots)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u) << r.err;
  EXPECT_TRUE(
      std::regex_match(files[0].filename().string(), std::regex(R"(screenshot-\d{8}-\d{6}\.png)")));
  EXPECT_NE(r.err.find("EVENT tab://screenshot-saved win-1 \"" + files[0].string() + "\""),
            std::string::npos)
      << r.err;
  auto state = kes::json::parse(slurp(state_file));
  ASSERT_TRUE(state);
  // The tab web view's bounds times the window's scale, at its place on the pattern.
  const Value* win = window_entry(*state, "win-1");
  ASSERT_TRUE(win);
  const Value* view = nullptr;
  // The dump lists a window's own web view under the window's label, so the one in win-1 with a
  // different label is the tab's. The pointer leads into `state`.
  for (const auto& v : state->find("webviews")->as_array())
    if (v.find("window")->as_string() == "win-1" && v.find("label")->as_string() != "win-1")
      view = &v;
  ASSERT_TRUE(view);
  const double s = number(win, "scale");
  const std::string png = slurp(files[0]);
  // PNG stores numbers with the highest byte first. The width stands at offset 16, after the
  // 8-byte signature and the 4-byte length and 4-byte type of the first chunk; the height follows
  // at 20. The casts to unsigned char keep bytes above 127 from turning negative.
  auto be32 = [&](std::size_t i) {
    return (unsigned(static_cast<unsigned char>(png[i])) << 24) |
           (unsigned(static_cast<unsigned char>(png[i + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(png[i + 2])) << 8) |
           unsigned(static_cast<unsigned char>(png[i + 3]));
  };
  // The height ends at byte 23, so a file longer than 24 bytes can be read at both offsets.
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(be32(16), unsigned(std::lround(number(view, "w") * s)));
  EXPECT_EQ(be32(20), unsigned(std::lround(number(view, "h") * s)));
  auto pixels = kes::png::decode_rgba(png);
  ASSERT_TRUE(pixels);
  // Its pixels are the stand-in screen's where the web view lies: desktop pixel (x, y) is
  // (x mod 256, y mod 256, (x / 256 + 16 * (y / 256)) mod 256, 255).
  const long left = std::lround((number(win, "x") + number(view, "x")) * s);
  const long top = std::lround((number(win, "y") + number(view, "y")) * s);
  // The first and the last pixel are enough to notice a picture that is shifted or has the wrong
  // extent.
  for (auto [px, py] : {std::pair<long, long>{0, 0}, {pixels->width - 1, pixels->height - 1}}) {
    const long x = left + px, y = top + py;
    // The pixels lie row by row with four bytes each: in a picture 10 wide, pixel (9, 1) starts at
    // (1 * 10 + 9) * 4 = 76.
    const std::size_t i = (std::size_t(py) * pixels->width + px) * 4;
    EXPECT_EQ(pixels->rgba[i], x % 256);
    EXPECT_EQ(pixels->rgba[i + 1], y % 256);
    // The third channel tells apart places where the first two repeat. Desktop pixel (300, 520)
    // has 300 mod 256 = 44, 520 mod 256 = 8 and 1 + 16 * 2 = 33.
    EXPECT_EQ(pixels->rgba[i + 2], (x / 256 + 16 * (y / 256)) % 256);
    EXPECT_EQ(pixels->rgba[i + 3], 255);
  }
  // The clipboard offers the file's bytes first, then a bitmap.
  const auto& clipboard = state->find("clipboard")->as_array();
  ASSERT_EQ(clipboard.size(), 2u);
  EXPECT_EQ(clipboard[0].find("target")->as_string(), "image/png");
  EXPECT_EQ(clipboard[1].find("target")->as_string(), "image/bmp");
  // The clipboard must carry the saved file byte for byte; encoding the same picture anew could
  // give other bytes and fail.
  EXPECT_EQ(clipboard[0].find("base64")->as_string(), kes::base64::encode(std::string_view(png)));
}

TEST_F(InvokeTest, ScreenRegionOverlaysOpenOncePerMonitorAndCancel) {
  const fs::path state_file = home_ / "s.json";
  const fs::path early = home_ / "early.json";
  const fs::path script = home_ / "calls.txt";
  // The region is picked twice in a row to see whether the overlays are made again. The dump to
  // early.json is taken while they are open, and only then does the first overlay, as the caller,
  // cancel.
  std::ofstream(script) << "@monitors [{\"x\":0,\"y\":0,\"w\":1920,\"h\":1080,\"scale\":1},"
                           "{\"x\":1920,\"y\":0,\"w\":2560,\"h\":1440,\"scale\":1.25}]\n"
                           "@first-window\n"
                           "@event win-1 focused\n"
                           "@pick screenshot-region\n"
                           "@pick screenshot-region\n"
                           "@state "
                        << early.string()
                        << "\n"
                           "@as screenshot-win-1-0\n"
                           "screenshot_region_cancel {\"winId\":\"win-1\"}\n";
  ToolRun r = run({"--windows", "--shell-state", state_file.string(), "--script", script.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
  // Each overlay was made once.
  EXPECT_EQ(count_of(r.err, "WINDOW screenshot-win-1-"), 2u) << r.err;
  auto before = kes::json::parse(slurp(early));
  ASSERT_TRUE(before);
  struct Want {
    const char* label;
    double x, y, w, h;
  };
  // Window places and sizes are in units scaled per monitor. On the second one, at 1.25, 1920 /
  // 1.25 = 1536, 2560 / 1.25 = 2048 and 1440 / 1.25 = 1152; on the first, at scale 1, the numbers
  // stay as they are.
  for (const auto& want : {Want{"screenshot-win-1-0", 0, 0, 1920, 1080},
                           Want{"screenshot-win-1-1", 1536, 0, 2048, 1152}}) {
    const Value* o = window_entry(*before, want.label);
    ASSERT_TRUE(o) << want.label;
    EXPECT_EQ(o->find("title")->as_string(), "截图");
    EXPECT_EQ(number(o, "x"), want.x);
    EXPECT_EQ(number(o, "y"), want.y);
    EXPECT_EQ(number(o, "w"), want.w);
    EXPECT_EQ(number(o, "h"), want.h);
    EXPECT_TRUE(o->find("transparent")->as_bool());
    EXPECT_TRUE(o->find("on_top")->as_bool());
    EXPECT_FALSE(o->find("decorations")->as_bool());
  }
  auto after = kes::json::parse(slurp(state_file));
  ASSERT_TRUE(after);
  // `window_entry` gives nullptr for a label that is gone. The cancel came from the first overlay
  // alone but has to close both.
  EXPECT_FALSE(window_entry(*after, "screenshot-win-1-0"));
  EXPECT_FALSE(window_entry(*after, "screenshot-win-1-1"));
}

TEST_F(InvokeTest, TheImageEditorTakesOnlyTheNewestRequestOnce) {
  const fs::path script = home_ / "calls.txt";
  // Both opens come before the editor asks for its payload, so the second request has to take the
  // place of the first instead of queuing behind it.
  std::ofstream(script) << "@first-window\n"
                           "image_edit_open {\"req\":{\"path\":\"/tmp/p.png\"}}\n"
                           "image_edit_open {\"req\":{\"path\":\"/tmp/p.png\"}}\n"
                           "@as app-image-editor\n"
                           "image_edit_take_payload {}\n"
                           "image_edit_take_payload {}\n";
  ToolRun r = run({"--events", "--windows", "--script", script.string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The first two replies belong to the opens. The first take hands over the request and empties
  // the slot, so the second take gets null.
  EXPECT_EQ(r.out, "null\nnull\n{\"path\":\"/tmp/p.png\"}\nnull\n");
  EXPECT_NE(r.err.find("WINDOW app-image-editor \"图片编辑\""), std::string::npos) << r.err;
  // Two opens lead to a single event, addressed to the editor's window. Its payload is null: the
  // request itself travels only through `image_edit_take_payload`.
  EXPECT_EQ(count_of(r.err, "EVENT image-editor://open"), 1u);
  EXPECT_NE(r.err.find("EVENT image-editor://open app-image-editor null"), std::string::npos);
}

// ---- The vault's prompts and files ----

namespace {

// A newline at the end of the text adds no empty last entry, and an empty text gives an empty
// list, so the size equals the number of printed lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

// A report from the autofill world of a tab opens the save popup, whose payload carries a nonce;
// the page's own world is refused, and another origin changes nothing.
TEST_F(InvokeTest, AReportFromTheAutofillWorldPromptsAndThePagesOwnWorldIsRefused) {
  fs::path script = home_ / "calls.txt";
  // @as sets who calls, and @world must follow it to speak from the autofill world. The second
  // `@as win-1 tab-2` leaves @world out, so the report for bob comes from the page's own world.
  // The script names tab-2 and popup-password-3-win-1 in advance and so depends on the order in
  // which they are created.
  std::ofstream(script)
      << "vault_setup {\"password\":\"master\"}\n"
      << "create_window {}\n"
      << "create_tab {\"winId\":\"win-1\",\"url\":\"\"}\n"
      << "@as win-1 tab-2 https://site.test/login\n"
      << "@world kes-autofill\n"
      << "autofill_report {\"url\":\"https://site.test/login\",\"username\":\"alice\","
         "\"password\":\"pw\"}\n"
      << "@as popup-password-3-win-1\n"
      << "password_popup_payload {}\n"
      << "@as win-1 tab-2\n"
      << "autofill_report {\"url\":\"https://site.test/login\",\"username\":\"bob\","
         "\"password\":\"pw\"}\n"
      << "@world kes-autofill\n"
      << "autofill_report {\"url\":\"https://evil.test/\",\"username\":\"eve\","
         "\"password\":\"pw\"}\n"
      << "@as popup-password-3-win-1\n"
      << "password_popup_payload {}\n"
      << "@as win-1 tab-2\n"
      << "@world kes-autofill\n"
      << "page_report_meta {\"title\":\"t\",\"favicon\":\"\"}\n";
  ToolRun r = run({"--windows", "--script", script.string()});
  auto out = lines_of(r.out);
  // The script holds nine commands and directives print nothing, so the index in `out` is the
  // command's place in the script, counted from 0.
  ASSERT_EQ(out.size(), 9u) << r.out << r.err;
  EXPECT_EQ(out[0], "null");
  EXPECT_EQ(out[3], "null") << "the report answers nothing";
  EXPECT_NE(r.err.find("WINDOW popup-password-3-win-1 \"保存密码\""), std::string::npos) << r.err;
  // The nonce differs from run to run, so its form is checked instead of its value: 32 lower-case
  // hex digits. The raw strings need the `re` delimiter because the pattern itself contains a
  // closing bracket followed by a quote, which would end a plain raw string.
  const std::regex payload(
      R"re(\{"tab_id":"tab-2","win_id":"win-1","origin":"https://site.test","username":"alice",)re"
      R"re("exists":false,"nonce":"([0-9a-f]{32})"\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out[4], m, payload)) << out[4];
  EXPECT_EQ(out[5], R"("autofill_report not allowed on window \"tab-2\", webview \"tab-2\"")")
      << "the page's own world";
  EXPECT_EQ(out[6], "null");
  // The payload is compared whole, nonce included, so a prompt that was made anew for alice would
  // fail as well.
  EXPECT_EQ(out[7], out[4]) << "the report for another origin left the prompt as it was";
  EXPECT_EQ(out[8], R"("page_report_meta not allowed on window \"tab-2\", webview \"tab-2\"")")
      << "the autofill world calls nothing else";
  EXPECT_EQ(r.exit, 1);
}

TEST_F(InvokeTest, TheSavePopupsNonceSavesTheLoginOnce) {
  fs::path script = home_ / "calls.txt";
  // The payload's nonce is read back by a second script line through a pipe.
  const std::string head =
      "vault_setup {\"password\":\"master\"}\ncreate_window {}\n"
      "create_tab {\"winId\":\"win-1\",\"url\":\"\"}\n@as win-1 tab-2 https://site.test/login\n"
      "@world kes-autofill\n"
      "autofill_report {\"url\":\"https://site.test/login\",\"username\":\"alice\","
      "\"password\":\"pw\"}\n@as popup-password-3-win-1\npassword_popup_payload {}\n";
  // The nonce is known only while the tool runs, so a small Python program talks to it through
  // pipes. It writes the head, flushes so that the tool can answer, and reads five lines, one for
  // each command in the head; the fifth is the payload. It then sends the same save twice and
  // closes stdin, which ends the script.
  const std::string driver =
      "import json, subprocess, sys\n"
      "p = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, "
      "text=True)\n"
      "p.stdin.write(open(sys.argv[0] + '.head').read()); p.stdin.flush()\n"
      "lines = [p.stdout.readline() for _ in range(5)]\n"
      "nonce = json.loads(lines[4])['nonce']\n"
      "ask = json.dumps({'nonce': nonce, 'origin': 'https://site.test', 'username': 'alice'})\n"
      "p.stdin.write('password_save ' + ask + '\\npassword_save ' + ask + '\\n'); p.stdin.close()\n"
      "print(''.join(lines) + p.stdout.read(), end='')\n";
  std::ofstream(home_ / "drive.py") << driver;
  // The driver looks for this file under its own name with .head added. The command below changes
  // into `home_` first, so the relative name drive.py finds both.
  std::ofstream(home_ / "drive.py.head") << head;
  const std::string cmd =
      "cd " + shell_quote(home_.string()) +
      " && env -i PATH=/usr/bin:/bin HOME=" + shell_quote(home_.string()) +
      " XDG_DATA_HOME=" + shell_quote((home_ / "data").string()) + " python3 drive.py " +
      shell_quote(std::string(KES_BINARY_DIR) + "/kes-invoke") + " --script - > out 2>err";
  // The status is that of Python, not of the tool, so the rejected second save does not show here.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto out = lines_of(slurp(home_ / "out"));
  // Five replies to the head and two to the saves.
  ASSERT_EQ(out.size(), 7u) << slurp(home_ / "out") << slurp(home_ / "err");
  auto entry = kes::json::parse(out[5]);
  ASSERT_TRUE(entry && entry->is_object()) << out[5];
  EXPECT_EQ(entry->find("origin")->as_string(), "https://site.test");
  EXPECT_EQ(entry->find("username")->as_string(), "alice");
  // The save request holds only the nonce, the origin and the user name. The password and the full
  // address must therefore come from the earlier report.
  EXPECT_EQ(entry->find("password")->as_string(), "pw");
  EXPECT_EQ(entry->find("url")->as_string(), "https://site.test/login");
  // The first save used the nonce up, so the identical second request is refused and cannot store
  // the login again.
  EXPECT_EQ(out[6], "\"保存请求已失效（nonce 不匹配）\"");
}

// A chromium file with an https row and an app row imports the one; the firefox export is a
// private file with the byte-order mark and the layout's header.
TEST_F(InvokeTest, PasswordFilesImportAndExport) {
  const fs::path csv = home_ / "chrome.csv";
  std::ofstream(csv) << "name,url,username,password,note\n"
                     << "Site,https://site.test/login,alice,pw,\n"
                     << "App,android://hash@com.example.app/,bob,pw2,\n";
  const fs::path out_file = home_ / "out.csv";
  fs::path script = home_ / "calls.txt";
  // Parse and apply must run in one process: the apply call names no file and passes only the
  // conflicts to overwrite, so it relies on what the parse call before it has read.
  std::ofstream(script) << "vault_setup {\"password\":\"master\"}\n"
                        << "password_import_parse {\"path\":\"" << csv.string() << "\"}\n"
                        << "password_import_apply {\"conflictIndices\":[]}\n"
                        << "password_export {\"path\":\"" << out_file.string()
                        << "\",\"format\":\"firefox\"}\n";
  ToolRun r = run({"--script", script.string()});
  ASSERT_EQ(r.exit, 0) << r.out << r.err;
  auto out = lines_of(r.out);
  ASSERT_EQ(out.size(), 4u) << r.out;
  auto preview = kes::json::parse(out[1]);
  ASSERT_TRUE(preview) << out[1];
  EXPECT_EQ(preview->find("format")->as_string(), "chromium");
  EXPECT_EQ(preview->find("pending")->as_array().size(), 1u);
  // The app row is not listed as skipped either: it is left out of the preview entirely, and the
  // one pending row is the website's.
  EXPECT_EQ(preview->find("skipped")->as_array().size(), 0u);
  EXPECT_EQ(preview->find("conflicts")->as_array().size(), 0u);
  EXPECT_EQ(out[2], R"({"imported":1,"skipped":0,"conflict_imported":0})");
  // The export answers with the number of logins it wrote.
  EXPECT_EQ(out[3], "1");
  struct stat st {};
  ASSERT_EQ(::stat(out_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string bytes = slurp(out_file);
  // Searching backwards from position 0 can match only at the very start, so this is a test of the
  // file's beginning. The three bytes EF BB BF are the UTF-8 byte-order mark.
  EXPECT_EQ(bytes.rfind("\xEF\xBB\xBF"
                        "url,username,password,httpRealm,formActionOrigin,guid,timeCreated,"
                        "timeLastUsed,timePasswordChanged\n",
                        0),
            0u)
      << bytes;
}

// Every command that opens a popup or a window of its own, run as the program runs it (stores
// behind their locks, the command's task off the main thread): the window opens, and no shell
// call is made while a state lock is held (kes-invoke's shell is strict and names each such call).
TEST_F(InvokeTest, CommandsThatOpenPopupsCallTheShellUnderNoStateLock) {
  struct Case {
    std::string name;
    std::string script;
    std::string window;  // the start of the WINDOW line the popup makes
  };
  // Most popups belong to a browser window, so their cases begin with these lines. The huddle
  // window and the bookmark dialog are opened without them.
  const std::string browser =
      "create_window {}\n"
      "create_tab {\"winId\":\"win-1\",\"url\":\"https://a.test/\"}\n";
  // Several labels go on with a number, so `window` holds only the part that is fixed. The unlock
  // case locks the vault right after setting it up, because the popup is there to unlock it.
  const Case cases[] = {
      {"bookmark star", browser + "bookmark_star_edit {\"winId\":\"win-1\"}\n",
       "WINDOW popup-bookmark-star \"编辑书签\""},
      {"bookmark edit",
       "open_dialog {\"kind\":\"bookmark_edit\",\"payload\":{\"mode\":\"new\","
       "\"kind\":\"bookmark\"}}\n",
       "WINDOW dialog-"},
      {"downloads popup", browser + "download_popup_toggle {\"winId\":\"win-1\"}\n",
       "WINDOW popup-downloads-"},
      {"vault save",
       "vault_setup {\"password\":\"master\"}\n" + browser +
           "@as win-1 tab-2 https://site.test/login\n@world kes-autofill\n"
           "autofill_report {\"url\":\"https://site.test/login\",\"username\":\"alice\","
           "\"password\":\"pw\"}\n",
       "WINDOW popup-password-"},
      {"vault unlock",
       "vault_setup {\"password\":\"master\"}\nvault_lock {}\n" + browser +
           "open_vault_unlock_popup {\"winId\":\"win-1\"}\n",
       "WINDOW popup-vault-unlock-"},
      {"huddle window", "open_huddle {}\n", "WINDOW app-huddle "},
      {"notification",
       browser + "open_notification_popup {\"winId\":\"win-1\",\"options\":{\"id\":1,"
                 "\"title\":\"t\",\"message\":\"m\",\"type\":\"success\",\"durationMs\":0}}\n",
       "WINDOW popup-notification-"},
      {"toast",
       browser + "open_toast_popup {\"req\":{\"winId\":\"win-1\",\"rid\":\"r\","
                 "\"rect\":{\"x\":300,\"y\":200,\"w\":80,\"h\":24},\"payload\":{\"toast\":"
                 "{\"text\":\"t\",\"arrow\":\"top\",\"w\":160,\"h\":40,\"durationMs\":600000}}}}\n",
       "WINDOW popup-toast-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path script = home_ / "calls.txt";
    std::ofstream(script) << c.script;
    ToolRun r = run({"--windows", "--script", script.string()});
    EXPECT_EQ(r.exit, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(c.window), std::string::npos) << r.err;
    // This is the check the test exists for: the tool writes this phrase when a shell call is made
    // while a state lock is held. The two checks before it make sure that the popup's path was
    // really taken.
    EXPECT_EQ(r.err.find("under a state lock"), std::string::npos) << r.err;
    // Two cases set up a vault and the others leave windows and settings behind. Removing the data
    // folder lets the next case begin afresh in the same home.
    fs::remove_all(home_ / "data");
  }
}
