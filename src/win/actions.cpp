// Small actions on the window the user works in: restore, maximize, full screen, the function
// bar of the chrome pages, sidebars, opening an address, and the cache-bypassing reload.
#include <mutex>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "events/events.h"
#include "logger/logger.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "tab/tabs.h"
#include "win/win.h"

namespace kes::win {
namespace {

std::mutex& navigator_mutex() {
  static std::mutex m;
  return m;
}
TabNavigator& navigator() {
  static TabNavigator n;
  return n;
}

}  // namespace

// Returns the navigator that was installed before, so a caller can put it back later.
TabNavigator set_tab_navigator(TabNavigator n) {
  std::lock_guard lock(navigator_mutex());
  return std::exchange(navigator(), std::move(n));
}

void restore_focused_window(app::AppState& state) {
  auto focused = focused_browser_window(state);
  auto& shell = platform::shell();
  if (!focused || !shell.has_window(*focused)) return;
  auto g = shell.window_geometry(*focused);
  // Maximized is tested first and ends the call, so a window reported as both maximized and
  // minimized only loses its maximized state.
  if (g && g->maximized) {
    kes::ignore(shell.set_maximized(*focused, false), "the window may have closed meanwhile");
    return;
  }
  if (g && g->minimized)
    kes::ignore(shell.set_minimized(*focused, false), "the window may have closed meanwhile");
}

void maximize_focused_window(app::AppState& state) {
  if (auto focused = focused_browser_window(state))
    kes::ignore(platform::shell().set_maximized(*focused, true),
                "the window may have closed meanwhile");
}

void toggle_fullscreen_focused(app::AppState& state) {
  auto focused = focused_browser_window(state);
  if (!focused) return;
  auto& shell = platform::shell();
  auto g = shell.window_geometry(*focused);
  // When the geometry cannot be read the current state is unknown, and the window is sent to full
  // screen.
  kes::ignore(shell.set_fullscreen(*focused, g ? !g->fullscreen : true),
              "the window may have closed meanwhile");
}

// Goes to every page and not to one window, because the function bar setting is shared by all of
// them.
void emit_func_bar(app::AppState&, bool show) {
  json::Object payload;
  payload.set("show", json::Value(show));
  events::emit_all("win://func-bar", json::Value(std::move(payload)));
}

// Flips the setting under the lock, saves it, and only after a successful save updates the menu
// check and the chrome pages. The new value is kept in `shown`, so the later steps do not read the
// settings again.
void toggle_func_bar(app::AppState& state) {
  bool shown = true;
  kes::ignore(state.settings.with([&](json::Value& map) {
    // An unset value counts as shown, so the first toggle hides the bar.
    shown = !settings::get_bool(map, "funcbar.show", true);
    // as_object below needs an object, so a map holding anything else is replaced by an empty one
    // first.
    if (!map.is_object()) map = json::Value(json::Object{});
    // The value is stored as the text "true" or "false", not as a JSON boolean.
    map.as_object().set("funcbar.show", json::Value(shown ? "true" : "false"));
  }),
              "only a poisoned lock fails, and the state is past help then");
  // The second lock keeps two saves from interleaving; the map saved is the one held now.
  auto saved = state.settings.with(
      [&](json::Value& map) -> Result<void> { return settings::save_settings(state, map); });
  // Folds two layers of failure into one: the lock may fail, or the save inside it.
  Result<void> outcome = saved ? *saved : Result<void>(fail(saved.error()));
  if (!outcome) {
    if (logger::is_enabled())
      logger::log(logger::Level::Error, "[kes] 保存功能条设置失败: " + outcome.error());
    return;
  }
  kes::ignore(platform::shell().set_menu_check("toggle-func-bar", shown),
              "the menu only mirrors the state; it catches up on the next change");
  emit_func_bar(state, shown);
}

void open_sidebar(app::AppState& state, std::string_view panel) {
  auto window = active_browser_window(state);
  if (!window) return;
  json::Object payload;
  payload.set("panel", json::Value(panel));
  events::emit("tab://sidebar-open", events::Target::window(std::string(*window)),
               json::Value(std::move(payload)));
}

// Picks between loading into an empty last tab and opening a new active tab. The choice is made
// under the windows lock, the loading after it is released.
void open_url_in_active_window(app::AppState& state, std::string_view url) {
  auto window = active_browser_window(state);
  if (!window) return;
  // Only a fresh new-tab page (an empty address) at the end is reused.
  std::optional<std::string> reuse;
  kes::ignore(state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows) {
      if (w.label != *window) continue;
      // Only the last tab is looked at; an empty tab further left stays as it is and a new one is
      // opened.
      if (!w.tabs.empty() && w.tabs.back().url.empty()) reuse = w.tabs.back().id;
      break;
    }
  }),
              "only a poisoned lock fails, and the state is past help then");
  TabNavigator navigate;
  {
    std::lock_guard lock(navigator_mutex());
    navigate = navigator();
  }
  // Until a navigator is installed, an empty tab cannot be loaded from here, so the address gets a
  // new tab instead.
  if (reuse && navigate) {
    kes::ignore(navigate(state, *window, *reuse, url), "the web view may have closed meanwhile");
    return;
  }
  kes::ignore(app::create_tab(state, *window, url, true), "a menu click has no caller to answer");
}

void hard_reload_webview(std::string_view webview_label) {
  kes::ignore(platform::shell().reload(webview_label, platform::ReloadMode::BypassCache),
              "the web view may have closed meanwhile");
}

}  // namespace kes::win
