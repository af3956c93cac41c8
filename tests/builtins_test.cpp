/*
 * Runs the shell's built-in plugin commands through a headless shell and compares each reply, as
 * JSON text or as "error: <text>", with the expected one. A fresh fixture for each test builds the
 * app state, installs the bridge and opens four windows. A call is made under one window's label,
 * and that label decides which window, event ids and resources it concerns. Rows of a table run in
 * order and share state, so an id such as 1 or 2 in a row relies on the calls before it. Effects
 * that a reply does not show are read back from the shell: events, popped menus, tray icons and
 * geometry.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "context/context.h"
#include "events/events.h"
#include "json/json.h"
#include "lib/bridge.h"
#include "lib/builtins.h"
#include "lib/tab_seams.h"
#include "platform/headless/headless_shell.h"

namespace kes {
namespace {

namespace fs = std::filesystem;

// Built on the first call and kept until the process ends, so the reference given to
// install_bridge stays valid across all fixtures.
const context::AppContext& app_context() {
  static const context::AppContext ctx =
      *context::build_app_context(context::AssetTable::embedded());
  return ctx;
}

// The shell's built-in commands through the headless bridge, called as the front end's pages
// call them: access check first, then the command.
class Builtins : public ::testing::Test {
 protected:
  // The environment is pointed at the temporary folder before the app state is created, so that
  // the home and config folders resolve inside it. The resolve_directory rows in PathFunctions
  // depend on this.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kes-builtins-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    state_ = app::AppState::create();
    app::install_app_state(state_.get());
    platform::install_shell(&shell_);
    // Events sent through the events module end up in the shell's own record, where tests read
    // them with shell_.events(). The lambda captures this fixture, so TearDown has to remove it.
    events::set_sink(
        [this](std::string_view name, const events::Target& target, std::string_view payload) {
          shell_.emit(name, target.label, payload);
        });
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a shell
    // without its bridge.
    ASSERT_TRUE(lib::install_bridge(shell_, app_context()));
    lib::install_shell_seams(shell_);
    // As the program's menu handler does first.
    shell_.set_menu_handler([](std::string_view id) { (void)lib::take_builtin_menu_pick(id); });
    // The labels are not created in alphabetical order, so the sorted lists expected from
    // get_all_windows and get_all_webviews cannot come from creation order.
    for (const char* label : {"win-1", "app-ruler", "popup-toast-3", "app-report-bug"})
      ASSERT_TRUE(shell_.create_window({.label = label, .url = "kes://app/index.html"}));
  }
  // Windows go first, while the sink, shell and state are still installed for whatever their
  // closing sets off. The global pointers are cleared next because they refer to members of this
  // fixture, and the folder is deleted last.
  void TearDown() override {
    // Closing every window drops the resources its page made.
    for (const auto& label : shell_.window_labels()) (void)shell_.destroy_window(label);
    events::set_sink(nullptr);
    platform::install_shell(nullptr);
    app::install_app_state(nullptr);
    fs::remove_all(dir_);
  }
  // The reply as JSON text, or "error: <text>".
  std::string call(const char* window, std::string_view command, std::string_view args = "{}") {
    // Folding a failure into the string lets one expected column in a table cover both successes
    // and errors.
    auto r = shell_.call_and_wait(window, command, args);
    return r ? *r : "error: " + r.error();
  }
  // Each row holds the command, its JSON arguments and the expected reply. EXPECT_EQ lets the
  // later rows run after a mismatch, but a row that failed to create something can make those that
  // use it fail too.
  void expect_table(const char* window,
                    const std::vector<std::tuple<std::string, std::string, std::string>>& cases) {
    for (const auto& [command, args, want] : cases)
      EXPECT_EQ(call(window, command, args), want) << command << " " << args;
  }

  // Serves as HOME for one test and is removed with all its contents in TearDown.
  fs::path dir_;
  std::unique_ptr<app::AppState> state_;
  // Installed by address as the process-wide shell, which is why it must be uninstalled before the
  // fixture is destroyed.
  platform::HeadlessShell shell_;
};

// Paths are handled as text, apart from the folders taken from the environment and the working
// directory. For join, "/a/", "../b" and "./c" become "/a/../b/./c", and normalizing gives "/b/c".
// An empty segment is skipped, and an empty result is written as ".".
TEST_F(Builtins, PathFunctions) {
  // A relative resolve starts from the working directory, so the expected text is computed at run
  // time.
  const std::string cwd = fs::current_path().string();
  // Normalizing drops ".." at the root but keeps it at the head of a relative path: "/../a/.."
  // gives "/", while "../../a/../b" gives "../../b". In resolve, a later absolute segment discards
  // what came before, so "x" has no part in "/r/t". basename keeps ".txt" whole when the extension
  // to strip is the entire name, and extname ignores dots in folder names.
  expect_table(
      "win-1",
      {
          {"plugin:path|join", R"({"paths":["/a/","../b","./c"]})", R"("/b/c")"},
          {"plugin:path|join", R"({"paths":["a","","b"]})", R"("a/b")"},
          {"plugin:path|join", R"({"paths":[]})", R"(".")"},
          {"plugin:path|normalize", R"({"path":""})", R"(".")"},
          {"plugin:path|normalize", R"({"path":"//a//./b/"})", R"("/a/b")"},
          {"plugin:path|normalize", R"({"path":"/../a/.."})", R"("/")"},
          {"plugin:path|normalize", R"({"path":"../../a/../b"})", R"("../../b")"},
          {"plugin:path|normalize", R"({"path":"a/.."})", R"(".")"},
          {"plugin:path|resolve", R"({"paths":["x","/r","s/../t"]})", R"("/r/t")"},
          {"plugin:path|resolve", R"({"paths":["x"]})", "\"" + cwd + "/x\""},
          {"plugin:path|dirname", R"({"path":"/a/b"})", R"("/a")"},
          {"plugin:path|dirname", R"({"path":"/a"})", R"("/")"},
          {"plugin:path|dirname", R"({"path":"a"})", R"(".")"},
          {"plugin:path|dirname", R"({"path":"/a/b//"})", R"("/a")"},
          {"plugin:path|basename", R"({"path":"/a/b.txt/"})", R"("b.txt")"},
          {"plugin:path|basename", R"({"path":"/a/b.txt","ext":".txt"})", R"("b")"},
          {"plugin:path|basename", R"({"path":"/a/.txt","ext":".txt"})", R"(".txt")"},
          {"plugin:path|extname", R"({"path":"/a/b.tar.gz"})", R"("gz")"},
          {"plugin:path|extname", R"({"path":".env"})", R"("env")"},
          {"plugin:path|extname", R"({"path":"/a.b/c"})", R"("")"},
          {"plugin:path|is_absolute", R"({"path":"/x"})", "true"},
          {"plugin:path|is_absolute", R"({"path":"x/"})", "false"},
          {"plugin:path|resolve_directory", R"({"directory":"home","path":"a/../b"})",
           "\"" + dir_.string() + "/b\""},
          {"plugin:path|resolve_directory", R"({"directory":"config"})",
           "\"" + (dir_ / "config").string() + "\""},
          {"plugin:path|resolve_directory", R"({"directory":"download"})",
           "\"" + (dir_ / "Downloads").string() + "\""},
          {"plugin:path|resolve_directory", R"({"directory":"nowhere"})",
           "error: unknown directory `nowhere`"},
          {"plugin:path|join", R"({"paths":"a"})",
           "error: invalid args `paths` for command `path|join`: invalid type: expected a "
           "sequence"},
          {"plugin:path|dirname", "{}",
           "error: invalid args `path` for command `path|dirname`: command path|dirname missing "
           "required key path"},
      });
}

// Covers fixed answers, event name rules, listener ids and a refusal by the access check.
TEST_F(Builtins, AppAndEventAnswers) {
  // register_listener does not use up an event id, since the first listen after it still gets 1.
  // Event names may contain "-", "/", ":" and "_", as the first listen row shows, while a space or
  // a dot is refused for listen and emit alike.
  expect_table("win-1",
               {
                   {"plugin:app|supports_multiple_windows", "{}", "true"},
                   {"plugin:app|bundle_type", "{}", "null"},
                   {"plugin:app|shell_version", "{}", R"("0.1.3")"},
                   {"plugin:app|register_listener", R"({"event":"e","handler":3})", "null"},
                   {"plugin:event|listen", R"({"event":"my-event/a:b_c","handler":1})", "1"},
                   {"plugin:event|listen", R"({"event":"other","handler":2})", "2"},
                   {"plugin:event|unlisten", R"({"event":"other","eventId":2})", "null"},
                   {"plugin:event|listen", R"({"event":"bad name","handler":1})",
                    "error: invalid event name"},
                   {"plugin:event|emit", R"({"event":"x.y"})", "error: invalid event name"},
               });
  // Ids count per web view.
  EXPECT_EQ(call("app-ruler", "plugin:event|listen", R"({"event":"e","handler":1})"), "1");
  // The seven app commands outside the default set are refused.
  EXPECT_TRUE(call("win-1", "plugin:app|app_hide").starts_with("error: "));
}

// The caller's label picks the window. The popup passes "win-1" as an argument and still gets its
// own title back.
TEST_F(Builtins, WindowQueriesAnswerForTheCallersOwnWindow) {
  ASSERT_TRUE(shell_.set_window_title("popup-toast-3", "toast"));
  ASSERT_TRUE(shell_.set_window_title("win-1", "browser"));
  EXPECT_EQ(call("popup-toast-3", "plugin:window|title", R"({"label":"win-1"})"), R"("toast")");
  // With a scale factor of 2, the position (10, 20) set below is reported as (20, 40). The pointer
  // position comes back as it was set, without scaling.
  shell_.set_scale_factor("win-1", 2);
  ASSERT_TRUE(shell_.set_window_position("win-1", {10, 20}));
  ASSERT_TRUE(shell_.set_window_resizable("app-ruler", false));
  shell_.set_pointer({30, 40});
  // The first rectangle is the whole monitor and the second its work area. The second monitor
  // begins at x = 1920, so the point (2000, 10) falls on "m1", while x = -5 lies on neither and
  // gives null. The last field marks the primary monitor.
  shell_.set_monitors({{"m0", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true},
                       {"m1", {1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 2.0, false}});
  expect_table(
      "win-1",
      {
          {"plugin:window|inner_position", "{}", R"({"x":20,"y":40})"},
          {"plugin:window|outer_size", "{}", R"({"height":1200,"width":1600})"},
          {"plugin:window|is_resizable", "{}", "true"},
          {"plugin:window|is_maximized", "{}", "false"},
          {"plugin:window|is_minimizable", "{}", "true"},
          {"plugin:window|theme", "{}", R"("light")"},
          {"plugin:window|cursor_position", "{}", R"({"x":30,"y":40})"},
          {"plugin:window|activity_name", "{}", "null"},
          {"plugin:window|monitor_from_point", R"({"x":2000,"y":10})",
           R"({"name":"m1","position":{"x":1920,"y":0},"scaleFactor":2.0,"size":{"height":1440,)"
           R"("width":2560},"workArea":{"position":{"x":1920,"y":0},"size":{"height":1400,)"
           R"("width":2560}}})"},
          {"plugin:window|monitor_from_point", R"({"x":-5,"y":10})", "null"},
          {"plugin:window|get_all_windows", "{}",
           R"(["app-report-bug","app-ruler","popup-toast-3","win-1"])"},
      });
  // Parsed instead of compared as text, because only the name matters here; the full JSON shape is
  // pinned by the monitor_from_point row.
  auto primary = json::parse(call("win-1", "plugin:window|primary_monitor"));
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->find("name")->as_string(), "m0");
  // Maximizing is only for windows that can be resized.
  EXPECT_EQ(call("app-ruler", "plugin:window|is_maximizable"), "false");
  // The reply is null whether or not anything changed, so the geometry has to be read to see that
  // a fixed-size window stayed as it was.
  EXPECT_EQ(call("app-ruler", "plugin:window|internal_toggle_maximize"), "null");
  EXPECT_FALSE(shell_.window("app-ruler")->geometry.maximized);
  EXPECT_EQ(call("win-1", "plugin:window|internal_toggle_maximize"), "null");
  EXPECT_TRUE(shell_.window("win-1")->geometry.maximized);
  // Web views: every one in label order, the own one's devtools toggled.
  auto all = json::parse(call("win-1", "plugin:webview|get_all_webviews"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->as_array().front().find("windowLabel")->as_string(), "app-report-bug");
  EXPECT_EQ(call("win-1", "plugin:webview|internal_toggle_devtools"), "null");
  EXPECT_TRUE(shell_.webview("win-1")->devtools);
  EXPECT_FALSE(shell_.webview("app-ruler")->devtools);
}

// Follows one image from its creation through reading, refusal to other pages and closing. The
// resource ids carry through the whole test, so a new call that makes a resource would shift the
// later ones.
TEST_F(Builtins, ImageRoundTripAndItsErrors) {
  // Two pixels of four bytes each: 2 × 1 × 4 = 8 values. The refused 1 × 1 image below has 3
  // values where 4 are needed.
  const std::string rgba = "[1,2,3,4,5,6,7,8]";
  EXPECT_EQ(call("win-1", "plugin:image|new", R"({"rgba":)" + rgba + R"(,"width":2,"height":1})"),
            "1");
  expect_table("win-1",
               {
                   {"plugin:image|rgba", R"({"rid":1})", rgba},
                   {"plugin:image|size", R"({"rid":1})", R"({"height":1,"width":2})"},
                   {"plugin:image|new", R"({"rgba":[1,2,3],"width":1,"height":1})",
                    "error: invalid args `rgba` for command `image|new`: the length must be width "
                    "× height × 4"},
                   {"plugin:image|from_bytes", R"({"bytes":[71,73,70,56]})",
                    "error: unsupported image format"},
                   {"plugin:resources|close", R"({"rid":9})", "error: resource id 9 is invalid"},
               });
  // A refused call made no resource: the next one is 2.
  EXPECT_EQ(call("win-1", "plugin:menu|new"), "2");
  // Another page's resource is not the caller's.
  EXPECT_EQ(call("app-ruler", "plugin:image|size", R"({"rid":1})"),
            "error: resource id 1 is invalid");
  // The pixels as one body, to the page that holds the image and to no other.
  auto pixels = shell_.fetch("kes://app/image-pixels/1", "win-1");
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->status, 200);
  // The bytes run from 1 to 8 with no zero among them, so building a string from the literal keeps
  // all eight.
  EXPECT_EQ(pixels->body, std::string("\x01\x02\x03\x04\x05\x06\x07\x08"));
  // Names are compared exactly, including case. A missing header gives an empty string, which then
  // shows up as a mismatch in the size check.
  auto header = [&](std::string_view name) {
    for (const auto& [k, v] : pixels->headers)
      if (k == name) return v;
    return std::string();
  };
  EXPECT_EQ(header("X-Image-Width") + "x" + header("X-Image-Height"), "2x1");
  // In order: another page, no page at all, an id of the caller's that belongs to a menu, an id
  // with trailing text, and no id. All of them get the same 404.
  for (const auto& [url, view] :
       std::vector<std::pair<std::string, std::string>>{{"kes://app/image-pixels/1", "app-ruler"},
                                                        {"kes://app/image-pixels/1", ""},
                                                        {"kes://app/image-pixels/2", "win-1"},
                                                        {"kes://app/image-pixels/1x", "win-1"},
                                                        {"kes://app/image-pixels/", "win-1"}}) {
    auto refused = shell_.fetch(url, view);
    ASSERT_TRUE(refused) << url;
    EXPECT_EQ(refused->status, 404) << url << " from " << view;
    // The first pixel byte must not appear in a refusal, so a 404 that still carried the image
    // would fail here.
    EXPECT_TRUE(refused->body.find("\x01") == std::string::npos) << url;
  }
  // After closing, the owner gets the same error that the other page got for an image it never
  // held.
  EXPECT_EQ(call("win-1", "plugin:resources|close", R"({"rid":1})"), "null");
  EXPECT_EQ(call("win-1", "plugin:image|size", R"({"rid":1})"), "error: resource id 1 is invalid");
}

// Edits a menu held as resource 1, then checks that the edits show up in the listing, the popup
// and the event sent on a pick, and that closing the resource takes the menu bar away.
TEST_F(Builtins, MenuEditsThenAPickReachesThePage) {
  ASSERT_EQ(call("win-1", "plugin:menu|new",
                 R"({"items":[{"id":"a","text":"甲"},{"item":"Separator"},)"
                 R"({"id":"c","text":"丙","checked":true}]})"),
            "1");
  // The list starts as a, separator, c. Appending d and inserting b at position 1 gives a, b,
  // separator, c, d; the duplicate "a" is refused and changes nothing. Removing position 2 takes
  // out the separator and leaves a, b, c, d. An item created without "checked" answers null to
  // is_checked, not false.
  expect_table(
      "win-1",
      {
          {"plugin:menu|append",
           R"({"rid":1,"items":[{"id":"d","text":"丁","accelerator":"Ctrl+D"}]})", "null"},
          {"plugin:menu|insert", R"({"rid":1,"items":[{"id":"b","text":"乙"}],"position":1})",
           "null"},
          {"plugin:menu|append", R"({"rid":1,"items":[{"id":"a","text":"again"}]})",
           "error: duplicate menu item id `a`"},
          {"plugin:menu|remove_at", R"({"rid":1,"position":2})", "null"},
          {"plugin:menu|set_text", R"({"rid":1,"id":"b","text":"乙二"})", "null"},
          {"plugin:menu|set_enabled", R"({"rid":1,"id":"c","value":false})", "null"},
          {"plugin:menu|is_checked", R"({"rid":1,"id":"c"})", "true"},
          {"plugin:menu|is_checked", R"({"rid":1,"id":"a"})", "null"},
          {"plugin:menu|text", R"({"rid":1,"id":"zz"})", "error: menu item `zz` not found"},
          {"plugin:menu|items", R"({"rid":1})",
           R"([{"accelerator":null,"checked":null,"enabled":true,"id":"a","items":[],"text":"甲"},)"
           R"({"accelerator":null,"checked":null,"enabled":true,"id":"b","items":[],"text":"乙二"},)"
           R"({"accelerator":null,"checked":true,"enabled":false,"id":"c","items":[],"text":"丙"},)"
           R"({"accelerator":"Ctrl+D","checked":null,"enabled":true,"id":"d","items":[],)"
           R"("text":"丁"}])"},
          {"plugin:menu|set_as_app_menu", R"({"rid":1})", "null"},
          {"plugin:menu|popup", R"({"rid":1,"at":{"x":12,"y":34}})", "null"},
      });
  // The popup holds what the shell was given, so the changed text in items[1] shows that set_text
  // reached it.
  auto popped = shell_.popped_menus();
  ASSERT_EQ(popped.size(), 1u);
  EXPECT_EQ(popped[0].window, "win-1");
  EXPECT_EQ(popped[0].at, (platform::Point{12, 34}));
  ASSERT_EQ(popped[0].items.size(), 4u);
  EXPECT_EQ(popped[0].items[1].text, "乙二");
  shell_.clear_calls();
  // The id is taken from the popped item and not written as "b", so the test does not assume that
  // both sides use the same id. The event must carry the page's own id "b" together with the
  // menu's resource id 1.
  shell_.pick_menu(popped[0].items[1].id);
  // Without this flag the loop would pass silently if no menu event had been sent.
  bool seen = false;
  for (const auto& e : shell_.events())
    if (e.name == "menu://item") {
      seen = true;
      EXPECT_EQ(e.target, "win-1");
      EXPECT_EQ(e.payload_json, R"({"id":"b","menu":1})");
    }
  EXPECT_TRUE(seen);
  // As the window's menu bar until the menu is closed.
  EXPECT_EQ(call("win-1", "plugin:menu|set_as_window_menu", R"({"rid":1})"), "null");
  ASSERT_TRUE(shell_.window_menu("win-1"));
  EXPECT_EQ(shell_.window_menu("win-1")->size(), 4u);
  // Closing the resource has to clear the menu bar too, although the window itself stays open.
  EXPECT_EQ(call("win-1", "plugin:resources|close", R"({"rid":1})"), "null");
  EXPECT_FALSE(shell_.window_menu("win-1"));
}

// A tray icon is a resource of the page that made it: it takes id 1 and the menu made next takes
// id 2 from the same sequence. The name "tray-1" was supplied by the shell because the call gave
// none.
TEST_F(Builtins, TrayIconsLiveWithTheirWindow) {
  EXPECT_EQ(call("app-ruler", "plugin:tray|new", "{}"), R"([1,"tray-1"])");
  EXPECT_EQ(call("app-ruler", "plugin:menu|new", R"({"items":[{"id":"q","text":"退出"}]})"), "2");
  // get_by_id turns the tray's name back into its resource id, 1. Creating a second tray under a
  // name in use is refused, as is a relative temporary folder.
  expect_table("app-ruler",
               {
                   {"plugin:tray|set_menu", R"({"rid":1,"menu":2})", "null"},
                   {"plugin:tray|set_tooltip", R"({"rid":1,"tooltip":"尺子"})", "null"},
                   {"plugin:tray|set_visible", R"({"rid":1,"visible":false})", "null"},
                   {"plugin:tray|set_temp_dir_path", R"({"rid":1,"path":"rel"})",
                    "error: invalid args `path` for command `tray|set_temp_dir_path`: not an "
                    "absolute folder: "
                    "rel"},
                   {"plugin:tray|get_by_id", R"({"id":"tray-1"})", "1"},
                   {"plugin:tray|new", R"({"id":"tray-1"})", "error: tray id `tray-1` is in use"},
               });
  // The lookup covers only the caller's own trays, so another page gets null for an existing name.
  EXPECT_EQ(call("win-1", "plugin:tray|get_by_id", R"({"id":"tray-1"})"), "null");
  auto trays = shell_.tray_icons();
  ASSERT_EQ(trays.size(), 1u);
  EXPECT_EQ(trays[0].tooltip, "尺子");
  EXPECT_FALSE(trays[0].visible);
  ASSERT_EQ(trays[0].menu.size(), 1u);
  EXPECT_EQ(trays[0].menu[0].text, "退出");
  // The click is raised at the shell and has to reach the owning window. The button number 1
  // passes through unchanged, and the click kind becomes the text "double-click".
  ASSERT_TRUE(shell_.fire_tray_click("tray-1", platform::TrayClick::DoubleClick, 1));
  EXPECT_EQ(shell_.events().back().name, "tray://event");
  EXPECT_EQ(shell_.events().back().target, "app-ruler");
  EXPECT_EQ(shell_.events().back().payload_json,
            R"({"button":1,"id":"tray-1","kind":"double-click"})");
  // The window goes, and its tray icon with it; a new window under the label starts afresh.
  ASSERT_TRUE(shell_.destroy_window("app-ruler"));
  EXPECT_TRUE(shell_.tray_icons().empty());
  ASSERT_TRUE(shell_.create_window({.label = "app-ruler", .url = "kes://app/index.html"}));
  // A new window under an old label inherits nothing, and its resource ids start again at 1. The
  // image used to show this is empty, which is accepted because 0 × 0 × 4 equals the zero values
  // given.
  EXPECT_EQ(call("app-ruler", "plugin:tray|get_by_id", R"({"id":"tray-1"})"), "null");
  EXPECT_EQ(call("app-ruler", "plugin:image|new", R"({"rgba":[],"width":0,"height":0})"), "1");
}

}  // namespace
}  // namespace kes
