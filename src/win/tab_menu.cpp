// Where handed-over addresses go, and the tab and window actions of the menu bar.
#include "win/tab_menu.h"

#include <algorithm>

#include "tab/tabs.h"
#include "win/win.h"

namespace kes::win {

using app::AppState;
using app::ClosedTab;
using app::WindowTabs;

namespace {

// The tool windows that keep tab entries are not where new tabs from outside go.
std::optional<std::string> focused_browser_only(AppState& state) {
  // A focused tool window counts as no focus here, so callers fall back to their own choice.
  auto focused = focused_browser_window(state);
  if (focused && !app::is_browser_window_label(*focused)) return std::nullopt;
  return focused;
}

}  // namespace

std::optional<std::string> url_target_window(AppState& state) {
  if (auto focused = focused_browser_only(state)) return focused;
  auto first =
      state.windows.with([](std::vector<WindowTabs>& windows) -> std::optional<std::string> {
        for (const auto& w : windows)
          if (app::is_browser_window_label(w.label)) return w.label;
        return std::nullopt;
      });
  // Two optionals are folded into one: the outer is empty when the table can't be read, the inner
  // when it holds no browser window.
  return first ? *first : std::nullopt;
}

Result<void> menu_new_tab(AppState& state) {
  // With a tool window in focus this branch is skipped and a new browser window opens instead.
  if (auto focused = focused_browser_only(state)) {
    auto tab = app::create_tab(state, *focused, "", true);
    if (!tab) return fail(std::move(tab).error());
    return {};
  }
  auto label = create_browser_window(state);
  if (!label) return fail(std::move(label).error());
  return {};
}

// Uses the unfiltered focus, so tabs of a tool window can be closed too. No focused window or no
// active tab is a success with nothing done.
Result<void> menu_close_tab(AppState& state) {
  auto focused = focused_browser_window(state);
  if (!focused) return {};
  auto active = app::active_tab_id(state, *focused);
  if (!active) return {};
  auto closed = app::close_tab_in_window(state, *focused, *active);
  if (!closed) return fail(std::move(closed).error());
  return {};
}

Result<void> menu_close_window(AppState& state) {
  auto focused = focused_browser_window(state);
  if (!focused) return {};
  return close_browser_window(state, *focused);
}

void open_url_from_menu(AppState& state, std::string_view url) {
  auto target = active_browser_window(state);
  if (!target) return;
  auto removed = state.windows.with([&](std::vector<WindowTabs>& windows) {
    for (auto& w : windows) {
      if (w.label != *target) continue;
      // Erases every entry with this address: if it was closed twice, both entries go and one tab
      // opens.
      return std::erase_if(w.closed, [&](const ClosedTab& c) { return c.url == url; });
    }
    return std::size_t{0};
  });
  // An address no longer in the target window's closed list opens nothing. The tab is created only
  // after the table callback has returned.
  if (!removed || *removed == 0) return;
  kes::ignore(app::create_tab(state, *target, url, true), "a failed reopen leaves the window as it was");
}

}  // namespace kes::win
