#include "win/win.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "platform/shell.h"

namespace kes::win {
namespace {

std::mutex& creator_mutex() {
  static std::mutex m;
  return m;
}
BrowserWindowCreator& creator() {
  static BrowserWindowCreator c;
  return c;
}

struct EntryCopy {
  std::string label;
  std::vector<std::string> tab_ids;
};

std::vector<EntryCopy> copy_entries(app::AppState& state) {
  std::vector<EntryCopy> out;
  (void)state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows) {
      EntryCopy e{w.label, {}};
      for (const auto& t : w.tabs) e.tab_ids.push_back(t.id);
      out.push_back(std::move(e));
    }
  });
  return out;
}

bool has_entry(app::AppState& state, std::string_view label) {
  auto found = state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows)
      if (w.label == label) return true;
    return false;
  });
  return found && *found;
}

}  // namespace

BrowserWindowCreator set_browser_window_creator(BrowserWindowCreator c) {
  std::lock_guard lock(creator_mutex());
  return std::exchange(creator(), std::move(c));
}

Result<std::string> create_browser_window(app::AppState& state) {
  BrowserWindowCreator create;
  {
    std::lock_guard lock(creator_mutex());
    create = creator();
  }
  if (!create) return fail("浏览器窗口尚不能创建");
  return create(state);
}

std::optional<std::string> focused_browser_window(app::AppState& state) {
  auto& shell = platform::shell();
  // A tab web view is a child of its browser window, so the window reports the focus of its tabs
  // as its own.
  for (const auto& entry : copy_entries(state)) {
    if (!shell.has_window(entry.label)) continue;
    auto geometry = shell.window_geometry(entry.label);
    if (geometry && geometry->focused) return entry.label;
  }
  return std::nullopt;
}

Result<std::string> active_browser_window(app::AppState& state) {
  auto last = state.last_active_window.with([](std::optional<std::string>& l) { return l; });
  if (last && *last && has_entry(state, **last)) return **last;
  return create_browser_window(state);
}

Result<void> close_browser_window(app::AppState& state, std::string_view label) {
  auto& shell = platform::shell();
  if (!shell.has_window(label)) {
    forget_browser_window(state, label);
    return {};
  }
  return shell.close_window(label);
}

Result<void> destroy_browser_window(app::AppState& state, std::string_view label) {
  forget_browser_window(state, label);
  auto& shell = platform::shell();
  if (shell.has_window(label)) (void)shell.close_window(label);
  return {};
}

void forget_browser_window(app::AppState& state, std::string_view label) {
  if (!has_entry(state, label)) return;
  std::vector<std::string> tab_ids;
  (void)state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows) {
      if (w.label != label) continue;
      for (const auto& t : w.tabs) tab_ids.push_back(t.id);
      break;
    }
  });
  auto& shell = platform::shell();
  for (const auto& id : tab_ids) {
    if (!shell.has_webview(id)) continue;
    (void)shell.post([id, s = &shell] { (void)s->destroy_webview(id); });
  }
  (void)state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    std::erase_if(windows, [&](const app::WindowTabs& w) { return w.label == label; });
  });
  (void)state.tab_insets.with([&](std::map<std::string, double>& insets) {
    for (const auto& id : tab_ids) insets.erase(id);
  });
}

}  // namespace kes::win
