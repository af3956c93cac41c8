/*
 * Follows browser windows through their life against the fixture's headless shell: creation and
 * cascading, finding the focused or last active one, closing with its clean-up, and quitting.
 * Further tests cover the menu actions, the settings and ruler windows, the about text and the
 * bodies of pool tasks. Most tests make windows, fire window events by hand, then compare the
 * shell's windows, calls and events with the window table in the shared state. The cascade origin,
 * window creator, tab navigator and quit grace are set by calls that take no state, so tests set
 * what they rely on and several put it back at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/wait.h"
#include "tabs_fixture.h"
#include "util/base64.h"
#include "util/png.h"
#include "win/pool.h"
#include "win/ruler.h"
#include "win/win.h"

namespace kes {
namespace {

using BrowserWindows = testing::TabsFixture;

// Copies the labels inside the callback, so a test compares a snapshot in table order and holds no
// reference into the guarded table.
std::vector<std::string> table_labels(app::AppState& state) {
  return *state.windows.with([](std::vector<app::WindowTabs>& windows) {
    std::vector<std::string> out;
    for (const auto& w : windows) out.push_back(w.label);
    return out;
  });
}

TEST_F(BrowserWindows, TheFocusedWindowIsTheOneHoldingTheFocus) {
  EXPECT_EQ(win::focused_browser_window(state), std::nullopt);
  std::string w1 = window();
  std::string w2 = window();
  // A newly made window takes the focus, so the second one is the answer until the first is
  // focused again.
  EXPECT_EQ(win::focused_browser_window(state), w2);
  ASSERT_TRUE(shell.focus_window(w1));
  EXPECT_EQ(win::focused_browser_window(state), w1);
  // Another application in front: nobody has it.
  shell.fire_window_event({platform::WindowEventKind::Unfocused, w1, {}, {}});
  EXPECT_EQ(win::focused_browser_window(state), std::nullopt);
}

TEST_F(BrowserWindows, TheActiveWindowIsTheLastFocusedWhileItLasts) {
  std::string w1 = window();
  (void)state.last_active_window.with([&](auto& l) { l = w1; });
  // The stored label counts only while the window table still has an entry for it; the same call
  // gives another answer once the entry is forgotten.
  EXPECT_EQ(*win::active_browser_window(state), w1);
  win::forget_browser_window(state, w1);
  // Its label is stale: a new browser window opens.
  EXPECT_EQ(*win::active_browser_window(state), "win-2");
  EXPECT_TRUE(app::has_window_entry(state, "win-2"));
  win::forget_browser_window(state, "win-2");
  // Its creation error is the answer.
  win::set_browser_window_creator([](app::AppState&) -> Result<std::string> { return fail("no"); });
  EXPECT_FALSE(win::active_browser_window(state));
}

TEST_F(BrowserWindows, ClosingTakesTheTabsAndTheEntryAlong) {
  std::string w = window();
  records::Tab a = tab(w, "https://a.com/");
  records::Tab b = tab(w, "about:config");
  // The checks come after drain(), so that work the close has queued is done by then.
  ASSERT_TRUE(on_worker([&] { return win::close_browser_window(state, w); }));
  drain();
  EXPECT_FALSE(app::has_window_entry(state, w));
  EXPECT_FALSE(shell.has_window(w));
  EXPECT_FALSE(shell.has_webview(a.id));
  // The insets are keyed by tab id in a map of their own, so removing the window's entry alone
  // would leave them behind.
  EXPECT_FALSE(*state.tab_insets.with([&](auto& m) { return m.count(a.id) > 0; }));
  (void)b;

  // A label with neither window nor entry: success, nothing happens.
  EXPECT_TRUE(win::close_browser_window(state, "win-7"));
  // A failing close request is the error, and nothing is cleaned up.
  std::string w2 = window();
  // Just the next close_window call is refused; the later close of the same label meets no such
  // failure.
  shell.fail_next("close_window", "refused");
  auto refused = win::close_browser_window(state, w2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refused");
  EXPECT_TRUE(app::has_window_entry(state, w2));
  // A window already gone while its entry remains: cleaned up at once.
  ASSERT_TRUE(shell.destroy_window(w2));
  EXPECT_TRUE(win::close_browser_window(state, w2));
  EXPECT_FALSE(app::has_window_entry(state, w2));
}

TEST_F(BrowserWindows, DestroyingForgetsTheEntryBeforeTheCloseRequest) {
  std::string w = window();
  // Starts as true so that a handler which is never called fails the test as well.
  bool entry_at_close = true;
  ASSERT_TRUE(shell.set_window_event_handler(w, [&](const platform::WindowEvent& e) {
    if (e.kind == platform::WindowEventKind::CloseRequested)
      entry_at_close = app::has_window_entry(state, w);
    // Answering Close lets the shell take the window away; Keep would leave it open and fail the
    // last check.
    return platform::CloseResponse::Close;
  }));
  EXPECT_TRUE(win::destroy_browser_window(state, w));
  EXPECT_FALSE(entry_at_close);
  EXPECT_FALSE(shell.has_window(w));
}

// ---- Creation ---------------------------------------------------------------------------------

class Creation : public testing::TabsFixture {
 protected:
  void SetUp() override {
    TabsFixture::SetUp();
    win::set_browser_window_creator(nullptr);
    // The origin outlives a single test, so it is put back to zero. The height is set to 700
    // because without the setting it is 800, and the first window would then not be at y = (1080 -
    // 700) / 2 = 190.
    win::set_cascade_origin({0, 0});
    set({{"win.new.height", "700"}});
  }
  // Merges values into the settings; keys not named keep what they had. Numbers are stored as
  // strings as well, which is the form the window code reads them in.
  void set(std::vector<std::pair<std::string, std::string>> values) {
    (void)state.settings.with([&](json::Value& map) {
      // The keys are set through as_object(), so a map that is not an object yet is replaced by an
      // empty one first.
      if (!map.is_object()) map = json::Value(json::Object{});
      for (auto& [k, v] : values) map.as_object().set(k, json::Value(v));
    });
  }
  // Makes a window through the real creation path and returns the shell's record of it. On failure
  // it records the failed expectation and returns an empty window, so the test runs on and its
  // later checks fail too, without a crash.
  platform::HeadlessShell::Window made() {
    auto label = win::create_browser_window(state);
    EXPECT_TRUE(label) << (label ? "" : label.error());
    auto w = label ? shell.window(*label) : std::nullopt;
    EXPECT_TRUE(w);
    return w ? *w : platform::HeadlessShell::Window{};
  }
  platform::Point at(const platform::HeadlessShell::Window& w) { return w.geometry.outer_position; }
};

TEST_F(Creation, FirstWindowCentredThenCascade) {
  auto first = made();
  EXPECT_EQ(first.spec.label, "win-1");
  EXPECT_EQ(first.spec.title, "Kestrova");
  EXPECT_EQ(first.spec.url, "kes://app/index.html");
  // The height comes from the setting and the width from the default of 1300.
  EXPECT_EQ(first.geometry.inner_size, (platform::Size{1300, 700}));
  EXPECT_EQ(first.spec.min_size, (platform::Size{600, 400}));
  EXPECT_TRUE(first.spec.menu_bar);
  EXPECT_TRUE(first.geometry.visible);
  EXPECT_TRUE(first.geometry.focused);
  EXPECT_EQ(at(first), (platform::Point{310, 190}));
  // 40 further right and down than the first window.
  EXPECT_EQ(at(made()), (platform::Point{350, 230}));
  EXPECT_TRUE(app::has_window_entry(state, "win-2"));

  // A moved window becomes the corner the next one cascades from.
  ASSERT_TRUE(shell.set_window_position("win-1", {100, 60}));
  // The origin follows the Moved event, so the test fires one with the new corner; the next window
  // then lands at 100 + 40 and 60 + 40.
  shell.fire_window_event({platform::WindowEventKind::Moved, "win-1", {100, 60}, {}});
  EXPECT_EQ(at(made()), (platform::Point{140, 100}));
  // So does a focused one; closing windows leaves the origin where it is.
  shell.fire_window_event({platform::WindowEventKind::Focused, "win-2", {}, {}});
  ASSERT_TRUE(win::close_browser_window(state, "win-1"));
  // win-2 stood at {350, 230} when it was focused, so the next window goes to {390, 270}, though
  // win-1 was closed in between.
  EXPECT_EQ(at(made()), (platform::Point{390, 270}));
  // Making a fourth window has not changed the last active one, which is still the window named by
  // the Focused event.
  EXPECT_EQ(win::last_active_window(state), "win-2");
}

TEST_F(Creation, CascadeWrapsInsideTheWorkArea) {
  made();
  // Set after the first window is made, because creating a window moves the origin itself.
  win::set_cascade_origin({600, 320});
  // 640 + 1300 leaves 1920: x starts again at the left edge; 360 + 700 leaves 1040 too.
  EXPECT_EQ(at(made()), (platform::Point{0, 0}));
  // The wrapped corner is stored as the new origin, so the cascade starts over from there.
  EXPECT_EQ(win::cascade_origin(), (platform::Point{0, 0}));
}

TEST_F(Creation, ModesFromTheSettings) {
  struct Case {
    const char* what;
    std::string new_mode;
    std::string startup_mode;
    bool follow_maximized;  // a focused, maximized window exists before
    bool close_followed;    // and is closed again
    bool want_maximized;
  };
  // "last" copies the state of the last active window while that window exists, and falls back on
  // the start-up mode when there is none or it has closed. Only the exact word "maximized"
  // maximizes; the start-up mode is read for "last" alone.
  const std::vector<Case> cases = {
      {"last at start takes the start-up mode", "last", "maximized", false, false, true},
      {"last after its window closed", "last", "maximized", true, true, true},
      {"last after its window closed, normal start-up", "last", "normal", true, true, false},
      {"last follows a maximized window", "last", "normal", true, false, true},
      {"other case counts as normal", "Maximized", "maximized", false, false, false},
      {"maximized", "maximized", "normal", false, false, true},
      {"normal never reads the start-up mode", "normal", "maximized", false, false, false},
  };
  // All cases share one fixture, so windows pile up from case to case. Clearing the last active
  // window makes each case begin as at program start.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)state.last_active_window.with([](auto& l) { l.reset(); });
    std::optional<std::string> followed;
    if (c.follow_maximized) {
      set({{"win.new.mode", "normal"}});
      followed = *win::create_browser_window(state);
      ASSERT_TRUE(shell.set_maximized(*followed, true));
      // Maximizing does not make a window the last active one; the Focused event does, and "last"
      // looks there.
      shell.fire_window_event({platform::WindowEventKind::Focused, *followed, {}, {}});
      // A spare window keeps the program alive when the followed one closes.
      (void)*win::create_browser_window(state);
      if (c.close_followed) ASSERT_TRUE(win::close_browser_window(state, *followed));
    }
    set({{"win.new.mode", c.new_mode}, {"win.startup.mode", c.startup_mode}});
    // Read after the followed and spare windows are made, since these move the origin too.
    platform::Point origin_before = win::cascade_origin();
    auto w = made();
    EXPECT_EQ(w.spec.maximized, c.want_maximized);
    // A maximized window leaves the origin alone, so the next normal window cascades from the last
    // normal corner.
    if (c.want_maximized) EXPECT_EQ(win::cascade_origin(), origin_before);
  }
}

TEST_F(Creation, SizesFromTheSettings) {
  set({{"win.new.width", "abc"}});
  (void)state.settings.with([](json::Value& map) { map.as_object().erase("win.new.height"); });
  // Text that is not a number gives the default width of 1300, and a missing height gives 800.
  EXPECT_EQ(made().geometry.inner_size, (platform::Size{1300, 800}));
  set({{"win.new.width", "5000"}});
  // At scale 2 the monitor is 3840 / 2 = 1920 wide in logical pixels, and the 5000 asked for is
  // cut to that.
  shell.set_monitors({{"big", {0, 0, 3840, 2160}, {0, 0, 3840, 2100}, 2.0, true}});
  EXPECT_EQ(made().geometry.inner_size.width, 1920);
}

TEST_F(Creation, AFailedBuildSpendsTheNumberAndRecordsNothing) {
  shell.fail_next("create_window", "no display");
  auto failed = win::create_browser_window(state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no display");
  // The entry may be added only once the window exists; otherwise a label without a window would
  // stay in the table.
  EXPECT_TRUE(table_labels(state).empty());
  auto queued = win::create_window_with_url(state, "");
  ASSERT_TRUE(queued);
  // The failed attempt used up number 1 and it is not given out again, so a label never names two
  // windows.
  EXPECT_EQ(*queued, "win-2");
  auto pending = *state.pending_win_urls.with([](auto& p) { return p; });
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].label, "win-2");
  // An empty address is queued under the window's label like any other and is not left out.
  EXPECT_EQ(pending[0].url, "");
}

TEST_F(Creation, AnUnreadableFirstWindowIsCentredByItsInnerSize) {
  // The geometry is needed for the outer size when centring. When it cannot be read, the requested
  // 1300 by 700 is used, which gives the same {310, 190}.
  shell.fail_next("window_geometry", "not mapped");
  auto w = made();
  EXPECT_EQ(at(w), (platform::Point{310, 190}));
  EXPECT_TRUE(app::has_window_entry(state, "win-1"));
  // The failed reading stops neither the table entry nor the event handler; without a handler the
  // window's close and focus would go unnoticed.
  EXPECT_TRUE(w.handler);
}

// ---- Clean-up and quitting -----------------------------------------------------------------

class Closing : public testing::TabsFixture {
 protected:
  // Makes a window in the shell only, with no entry in the table, as popups and dialogs are. It is
  // unfocused, so that the browser window keeps the focus.
  void bare(const std::string& label) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.focused = false;
    ASSERT_TRUE(shell.create_window(std::move(spec)));
  }
};

TEST_F(Closing, TheHostsOwnPopupsGoWithIt) {
  std::string w1 = window();
  window();  // keeps the program running
  // The labels mix what must go with what must stay: popups of win-1 that belong to their host,
  // one whose host is win-12, and a notification and a toast, which outlive their host.
  for (auto label : {"popup-downloads-5-win-1", "popup-permission-9-win-1",
                     "popup-downloads-6-win-12", "popup-notification-3-win-1",
                     "popup-toast-4-win-1", "popup-vault-unlock-8-win-1", "popup-password-2-win-1"})
    bare(label);
  win::forget_browser_window(state, w1);
  EXPECT_FALSE(shell.has_window("popup-downloads-5-win-1"));
  EXPECT_FALSE(shell.has_window("popup-permission-9-win-1"));
  EXPECT_FALSE(shell.has_window("popup-vault-unlock-8-win-1"));
  EXPECT_FALSE(shell.has_window("popup-password-2-win-1"));
  EXPECT_TRUE(shell.has_window("popup-downloads-6-win-12"));
  EXPECT_TRUE(shell.has_window("popup-notification-3-win-1"));
  EXPECT_TRUE(shell.has_window("popup-toast-4-win-1"));
  // The second browser window still has its entry, so losing the first does not end the program.
  EXPECT_EQ(shell.exit_code(), std::nullopt);
}

TEST_F(Closing, TheCleanUpRunsOnceAndOnlySettingsLeftQuits) {
  std::string w = window();
  // The settings window gets both an entry and a shell window. An entry of this label does not
  // count as a reason to keep running.
  ASSERT_TRUE(app::add_window_entry(state, "app-settings"));
  bare("app-settings");
  std::atomic<int> destroys{0};
  shell.set_call_observer([&](const platform::HeadlessShell::Call& c) {
    // Counts the calls for the browser window alone, because the clean-up also destroys the
    // settings window.
    if (c.op == "destroy_window" && c.label == w) ++destroys;
  });
  ASSERT_TRUE(win::close_browser_window(state, w));
  drain();
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_FALSE(shell.has_window("app-settings"));
  EXPECT_TRUE(table_labels(state).empty());
  // The closing window itself went once, by the shell after its close request.
  EXPECT_EQ(destroys.load(), 1);
}

TEST_F(Closing, AnotherToolWindowWithTabsKeepsTheProgramRunning) {
  std::string w = window();
  // An entry without a shell window is enough here: whether to quit is decided from the table, not
  // from the windows on screen.
  ASSERT_TRUE(app::add_window_entry(state, "app-huddle"));
  win::forget_browser_window(state, w);
  EXPECT_EQ(shell.exit_code(), std::nullopt);
  win::forget_browser_window(state, "app-huddle");
  // With the last entry gone, the program ends with code 0, though this was not a browser window.
  EXPECT_EQ(shell.exit_code(), 0);
}

TEST(QuitLabels, Table) {
  // Popups are matched by kind, whatever the number and host after it, but tool windows by their
  // exact label: "app-note" matches and "app-note-2" does not. Case counts, so "App-memo" does not
  // match. Browser windows answer false here and are still taken down by the quit itself.
  const std::vector<std::pair<const char*, bool>> cases = {
      {"dialog-open-filepath", true},
      {"dialog-connection", true},
      {"popup-downloads-3-win-1", true},
      {"popup-password-3-win-1", true},
      {"popup-vault-unlock-3-win-1", true},
      {"popup-permission-3-win-1", true},
      {"app-memo", true},
      {"app-note", true},
      {"app-ruler", true},
      {"bootstrap-0", true},
      {"app-report-bug", true},
      {"app-image-editor", true},
      {"wizard-data-root", true},
      {"popup-toast-3-win-1", false},
      {"popup-notification-3-win-1", false},
      {"popup-bookmark-star-3-win-1", false},
      {"App-memo", false},
      {"app-note-2", false},
      {"app-settings", false},
      {"win-1", false},
  };
  for (auto [label, destroyed] : cases) EXPECT_EQ(win::quit_destroys(label), destroyed) << label;
}

TEST_F(Closing, QuitTakesEverythingDownWithoutCleanUp) {
  std::string w1 = window();
  std::string w2 = window();
  records::Tab t1 = tab(w1, "https://a.com/");
  records::Tab t2 = tab(w2, "https://b.com/");
  // Popups of both hosts are made, since a quit has to reach the popups of every browser window
  // and not just the focused one.
  bare("popup-downloads-9-" + w1);
  bare("popup-downloads-10-" + w2);
  bare("popup-toast-11-" + w1);
  bare("dialog-open-filepath");
  win::quit_app(state);
  drain();
  for (const auto& gone : {w1, w2, "popup-downloads-9-" + w1, "popup-downloads-10-" + w2,
                           std::string("dialog-open-filepath")})
    EXPECT_FALSE(shell.has_window(gone)) << gone;
  EXPECT_FALSE(shell.has_webview(t1.id));
  EXPECT_FALSE(shell.has_webview(t2.id));
  // A toast is not among the labels a quit destroys, so its window is still there when the exit
  // code is set.
  EXPECT_TRUE(shell.has_window("popup-toast-11-" + w1));
  EXPECT_TRUE(table_labels(state).empty());
  EXPECT_EQ(shell.exit_code(), 0);
  // Windows are destroyed directly, without a close request, so no close handler can hold up the
  // quit.
  EXPECT_TRUE(shell.calls_of("close_window").empty());
}

TEST_F(Closing, QuitLetsTheNoteAndMemoCloseFirst) {
  // Shortens the wait for windows that refuse to close, so that the test need not sit through the
  // usual grace.
  win::set_quit_grace_ms(100);
  window();
  bare("app-note");
  bare("app-memo");
  std::vector<std::string> asked;
  // The note keeps its window (an unfinished save); the memo closes at once.
  ASSERT_TRUE(shell.set_window_event_handler("app-note", [&](const platform::WindowEvent& e) {
    if (e.kind == platform::WindowEventKind::CloseRequested) asked.push_back("note");
    return platform::CloseResponse::Keep;
  }));
  ASSERT_TRUE(shell.set_window_event_handler("app-memo", [&](const platform::WindowEvent& e) {
    if (e.kind == platform::WindowEventKind::CloseRequested) asked.push_back("memo");
    return platform::CloseResponse::Close;
  }));
  win::quit_app(state);
  // Both windows are asked before quit_app returns, the note first.
  EXPECT_EQ(asked, (std::vector<std::string>{"note", "memo"}));
  EXPECT_FALSE(shell.has_window("app-memo"));
  // The grace ends some time after quit_app has returned, so the queue is drained again and again
  // until an exit code appears, for at most ten seconds.
  kes::test::poll_until(
      [&] {
        drain();
        return shell.exit_code().has_value();
      },
      std::chrono::seconds(10));
  EXPECT_EQ(shell.exit_code(), 0);
  // Answering Keep only delays the quit: once the grace is over, the note is destroyed all the
  // same.
  EXPECT_FALSE(shell.has_window("app-note"));
  // Put back, because the grace is not part of the fixture's state and would stay short for later
  // tests.
  win::set_quit_grace_ms(3000);
}

// ---- Window-state actions -------------------------------------------------------------------

using Actions = testing::TabsFixture;

TEST_F(Actions, RestoreMaximizeAndFullScreenActOnTheFocusedWindow) {
  std::string w = window();
  // Reads the geometry afresh at each call; a copy taken once would not show what the actions
  // change.
  auto g = [&] { return shell.window(w)->geometry; };
  win::maximize_focused_window(state);
  ASSERT_TRUE(shell.set_minimized(w, true));
  // One call undoes one state, and maximized comes before minimized, so a window that is both
  // needs two calls to come back.
  win::restore_focused_window(state);
  EXPECT_FALSE(g().maximized);
  EXPECT_TRUE(g().minimized);  // unmaximizing leaves it minimized
  win::restore_focused_window(state);
  EXPECT_FALSE(g().minimized);
  win::toggle_fullscreen_focused(state);
  EXPECT_TRUE(g().fullscreen);
  win::toggle_fullscreen_focused(state);
  EXPECT_FALSE(g().fullscreen);
  // No focused window: nothing happens.
  shell.fire_window_event({platform::WindowEventKind::Unfocused, w, {}, {}});
  win::maximize_focused_window(state);
  win::toggle_fullscreen_focused(state);
  EXPECT_FALSE(g().maximized);
  EXPECT_FALSE(g().fullscreen);
}

class FuncBar : public testing::TabsFixture {
 protected:
  void SetUp() override {
    TabsFixture::SetUp();
    // The process id and the test name keep runs side by side, and the tests of this class, out of
    // each other's folder.
    root = std::filesystem::path(::testing::TempDir()) /
           ("kes-funcbar-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run with the same process id could hold a settings file that
    // makes the test pass wrongly.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    (void)state.data_root.with([&](auto& r) { r = root; });
    (void)state.settings.with([](json::Value& map) { map = json::Value(json::Object{}); });
    platform::MenuItem check = platform::MenuItem::action("toggle-func-bar", "显示功能栏");
    check.kind = platform::MenuItemKind::Check;
    check.checked = true;
    // The item has to be the first child of the first menu, because checked() reads it by
    // position.
    ASSERT_TRUE(shell.set_menu_bar({platform::MenuItem::submenu("查看", {check})}));
  }
  void TearDown() override {
    TabsFixture::TearDown();
    std::filesystem::remove_all(root);
  }
  std::string stored() {
    return *state.settings.with([](json::Value& map) {
      const json::Value* v = map.find("funcbar.show");
      // A missing key and a value that is not a string both give "<absent>", so neither can be
      // taken for a stored "true" or "false".
      return v && v->is_string() ? v->as_string() : std::string("<absent>");
    });
  }
  bool checked() { return shell.menu_bar()[0].children[0].checked; }
  std::filesystem::path root;
};

TEST_F(FuncBar, ToggleStoresSavesChecksAndTellsEveryPage) {
  win::toggle_func_bar(state);
  // SetUp emptied the settings, and a missing value counts as shown, so the first toggle hides the
  // bar. The value is the string "false", not a boolean.
  EXPECT_EQ(stored(), "false");
  EXPECT_FALSE(checked());
  // The two spaces stand around an empty target: the event goes to every page and not to one
  // window.
  EXPECT_EQ(events(), (std::vector<std::string>{R"(win://func-bar  {"show":false})"}));
  std::ifstream file(root / "1" / "user" / "settings.json");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  // The file is checked as well as the map, since the new value must survive a restart.
  EXPECT_NE(text.find(R"("funcbar.show": "false")"), std::string::npos) << text;
  win::toggle_func_bar(state);
  EXPECT_EQ(stored(), "true");
  EXPECT_TRUE(checked());
}

TEST_F(FuncBar, AFailedSaveUpdatesNeitherMenuNorPages) {
  // A file where the data folder should be: the save cannot create it.
  std::filesystem::remove_all(root);
  std::ofstream(root.string()) << "x";
  win::toggle_func_bar(state);
  EXPECT_EQ(stored(), "false");  // the map in memory holds the new value
  // The menu is changed only after a successful save, so the check mark still shows the old state
  // while the map already has the new one.
  EXPECT_TRUE(checked());
  EXPECT_TRUE(events().empty());
  std::filesystem::remove(root);
}

TEST_F(Actions, OpenUrlReusesOnlyAFreshLastTab) {
  std::string w = window();
  (void)state.last_active_window.with([&](auto& l) { l = w; });
  std::vector<std::string> navigated;
  // Records each navigation and reports success without changing the tab, so the test can tell a
  // reused tab from a new one.
  win::set_tab_navigator([&](app::AppState&, std::string_view, std::string_view id,
                             std::string_view url) -> Result<void> {
    navigated.push_back(std::string(id) + " " + std::string(url));
    return {};
  });
  records::Tab fresh = tab(w, "");
  win::open_url_in_active_window(state, "about:history");
  // The tab without an address is navigated in place, so the window still has one tab.
  EXPECT_EQ(navigated, (std::vector<std::string>{fresh.id + " about:history"}));
  EXPECT_EQ(tab_ids(w).size(), 1u);
  // The last tab shows an address: a new active tab.
  tab(w, "https://a.com/");
  win::open_url_in_active_window(state, "about:downloads");
  // The fresh tab, the one added by hand and the one just opened make three. The new tab gets its
  // address when it is created, so the navigator is not called again.
  EXPECT_EQ(tab_ids(w).size(), 3u);
  EXPECT_EQ(navigated.size(), 1u);
  // The navigator holds a reference to the local list above, so it must not outlive this test.
  win::set_tab_navigator(nullptr);
}

TEST_F(Actions, SidebarGoesToTheActiveWindow) {
  std::string w = window();
  (void)state.last_active_window.with([&](auto& l) { l = w; });
  // Takes the focus away, to show that the sidebar goes by the last active window and needs no
  // focused one.
  shell.fire_window_event({platform::WindowEventKind::Unfocused, w, {}, {}});
  win::open_sidebar(state, "history");
  auto e = events();
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back(), "tab://sidebar-open " + w + R"( {"panel":"history"})");
}

TEST_F(Actions, HardReloadBypassesTheCache) {
  std::string w = window();
  records::Tab t = tab(w, "https://a.com/");
  // The web view is labelled with the tab's id, so the id alone is enough to reach it.
  win::hard_reload_webview(t.id);
  auto calls = shell.calls_of("reload");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].label, t.id);
}

// ---- Blocking-pool bodies ----------------------------------------------------------------------

// One pending capture, taken only by its own nonce, as the vault keeps it.
struct FakeVault {
  std::optional<win::pool::PendingCapture> pending;
  std::vector<std::string> saved, never;
  // The callbacks hold a pointer to this object, so it must outlive the services it returns.
  win::pool::PasswordServices services() {
    return {[this](std::string_view nonce) -> std::optional<win::pool::PendingCapture> {
              if (!pending || pending->nonce != nonce) return std::nullopt;
              // Empties the slot while handing the capture over, which is what makes a nonce work
              // just once. A wrong nonce returns earlier and leaves the slot filled.
              return std::exchange(pending, std::nullopt);
            },
            [this](const win::pool::PendingCapture& c) -> Result<json::Value> {
              saved.push_back(c.origin + " " + c.username + " " + c.password);
              return json::Value("entry");
            },
            [this](std::string_view origin) -> Result<json::Value> {
              never.push_back(std::string(origin));
              return json::Value();
            }};
  }
};

TEST(PoolBodies, PasswordAnswersConsumeTheCaptureOnce) {
  FakeVault vault;
  vault.pending = win::pool::PendingCapture{"n1", "https://a.com", "ann", "secret", std::nullopt};
  auto s = vault.services();
  auto stale = win::pool::password_save(s, "n0", "https://a.com", "ann");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "保存请求已失效（nonce 不匹配）");
  EXPECT_TRUE(vault.pending);  // another nonce leaves it for its own prompt
  // The nonce is right, so the capture is taken before the user name is compared. The mismatch
  // therefore uses it up, and the correct answer that follows gets the expired text.
  auto other = win::pool::password_save(s, "n1", "https://a.com", "bob");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "保存目标与提示不一致");
  EXPECT_EQ(win::pool::password_save(s, "n1", "https://a.com", "ann").error(),
            "保存请求已失效（nonce 不匹配）");
  vault.pending = win::pool::PendingCapture{"n2", "https://a.com", "ann", "secret", std::nullopt};
  ASSERT_TRUE(win::pool::password_save(s, "n2", "https://a.com", "ann"));
  // The password comes from the capture; the caller passes only the nonce, origin and user name.
  EXPECT_EQ(vault.saved, (std::vector<std::string>{"https://a.com ann secret"}));
  // Never-save compares the origin only.
  vault.pending = win::pool::PendingCapture{"n3", "https://b.com", "x", "y", std::nullopt};
  // Here too the capture is gone after the mismatch, so a new one with its own nonce is needed for
  // the next answer.
  EXPECT_EQ(win::pool::password_never_save(s, "n3", "https://c.com").error(),
            "保存目标与提示不一致");
  vault.pending = win::pool::PendingCapture{"n4", "https://b.com", "x", "y", std::nullopt};
  ASSERT_TRUE(win::pool::password_never_save(s, "n4", "https://b.com"));
  EXPECT_EQ(vault.never, (std::vector<std::string>{"https://b.com"}));
}

TEST(PoolBodies, ReportAttachmentsDecodeBeforeAnythingIsSent) {
  int sent = 0;
  std::string seen;
  win::pool::ReportSubmitter submit =
      [&](std::string_view severity, std::string_view symptoms, std::string_view,
          std::string_view page, std::string_view sysinfo,
          std::vector<win::pool::DecodedAttachment> files) -> Result<json::Value> {
    // Counts the calls, because a refused report must not reach the submitter at all, not even
    // with the attachments that did decode.
    ++sent;
    seen = std::string(severity) + "|" + std::string(symptoms) + "|" + std::string(page) + "|" +
           std::string(sysinfo) + "|" + std::to_string(files.size());
    return json::Value("r-1");
  };
  // The first attachment is valid, the second lacks the padding of "aGk=". One bad attachment
  // refuses the whole report, and the error names it.
  win::pool::ReportRequest bad{
      "high",       std::nullopt,
      "d",          std::nullopt,
      std::nullopt, {{"a.txt", base64::encode(std::string_view("hi"))}, {"b.png", "aGk"}}};
  auto refused = win::pool::bug_report_submit(submit, bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("附件「b.png」数据解码失败: ")) << refused.error();
  EXPECT_EQ(sent, 0);
  bad.attachments.pop_back();
  ASSERT_TRUE(win::pool::bug_report_submit(submit, bad));
  // Severity is followed by symptoms, page and system information, all missing and so passed on as
  // empty strings, and then by the number of files.
  EXPECT_EQ(seen, "high||||1");
}

TEST(PoolBodies, APoolTaskThatFailsAnswersItsOwnText) {
  // The exception must not leave run_blocking; it becomes an error made of the given failure text
  // and the exception's own.
  auto answer =
      win::pool::run_blocking([]() -> Result<json::Value> { throw std::runtime_error("boom"); },
                              win::pool::kPasswordSaveFailure);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "保存任务执行失败: boom");
  // A task that succeeds returns its value unchanged, and the failure text goes unused.
  EXPECT_TRUE(win::pool::run_blocking([] { return Result<json::Value>(json::Value(1)); },
                                      win::pool::kMemoPickFailure));
}

class MemoPick : public testing::TabsFixture {
 protected:
  void TearDown() override {
    std::error_code ec;
    // Uses the form that reports through an error code, so a test that never created the folder
    // does not fail here with an exception.
    std::filesystem::remove_all(dir(), ec);
    testing::TabsFixture::TearDown();
  }
  static std::filesystem::path dir() {
    return std::filesystem::path(::testing::TempDir()) / ("kes-memo-" + std::to_string(::getpid()));
  }
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir());
    // Written in binary mode, so that the file holds exactly the bytes given, including ones that
    // are not valid text.
    std::ofstream(dir() / name, std::ios::binary) << bytes;
    return dir() / name;
  }
};

TEST_F(MemoPick, CancelNoExtensionAndNotUtf8) {
  auto cancelled = win::pool::memo_pick("/tmp");
  ASSERT_TRUE(cancelled);
  // No answer was set for the dialog, which counts as cancelled: the call succeeds with an empty
  // value, so a caller has to check both levels.
  EXPECT_FALSE(*cancelled);
  auto dialogs = shell.file_dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "打开随手记文件");
  ASSERT_EQ(dialogs[0].filters.size(), 2u);
  EXPECT_EQ(dialogs[0].filters[0].name, "随手记文件");
  EXPECT_EQ(dialogs[0].filters[0].extensions, (std::vector<std::string>{"txt", "md", "html"}));
  EXPECT_EQ(dialogs[0].filters[1].extensions, (std::vector<std::string>{"*"}));

  auto notes = file("notes", "第一行\n");
  shell.answer_file_dialog(std::vector<std::filesystem::path>{notes});
  auto picked = win::pool::memo_pick("/tmp");
  ASSERT_TRUE(picked && *picked);
  EXPECT_EQ((*picked)->name, "notes");
  EXPECT_EQ((*picked)->ext, "");
  EXPECT_EQ((*picked)->content, "第一行\n");
  // The path must be the first member of the written JSON, so the order of the fields is held
  // fixed here.
  EXPECT_EQ(json::write(**picked).find(R"({"path":)"), 0u);

  // The extension is lower-cased; a name that is not text leaves name and ext empty and the
  // path readable.
  shell.answer_file_dialog(std::vector<std::filesystem::path>{file("NOTE.MD", "x")});
  auto upper = win::pool::memo_pick("/tmp");
  ASSERT_TRUE(upper && *upper);
  EXPECT_EQ((*upper)->name, "NOTE.MD");
  EXPECT_EQ((*upper)->ext, "md");
  // The byte ff is never valid in UTF-8. The name comes back empty, while the extension is still
  // found and lower-cased to "txt", and in the path the byte is replaced by U+FFFD, written as ef
  // bf bd.
  shell.answer_file_dialog(std::vector<std::filesystem::path>{file("bad\xff.TXT", "y")});
  auto bad = win::pool::memo_pick("/tmp");
  ASSERT_TRUE(bad && *bad);
  EXPECT_EQ((*bad)->name, "");
  EXPECT_EQ((*bad)->ext, "txt");
  EXPECT_TRUE((*bad)->path.ends_with("bad\xef\xbf\xbd.TXT")) << (*bad)->path;

  // Unlike a bad file name, content that is not UTF-8 fails the whole pick, so a memo never holds
  // text with replaced characters.
  shell.answer_file_dialog(
      std::vector<std::filesystem::path>{file("gbk.txt", "\xc4\xe3\xba\xc3\xff")});
  auto unreadable = win::pool::memo_pick("/tmp");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("读取文件失败: ")) << unreadable.error();
}

// ---- Tool windows, paths and the about box -------------------------------------------------

TEST_F(Actions, OpenPathInTabTexts) {
  std::string w = window();
  (void)state.last_active_window.with([&](auto& l) { l = w; });
  // Blanks around the path are cut off first, so a path of blanks counts as empty, and the next
  // error shows the path without them.
  EXPECT_EQ(win::open_path_in_tab(state, "   ").error(), "路径不能为空");
  EXPECT_EQ(win::open_path_in_tab(state, " /no/such/kes/path ").error(),
            "路径不存在或不可访问: /no/such/kes/path");
  auto dir =
      std::filesystem::path(::testing::TempDir()) / ("kes path " + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "a b.txt") << "x";
  auto cwd = std::filesystem::current_path();
  // Makes the relative name point at a file that exists. It then passes the check for existence
  // and fails only at the conversion, which needs an absolute path.
  std::filesystem::current_path(dir);
  EXPECT_EQ(win::open_path_in_tab(state, "a b.txt").error(), "路径无法转为 URL: a b.txt");
  // Changed back before the folder is removed, so that the process is not left in a folder that no
  // longer exists.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(win::open_path_in_tab(state, (dir / "a b.txt").string()));
  auto tabs = app::window_tabs(state, w);
  ASSERT_FALSE(tabs.empty());
  // The blanks in the path are kept as they are in the address and not written as %20.
  EXPECT_EQ(tabs.back().url, "file://" + (dir / "a b.txt").string());
  std::filesystem::remove_all(dir);
}

TEST(About, TextInItsOrderWithOptionalLines) {
  // Only the fields that always have a line are filled in; each of the others is empty and drops
  // its whole line, so no label stands without a value.
  records::SysInfo bare;
  bare.os = "linux";
  bare.arch = "x86_64";
  bare.cpu_cores = 8;
  EXPECT_EQ(win::about_text(bare),
            "App 版本号: 0.1.3\n数据版本号: 1\n系统: linux\nCPU架构: x86_64\nCPU逻辑核心数: 8\n"
            "产品官网: https://www.kesoft.com/kestrova/");
  records::SysInfo full = bare;
  full.os_version = "Debian 12";
  full.physical_memory = "16.0 GB";
  full.logical_memory = "24.0 GB";
  // Each GPU gets a line of its own. The second has no memory size, so its line ends after the
  // name, without the " | ".
  full.gpus = {{"amdgpu [1002:73bf]", "16.0 GB"}, {"i915 [8086:46a6]", ""}};
  full.webview = "WebKitGTK 2.44.0";
  EXPECT_EQ(
      win::about_text(full),
      "App 版本号: 0.1.3\n数据版本号: 1\n系统: linux Debian 12\nCPU架构: x86_64\n"
      "CPU逻辑核心数: 8\n物理内存: 16.0 GB\n逻辑内存: 24.0 GB\n"
      "GPU: amdgpu [1002:73bf] | 16.0 GB\nGPU: i915 [8086:46a6]\nWebView内核: WebKitGTK 2.44.0\n"
      "产品官网: https://www.kesoft.com/kestrova/");
}

TEST_F(Actions, TargetWindowIsFocusedElseAnyBrowserWindow) {
  platform::WindowSpec settings;
  settings.label = "app-settings";
  ASSERT_TRUE(shell.create_window(settings));
  shell.fire_window_event({platform::WindowEventKind::Unfocused, "app-settings", {}, {}});
  // The settings window is open but is not a browser window, so it is no target even when nothing
  // else is there.
  EXPECT_EQ(win::target_browser_window(state), std::nullopt);
  std::string w = window();
  EXPECT_EQ(win::target_browser_window(state), w);
  shell.fire_window_event({platform::WindowEventKind::Unfocused, w, {}, {}});
  // Without any focus, the browser window is still found, where focused_browser_window would give
  // nothing.
  EXPECT_EQ(win::target_browser_window(state), w);
}

TEST_F(Creation, SettingsWindowOnceThenMoreTabs) {
  made();
  ASSERT_TRUE(win::open_settings_window(state));
  auto w = shell.window("app-settings");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.title, "Kestrova设置");
  EXPECT_TRUE(app::has_window_entry(state, "app-settings"));
  EXPECT_TRUE(app::window_tabs(state, "app-settings").empty());  // its page opens the first
  // Focusing it moves the cascade origin but not the last active window.
  (void)state.last_active_window.with([](auto& l) { l = "win-1"; });
  shell.fire_window_event({platform::WindowEventKind::Focused, "app-settings", {}, {}});
  EXPECT_EQ(win::last_active_window(state), "win-1");
  // The next browser window would therefore cascade from the settings window, although that is
  // never the last active one.
  EXPECT_EQ(win::cascade_origin(), w->geometry.outer_position);
  // The window exists now, so no second one is made and a configuration tab is added instead. It
  // is the only one because no page has run here to open the first.
  ASSERT_TRUE(win::open_settings_window(state));
  auto tabs = app::window_tabs(state, "app-settings");
  ASSERT_EQ(tabs.size(), 1u);
  EXPECT_EQ(tabs[0].url, "about:config");
}

TEST_F(BrowserWindows, TheRulerIsCentredOnThePrimaryMonitorInLogicalPixels) {
  struct Case {
    std::vector<platform::Monitor> monitors;
    // The ruler is 800 by 600. At scale 1.5 the monitor is 1280 by 720 in logical pixels, so the
    // place is (1280 - 800) / 2 = 240 and (720 - 600) / 2 = 60. A monitor left of the primary one
    // gives -1920 + (1920 - 800) / 2 = -1360.
    platform::Point at;
  } cases[] = {
      {{{"m", {0, 0, 1920, 1080}, {}, 1.5, true}}, {240, 60}},
      {{{"left", {-1920, 0, 1920, 1080}, {}, 1.0, false}, {"m", {0, 0, 1600, 1000}, {}, 1.0, true}},
       {400, 200}},
      // No monitor marked primary: the first one.
      {{{"m", {-1920, 0, 1920, 1080}, {}, 1.0, false}, {"n", {0, 0, 1600, 1000}, {}, 1.0, false}},
       {-1360, 240}},
      // An unreadable scale factor counts as 1.
      {{{"m", {0, 0, 1920, 1080}, {}, 0, true}}, {560, 240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.monitors.front().physical.x);
    shell.set_monitors(c.monitors);
    win::open_ruler_window(state);
    auto ruler = shell.window("app-ruler");
    ASSERT_TRUE(ruler);
    EXPECT_EQ(ruler->geometry.outer_position, c.at);
    // Without this the next case would merely bring back the open ruler at its old place.
    ASSERT_TRUE(shell.destroy_window("app-ruler"));
  }
}

TEST_F(BrowserWindows, TwoRulerPicksGiveOneCentredRulerWindow) {
  win::open_ruler_window(state);
  auto ruler = shell.window("app-ruler");
  ASSERT_TRUE(ruler);
  EXPECT_EQ(ruler->spec.title, "像素尺");
  EXPECT_EQ(ruler->spec.url, "kes://app/index.html");
  EXPECT_EQ(ruler->geometry.inner_size, (platform::Size{800, 600}));
  EXPECT_EQ(ruler->spec.min_size, (platform::Size{200, 150}));
  EXPECT_TRUE(ruler->spec.resizable);
  EXPECT_TRUE(ruler->spec.transparent);
  EXPECT_FALSE(ruler->spec.decorations);
  EXPECT_TRUE(ruler->spec.always_on_top);
  EXPECT_TRUE(ruler->spec.skip_taskbar);
  EXPECT_FALSE(ruler->spec.menu_bar);
  // The stand-in's monitor is 1920 x 1080 at scale 1.
  EXPECT_EQ(ruler->geometry.inner_position, (platform::Point{560, 240}));
  EXPECT_TRUE(ruler->geometry.visible);
  EXPECT_TRUE(ruler->geometry.focused);

  // Moved by the user and hidden behind another window: the second pick brings it back as it is.
  ASSERT_TRUE(shell.set_window_position("app-ruler", {10, 20}));
  std::string other = window();
  ASSERT_TRUE(shell.focus_window(other));
  // Drops the calls made so far, so that the list below holds those of the second pick alone.
  shell.clear_calls();
  win::open_ruler_window(state);
  std::vector<std::string> ops;
  for (const auto& call : shell.calls()) ops.push_back(call.op + " " + call.label);
  // The whole list is compared: a new window or a change of position would add a call and fail the
  // test.
  EXPECT_EQ(ops, (std::vector<std::string>{"show_window app-ruler", "focus_window app-ruler"}));
  EXPECT_EQ(shell.window("app-ruler")->geometry.inner_position, (platform::Point{10, 20}));
  EXPECT_TRUE(shell.window("app-ruler")->geometry.focused);
}

// Without a compositor a see-through window shows nothing beneath it: the ruler's page alone is
// given its monitor's pixels, read while its page starts out of sight (asked for before that, it
// is told to wait and then told once they are read), told of every move, and the picture goes
// with the window.
TEST_F(BrowserWindows, WithoutACompositorTheRulersPageIsGivenItsMonitorBeneathIt) {
  // Builds the request a page would make. The web view's label says who is asking, and the answer
  // depends on it as much as on the path.
  const auto ask = [](std::string path, std::string webview) {
    platform::SchemeRequest r;
    r.url = "kes://app" + path;
    r.host = "app";
    // The path is moved only after it has been used for the address above; the other way round the
    // address would lack it.
    r.path = std::move(path);
    r.webview_label = std::move(webview);
    return win::serve_ruler_backdrop(r);
  };
  const auto header = [](const platform::SchemeResponse& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
      if (n == name) return v;
    // A missing header reads as an empty string, which fails the comparison with the expected
    // numbers.
    return std::string();
  };
  // Has to come before the window is opened, because that is when it is decided whether the screen
  // is read.
  shell.set_composited(false);
  win::open_ruler_window(state);
  std::vector<std::string> ops;
  for (const auto& call : shell.calls())
    if (call.op == "capture_screen" || call.op == "create_window" ||
        call.op == "set_window_backdrop")
      ops.push_back(call.op);
  EXPECT_EQ(ops, (std::vector<std::string>{"create_window", "capture_screen"}));
  {
    auto events = shell.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().name, "ruler://backdrop");
    // The news that the picture is ready goes to the ruler alone, which can then ask again if it
    // was told to wait.
    EXPECT_EQ(events.back().target, "app-ruler");
  }
  auto served = ask("/ruler-backdrop", "app-ruler");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->mime, "image/png");
  auto picture = png::decode_rgba(served->body);
  ASSERT_TRUE(picture) << picture.error();
  ASSERT_EQ(picture->width, 1920u);
  ASSERT_EQ(picture->height, 1080u);
  // The pixels as they were, wherever they lay.
  for (auto [x, y] :
       {std::pair{0, 0}, std::pair{1919, 0}, std::pair{777, 555}, std::pair{1919, 1079}}) {
    const auto want = platform::screen_pixel(x, y);
    // Four bytes a pixel, row by row from the top: the last one, 1919 and 1079, starts at (1079 *
    // 1920 + 1919) * 4 = 8294396, four bytes before the end.
    EXPECT_TRUE(std::equal(want.begin(), want.end(),
                           picture->rgba.begin() + (std::size_t(y) * 1920 + x) * 4))
        << x << "," << y;
  }
  // The size and the left and top corner travel in headers, so the page can line the picture up
  // with its own place on the monitor.
  EXPECT_EQ(header(*served, "X-Backdrop-Width") + " " + header(*served, "X-Backdrop-Height") + " " +
                header(*served, "X-Backdrop-Left") + " " + header(*served, "X-Backdrop-Top"),
            "1920 1080 0 0");
  // A picture of the screen is not for any other page; other paths are the front end's.
  auto other = ask("/ruler-backdrop", "win-1");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(other->body, "not found");
  // An empty result means the request is not handled here, which differs from the 404 for a
  // picture that is refused.
  EXPECT_FALSE(ask("/index.html", "app-ruler"));

  const std::size_t before = shell.events().size();
  shell.fire_window_event({platform::WindowEventKind::Moved, "app-ruler", {10, 20}, {}});
  auto events = shell.events();
  // One move gives exactly one event; the screen is not read again and no second notice of a new
  // picture follows.
  ASSERT_EQ(events.size(), before + 1);
  EXPECT_EQ(events.back().name, "ruler://moved");
  EXPECT_EQ(events.back().target, "app-ruler");

  ASSERT_TRUE(shell.destroy_window("app-ruler"));
  // The picture is dropped with the window, so even the same label gets nothing once the ruler is
  // closed.
  EXPECT_EQ(ask("/ruler-backdrop", "app-ruler")->status, 404);
  // Where the desktop composites, the window shows what lies beneath it itself.
  shell.set_composited(true);
  win::open_ruler_window(state);
  // The ruler is open again, but no picture was taken this time, so the old one cannot come back
  // either.
  EXPECT_EQ(ask("/ruler-backdrop", "app-ruler")->status, 404);
}

TEST_F(BrowserWindows, ARulerThatCannotBeBuiltIsDroppedSilently) {
  shell.fail_next("create_window", "no display");
  win::open_ruler_window(state);
  EXPECT_FALSE(shell.has_window("app-ruler"));
  // The failed attempt leaves nothing that looks like an open ruler, so the next pick creates one.
  win::open_ruler_window(state);
  EXPECT_TRUE(shell.has_window("app-ruler"));
}

}  // namespace
}  // namespace kes
