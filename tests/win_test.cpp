#include <gtest/gtest.h>

#include <string>

#include "tabs_fixture.h"
#include "win/win.h"

namespace kes {
namespace {

using BrowserWindows = testing::TabsFixture;

TEST_F(BrowserWindows, TheFocusedWindowIsTheOneHoldingTheFocus) {
  EXPECT_EQ(win::focused_browser_window(state), std::nullopt);
  std::string w1 = window();
  std::string w2 = window();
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
  EXPECT_EQ(*win::active_browser_window(state), w1);
  win::forget_browser_window(state, w1);
  // Its label is stale: a new browser window opens.
  EXPECT_EQ(*win::active_browser_window(state), "win-2");
  EXPECT_TRUE(app::has_window_entry(state, "win-2"));
  win::set_browser_window_creator(nullptr);
  win::forget_browser_window(state, "win-2");
  EXPECT_FALSE(win::active_browser_window(state));
}

TEST_F(BrowserWindows, ClosingTakesTheTabsAndTheEntryAlong) {
  std::string w = window();
  records::Tab a = tab(w, "https://a.com/");
  records::Tab b = tab(w, "about:config");
  ASSERT_TRUE(on_worker([&] { return win::close_browser_window(state, w); }));
  drain();
  EXPECT_FALSE(app::has_window_entry(state, w));
  EXPECT_FALSE(shell.has_window(w));
  EXPECT_FALSE(shell.has_webview(a.id));
  EXPECT_FALSE(*state.tab_insets.with([&](auto& m) { return m.count(a.id) > 0; }));
  (void)b;

  // A label with neither window nor entry: success, nothing happens.
  EXPECT_TRUE(win::close_browser_window(state, "win-7"));
  // A failing close request is the error, and nothing is cleaned up.
  std::string w2 = window();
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
  bool entry_at_close = true;
  ASSERT_TRUE(shell.set_window_event_handler(w, [&](const platform::WindowEvent& e) {
    if (e.kind == platform::WindowEventKind::CloseRequested)
      entry_at_close = app::has_window_entry(state, w);
    return platform::CloseResponse::Close;
  }));
  EXPECT_TRUE(win::destroy_browser_window(state, w));
  EXPECT_FALSE(entry_at_close);
  EXPECT_FALSE(shell.has_window(w));
}

}  // namespace
}  // namespace kes
