/*
 * Keeps the table of browser windows in step with the shell's native windows, and holds the
 * cascade origin, the popup placers and the replaceable creator behind locks of their own. New
 * windows are built first and recorded after. Clean-up is gathered in forget_browser_window, which
 * destroys popups and web views, clears the state kept by tab id and quits once no ordinary window
 * is left. It does nothing for a label without an entry, so running it twice is harmless.
 */
#include "win/win.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "platform/shell.h"
#include "plugin/plugin.h"
#include "tab/tabs.h"

namespace kes::win {
namespace {

std::mutex& creator_mutex() {
  static std::mutex m;
  return m;
}
// Read and replaced only under creator_mutex; empty means that windows are built for real.
BrowserWindowCreator& creator() {
  static BrowserWindowCreator c;
  return c;
}

struct EntryCopy {
  std::string label;
  std::vector<std::string> tab_ids;
};

// Takes labels and tab ids out of the table so that callers can question the shell after the lock
// is released. A failed lock gives an empty list.
std::vector<EntryCopy> copy_entries(app::AppState& state) {
  std::vector<EntryCopy> out;
  kes::ignore(state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows) {
      EntryCopy e{w.label, {}};
      for (const auto& t : w.tabs) e.tab_ids.push_back(t.id);
      out.push_back(std::move(e));
    }
  }),
              "only a poisoned lock fails, and the state is past help then");
  return out;
}

bool has_entry(app::AppState& state, std::string_view label) {
  auto found = state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows)
      if (w.label == label) return true;
    return false;
  });
  // A failed lock reads the same as a missing entry.
  return found && *found;
}

struct Origin {
  std::mutex x_mutex, y_mutex;
  double x = 0, y = 0;
};
Origin& origin() {
  static Origin o;
  return o;
}

std::mutex& placers_mutex() {
  static std::mutex m;
  return m;
}
std::vector<PopupPlacer>& placers() {
  static std::vector<PopupPlacer> p;
  return p;
}

}  // namespace

platform::Point cascade_origin() {
  auto& o = origin();
  // x's lock is held while y is read: a writer sets x, then y, one at a time.
  std::lock_guard x_lock(o.x_mutex);
  std::lock_guard y_lock(o.y_mutex);
  return {o.x, o.y};
}

void set_cascade_origin(platform::Point p) {
  auto& o = origin();
  {
    std::lock_guard x_lock(o.x_mutex);
    o.x = p.x;
  }
  // x's lock is already released here. A writer never holds both locks, so it cannot deadlock with
  // cascade_origin, which takes x and then y.
  std::lock_guard y_lock(o.y_mutex);
  o.y = p.y;
}

void remember_window_origin(app::AppState&, std::string_view label) {
  auto& shell = platform::shell();
  if (!shell.has_window(label)) return;
  auto g = shell.window_geometry(label);
  if (!g) return;
  set_cascade_origin(g->outer_position);
}

void add_popup_placer(PopupPlacer placer) {
  // An empty function would throw when place_popups calls it, so it is turned away here.
  if (!placer) return;
  std::lock_guard lock(placers_mutex());
  placers().push_back(std::move(placer));
}

void place_popups(std::string_view host) {
  // The placers run on a copy, outside the lock, so one of them may add another without
  // deadlocking. A placer added during a round first runs in the next.
  std::vector<PopupPlacer> copy;
  {
    std::lock_guard lock(placers_mutex());
    copy = placers();
  }
  for (const auto& placer : copy) placer(host);
}

// The value has two layers, the lock's result and the optional inside it; a failed lock and a
// window never recorded both come out as nullopt.
std::optional<std::string> last_active_window(app::AppState& state) {
  auto last = state.last_active_window.with([](std::optional<std::string>& l) { return l; });
  if (!last) return std::nullopt;
  return *last;
}

std::optional<std::string> target_browser_window(app::AppState& state) {
  if (auto focused = focused_browser_window(state)) return focused;
  // This walks the shell's windows, not the table. The prefix keeps app-settings out of the
  // fallback, though it can still be returned above when it has the focus.
  for (auto& label : platform::shell().window_labels())
    if (label.starts_with("win-")) return label;
  return std::nullopt;
}

// Hands back the previous creator, so that a caller can put it back later.
BrowserWindowCreator set_browser_window_creator(BrowserWindowCreator c) {
  std::lock_guard lock(creator_mutex());
  return std::exchange(creator(), std::move(c));
}

Result<std::string> create_browser_window(app::AppState& state) {
  BrowserWindowCreator create;
  {
    std::lock_guard lock(creator_mutex());
    // Copied so that the creator runs without the lock held and may itself replace the creator.
    create = creator();
  }
  // A replacement takes over the whole job, label and table entry included; none of the steps
  // below run.
  if (create) return create(state);
  auto label = app::next_window_label(state);
  if (!label) return label;
  // A failed build spends the number: labels are never reused within a run.
  KES_TRY(build_browser_window(state, *label));
  KES_TRY(app::add_window_entry(state, *label));
  return *label;
}

Result<void> create_first_window(app::AppState& state) {
  auto label = create_browser_window(state);
  if (!label) return fail(std::move(label).error());
  return {};
}

