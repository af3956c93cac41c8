/*
 * Acts on tabs that already exist, which means both the record in state.windows and the web view
 * the shell holds under the tab's id. The mute and zoom setters touch the web view first, if there
 * is one, then change_page_state writes the record and reports the result to the window's chrome.
 * Menu actions first work out a window or tab, from the focus or from a given id, and do nothing
 * when that fails. Lookups return copies made under the state's lock, so a tab can close between
 * two steps; errors from the shell calls are therefore dropped or logged.
 */
#include "tab/tab.h"

#include <vector>

#include "events/events.h"
#include "logger/logger.h"
#include "platform/shell.h"
#include "tab/pages.h"
#include "tab/tabs.h"
#include "win/tab_menu.h"
#include "win/win.h"

namespace kes::tab {
namespace {

// A single pass over the elements present when the script runs. The lasting answer to whether a
// tab is muted is the record's flag, which the toggles read.
constexpr std::string_view kMuteScript =
    "document.querySelectorAll('audio,video').forEach(function(e){e.muted=true;});";
constexpr std::string_view kUnmuteScript =
    "document.querySelectorAll('audio,video').forEach(function(e){e.muted=false;});";
constexpr std::string_view kStopScript = "window.stop();";

// Returns a copy, so changing it does not change the model; writes go through app::change_tab.
std::optional<records::Tab> find_tab(app::AppState& state, std::string_view window_label,
                                     std::string_view tab_id) {
  auto tab =
      state.windows.with([&](std::vector<app::WindowTabs>& windows) -> std::optional<records::Tab> {
        for (const auto& w : windows) {
          if (w.label != window_label) continue;
          for (const auto& t : w.tabs)
            if (t.id == tab_id) return t;
          // The window was found but does not hold the tab, so the search ends here: a tab that
          // sits in another window counts as not found.
          return std::nullopt;
        }
        return std::nullopt;
      });
  // Two layers are flattened into one: the outer value is missing when the state's lock failed,
  // the inner one when the window or tab is unknown.
  return tab ? *tab : std::nullopt;
}

struct ActiveTab {
  std::string window;
  std::string tab;
};

// Window and tab are read in two separate steps, so the pair is a snapshot; callers look the tab
// or its web view up again before using it.
std::optional<ActiveTab> focused_active_tab(app::AppState& state) {
  auto window = win::focused_browser_window(state);
  if (!window) return std::nullopt;
  auto active = app::active_tab_id(state, *window);
  if (!active) return std::nullopt;
  return ActiveTab{*window, *active};
}

// Applies a mute, pin or zoom change and tells the window's chrome the tab's resulting state.
void change_page_state(app::AppState& state, std::string_view window_label, std::string_view tab_id,
                       const app::TabChange& change) {
  bool muted = false;
  bool pinned = false;
  double zoom = 1.0;
  // The three values are read back in the same locked call that applies the change, so the event
  // describes a state the record really had. The event itself goes out after the lock is released.
  bool changed = app::change_tab(state, window_label, tab_id, [&](records::Tab& t) {
    change(t);
    muted = t.muted;
    pinned = t.pinned;
    zoom = t.zoom;
  });
  // An unknown window or tab sends no event, so the defaults above never reach the chrome.
  if (!changed) return;
  json::Object payload;
  payload.set("id", json::Value(std::string(tab_id)));
  payload.set("muted", json::Value(muted));
  payload.set("pinned", json::Value(pinned));
  payload.set("zoom", json::Value(zoom));
  events::emit("tab://state", events::Target::window(std::string(window_label)),
               json::Value(std::move(payload)));
}

}  // namespace

bool is_active_tab(app::AppState& state, std::string_view window_label, std::string_view tab_id) {
  auto active = app::active_tab_id(state, window_label);
  return active && *active == tab_id;
}

// Searches all windows, for callers that know a tab only by its id, such as a context menu item.
std::optional<std::string> window_label_of_tab(app::AppState& state, std::string_view tab_id) {
  auto label =
      state.windows.with([&](std::vector<app::WindowTabs>& windows) -> std::optional<std::string> {
        for (const auto& w : windows)
          for (const auto& t : w.tabs)
            if (t.id == tab_id) return w.label;
        return std::nullopt;
      });
  return label ? *label : std::nullopt;
}

MutePinState tab_mute_pin_state(app::AppState& state, std::string_view window_label,
                                std::string_view tab_id) {
  auto tab = find_tab(state, window_label, tab_id);
  if (!tab) return {};
  // Filled by position: pinned comes first in MutePinState, so swapping the struct's fields would
  // swap the answers without a compile error.
  return {tab->pinned, tab->muted};
}

void zoom_tab(app::AppState& state, std::string_view window_label, std::string_view tab_id,
              std::string_view action) {
  auto tab = find_tab(state, window_label, tab_id);
  // Starts from the stored factor, not from the engine's. From 1.0, "in" gives 1.1; from 2.8 it
  // would give 3.08 and is held at 3.0; from 0.32, "out" would give about 0.29 and is held at 0.3.
  // For other actions next keeps its initial 1.0, which makes them a reset.
  double current = tab ? tab->zoom : 1.0;
  double next = 1.0;
  if (action == "in") {
    next = current * kZoomStep;
    if (next > kZoomMax) next = kZoomMax;
  } else if (action == "out") {
    next = current / kZoomStep;
    if (next < kZoomMin) next = kZoomMin;
  }
  set_tab_zoom(state, window_label, tab_id, next);
}

void set_tab_zoom(app::AppState& state, std::string_view window_label, std::string_view tab_id,
                  double factor) {
  auto& shell = platform::shell();
  // The engine takes no zero or negative factor; the record keeps what the page sent.
  if (factor > 0 && shell.has_webview(tab_id))
    kes::ignore(shell.set_zoom(tab_id, factor), "the web view may have closed meanwhile");
  change_page_state(state, window_label, tab_id, app::tab_change::zoom(factor));
}

void set_tab_muted(app::AppState& state, std::string_view window_label, std::string_view tab_id,
                   bool muted) {
  auto& shell = platform::shell();
  // A tab whose web view is not built yet only has its record changed.
  if (shell.has_webview(tab_id))
    kes::ignore(shell.eval(tab_id, muted ? kMuteScript : kUnmuteScript),
                "the web view may have closed meanwhile");
  change_page_state(state, window_label, tab_id, app::tab_change::mute(muted));
}

void stop_tab(app::AppState& state, std::string_view window_label, std::string_view tab_id) {
  auto& shell = platform::shell();
  // Unlike mute and zoom, stopping without a web view changes nothing at all, since there is no
  // load to end.
  if (!shell.has_webview(tab_id)) return;
  kes::ignore(shell.eval(tab_id, kStopScript), "the web view may have closed meanwhile");
  (void)app::change_tab(state, window_label, tab_id, app::tab_change::load_end());
  // The chrome is told at once that loading ended, without waiting for the engine to report it.
  json::Object payload;
  payload.set("id", json::Value(std::string(tab_id)));
  payload.set("loading", json::Value(false));
  events::emit("tab://loading", events::Target::window(std::string(window_label)),
               json::Value(std::move(payload)));
}

void toggle_tab_pinned(app::AppState& state, std::string_view window_label,
                       std::string_view tab_id) {
  // A missing tab reads as not pinned; the change that follows then finds no record and sends
  // nothing.
  bool pinned = tab_mute_pin_state(state, window_label, tab_id).pinned;
  set_tab_pinned(state, window_label, tab_id, !pinned);
}

void set_tab_pinned(app::AppState& state, std::string_view window_label, std::string_view tab_id,
                    bool pinned) {
  // Pinning lives in the record alone, so the web view is not involved.
  change_page_state(state, window_label, tab_id, app::tab_change::pin(pinned));
}

void toggle_tab_muted(app::AppState& state, std::string_view window_label,
                      std::string_view tab_id) {
  bool muted = tab_mute_pin_state(state, window_label, tab_id).muted;
  set_tab_muted(state, window_label, tab_id, !muted);
}

bool lazy_build_webview(app::AppState& state, std::string_view window_label,
                        std::string_view tab_id, std::string_view load_address, bool show) {
  // The default serves when the window or its geometry cannot be read; the layout pass that ends
  // the build places the view again if it can by then.
  platform::Rect bounds =
      app::tab_content_bounds(state, window_label).value_or(app::kDefaultTabBounds);
  auto built = app::build_tab_webview(state, window_label, tab_id, load_address, bounds);
  if (!built) {
    logger::error("[lazy-build] tab=" + std::string(tab_id) +
                  " inner=" + address_for_log(load_address) + " → 建窗失败: " + built.error());
    return false;
  }
  // The tab may have closed, or gone to another address, while its view was being built.
  auto tab = find_tab(state, window_label, tab_id);
  // If the build began for one address and inner_url now holds another, the view shows the wrong
  // page and is discarded. The answer is still true, because the build itself did not fail.
  if (!tab || tab->inner_url != load_address) {
    app::post_destroy_tab_webview(tab_id);
    return true;
  }
  // The user may have switched tabs during the build; showing the view regardless would bring up a
  // tab that is no longer selected.
  if (show && is_active_tab(state, window_label, tab_id))
    kes::ignore(platform::shell().show_webview(tab_id), "the web view may have closed meanwhile");
  return true;
}

void zoom_active_tab(app::AppState& state, std::string_view action) {
  auto active = focused_active_tab(state);
  if (!active) return;
  zoom_tab(state, active->window, active->tab, action);
}

void request_reload(app::AppState& state, std::optional<std::string> tab_id, bool hard) {
  // A named tab is reloaded by its own window's chrome, wherever the focus is.
  auto window = tab_id ? window_label_of_tab(state, *tab_id) : win::focused_browser_window(state);
  if (!window) return;
  // Nothing is reloaded here; the window's chrome gets the request. A named tab gives for example
  // {"hard":true,"id":"tab-7"}, while without a name the id is left out.
  json::Object payload;
  payload.set("hard", json::Value(hard));
  if (tab_id) payload.set("id", json::Value(*tab_id));
  events::emit("win://reload", events::Target::window(std::string(*window)),
               json::Value(std::move(payload)));
}

void print_active_tab(app::AppState& state) {
  auto active = focused_active_tab(state);
  if (!active) return;
  auto tab = find_tab(state, active->window, active->tab);
  // Tabs without an address and internal pages are not printed.
  if (!tab || tab->url.empty() || is_internal_url(tab->url)) return;
  auto& shell = platform::shell();
  if (shell.has_webview(active->tab))
    kes::ignore(shell.print(active->tab), "the web view may have closed meanwhile");
}

void request_find(app::AppState& state) {
  auto window = win::focused_browser_window(state);
  if (!window) return;
  events::emit("win://find", events::Target::window(std::string(*window)),
               json::Value(json::Object{}));
}

void toggle_devtools(app::AppState& state) {
  auto active = focused_active_tab(state);
  if (!active) return;
  auto& shell = platform::shell();
  if (!shell.has_webview(active->tab)) return;
  // The shell is asked for the current state rather than a flag kept here, so tools closed by
  // other means are still toggled correctly.
  if (shell.devtools_open(active->tab))
    kes::ignore(shell.close_devtools(active->tab), "the web view may have closed meanwhile");
  else
    kes::ignore(shell.open_devtools(active->tab), "the web view may have closed meanwhile");
}

void handle_tab_context_menu(app::AppState& state, std::string_view id) {
  constexpr std::string_view kPrefix = "tab-ctx-";
  // substr cuts its count to the text's length, so an id shorter than the prefix compares unequal
  // and is ignored.
  if (id.substr(0, kPrefix.size()) != kPrefix) return;
  // Handled before the rest because this item carries no tab id.
  if (id == "tab-ctx-new-tab") {
    kes::ignore(win::menu_new_tab(state), "a menu click has no caller to answer");
    return;
  }
  std::string_view rest = id.substr(kPrefix.size());
  // The menu was opened for a tab, whose id ends the item's: its actions act on the window that
  // holds that tab, wherever the keyboard focus is (a page, another window, or none at all).
  std::optional<std::string> window;
  // Cuts the action off the item id and, as a side effect, sets window, which is why the branches
  // may dereference it. For "tab-ctx-pin-tab-7", rest is "pin-tab-7" and take("pin-") yields
  // "tab-7". A tab that no window holds gives no value, so the chain runs on and ends without an
  // action.
  auto take = [&](std::string_view prefix) -> std::optional<std::string> {
    if (rest.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string tab(rest.substr(prefix.size()));
    window = window_label_of_tab(state, tab);
    if (!window) return std::nullopt;
    return tab;
  };
  // Longer prefixes stand before the shorter ones they begin with, so "reload-hard-tab-7" is cut
  // to "tab-7" and not to "hard-tab-7". The same holds for the three close actions.
  if (auto tab = take("reload-hard-")) {
    request_reload(state, *tab, true);
  } else if (auto tab = take("reload-")) {
    request_reload(state, *tab, false);
  } else if (auto tab = take("copy-url-")) {
    auto found = find_tab(state, *window, *tab);
    // Copies the displayed address, not inner_url; an empty one leaves the clipboard as it was.
    if (found && !found->url.empty())
      kes::ignore(platform::shell().clipboard_write_text(found->url, platform::Sensitive::No),
                  "a menu click has no caller to answer");
  } else if (auto tab = take("pin-")) {
    toggle_tab_pinned(state, *window, *tab);
  } else if (auto tab = take("mute-")) {
    toggle_tab_muted(state, *window, *tab);
  } else if (auto tab = take("close-others-")) {
    app::close_tabs_except(state, *window, *tab);
  } else if (auto tab = take("close-right-")) {
    app::close_tabs_right_of(state, *window, *tab);
  } else if (auto tab = take("close-")) {
    kes::ignore(app::close_tab_in_window(state, *window, *tab),
                "a tab that closed meanwhile is as good as closed");
  }
}

void eval_in_tab(std::string_view label, std::string_view script, std::string_view world) {
  auto* shell = platform::current_shell();
  // Calls made while there is no shell do nothing, hence current_shell with a null check.
  if (!shell || !shell->has_webview(label)) return;
  if (world.empty())
    kes::ignore(shell->eval(label, script), "the web view may have closed meanwhile");
  else
    kes::ignore(shell->eval_in_world(label, world, script),
                "the web view may have closed meanwhile");
}

}  // namespace kes::tab