// The label is known only once the window has been made, so the URL is queued afterwards, filed
// under that label.
Result<std::string> create_window_with_url(app::AppState& state, std::string_view url) {
  auto label = create_browser_window(state);
  if (!label) return label;
  KES_TRY(state.pending_win_urls.with([&](std::vector<app::PendingWinUrl>& pending) {
    pending.push_back({*label, std::string(url)});
  }));
  return *label;
}

std::optional<std::string> focused_browser_window(app::AppState& state) {
  auto& shell = platform::shell();
  // A tab web view is a child of its browser window, so the window reports the focus of its tabs
  // as its own.
  for (const auto& entry : copy_entries(state)) {
    // An entry can be in the table while its native window is gone.
    if (!shell.has_window(entry.label)) continue;
    auto geometry = shell.window_geometry(entry.label);
    if (geometry && geometry->focused) return entry.label;
  }
  return std::nullopt;
}

Result<std::string> active_browser_window(app::AppState& state) {
  auto last = state.last_active_window.with([](std::optional<std::string>& l) { return l; });
  // The checks go from the lock's result to the optional to the label, since dereferencing an
  // empty layer is undefined. A recorded window that has left the table falls through to a new
  // one.
  if (last && *last && has_entry(state, **last)) return **last;
  return create_browser_window(state);
}

Result<void> close_browser_window(app::AppState& state, std::string_view label) {
  auto& shell = platform::shell();
  if (!shell.has_window(label)) {
    // With no native window there is no close event to trigger the clean-up, so it is done
    // directly.
    forget_browser_window(state, label);
    return {};
  }
  return shell.close_window(label);
}

Result<void> destroy_browser_window(app::AppState& state, std::string_view label) {
  // Forgetting comes first, so a clean-up started by the close below finds no entry and returns at
  // once.
  forget_browser_window(state, label);
  auto& shell = platform::shell();
  if (shell.has_window(label))
    kes::ignore(shell.close_window(label), "a window already gone is closed");
  return {};
}

// `label` must not point into the window table: the entry is erased halfway through, and the label
// is still read after that.
void forget_browser_window(app::AppState& state, std::string_view label) {
  // Besides making repeated calls harmless, this keeps an unknown label from reaching the quit
  // check at the end.
  if (!has_entry(state, label)) return;
  auto& shell = platform::shell();
  static constexpr std::string_view kHostedPopups[] = {"popup-downloads", "popup-password",
                                                       "popup-vault-unlock", "popup-permission"};
  // For "win-2" the suffix is "-win-2": "popup-downloads-win-2" matches, "popup-downloads-win-12"
  // does not. The leading dash also stops a label from matching the tail of a longer word.
  const std::string suffix = "-" + std::string(label);
  for (const auto& window : shell.window_labels()) {
    if (!window.ends_with(suffix)) continue;
    for (auto kind : kHostedPopups) {
      if (!window.starts_with(std::string(kind) + "-")) continue;
      kes::ignore(shell.destroy_window(window), "a window already gone needs no destroying");
      break;
    }
  }
  // The ids are collected before the entry is erased, because the later steps need them and could
  // no longer find them in the table.
  std::vector<std::string> tab_ids;
  kes::ignore(state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows) {
      if (w.label != label) continue;
      for (const auto& t : w.tabs) tab_ids.push_back(t.id);
      break;
    }
  }),
              "only a poisoned lock fails, and the state is past help then");
  for (const auto& id : tab_ids) {
    if (!shell.has_webview(id)) continue;
    // The task may run after this function has returned, so it carries its own copy of the id.
    kes::ignore(shell.post([id, s = &shell] {
      kes::ignore(s->destroy_webview(id), "a web view already gone needs no destroying");
    }),
                "posting fails only once the loop has ended, when nothing is left to do");
  }
  kes::ignore(state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    std::erase_if(windows, [&](const app::WindowTabs& w) { return w.label == label; });
  }),
              "only a poisoned lock fails, and the state is past help then");
  kes::ignore(state.tab_insets.with([&](std::map<std::string, double>& insets) {
    for (const auto& id : tab_ids) insets.erase(id);
  }),
              "only a poisoned lock fails, and the state is past help then");
  // The window's tabs leave their load time-outs, download answers and held downloads behind.
  kes::ignore(state.view_source_views.with([&](std::set<std::string>& ids) {
    for (const auto& id : tab_ids) ids.erase(id);
  }),
              "only a poisoned lock fails, and the state is past help then");
  // Called with the entry gone and no lock held, so whatever reacts to it can use the table again.
  for (const auto& id : tab_ids) app::notify_tab_closed(id);
  plugin::end_window_sessions(state, label);
  // The settings window alone does not keep the program running.
  auto others_left = state.windows.with([](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows)
      if (w.label != kSettingsWindowLabel) return true;
    return false;
  });
  // Quits only when the lock succeeded and the answer was no. A table of just app-settings, or an
  // empty one, quits; app-settings with win-3 goes on. A failed lock leaves the program running.
  if (others_left && !*others_left) quit_app(state);
}

Result<void> close_window_command(app::AppState& state, std::string_view label) {
  return close_browser_window(state, label);
}

}  // namespace kes::win
