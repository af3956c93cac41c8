// Per-tab state changes, the tab's own history list, activation, closing, reordering, queries, the
// closed-tab memory and the broadcasts to every window.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "events/events.h"
#include "logger/logger.h"
#include "mod_history/store.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "tab/pages.h"
#include "tab/tabs.h"

namespace kes::app {
namespace {

// Whether `word` is one of the white-space separated words of `list`, compared exactly.
bool has_word(std::string_view list, std::string_view word) {
  // In "user webview" the word "webview" matches and "web" does not, since whole words are
  // compared. An empty word never matches. The casts are needed because std::isspace is undefined
  // for negative char values.
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && std::isspace(static_cast<unsigned char>(list[i]))) ++i;
    std::size_t j = i;
    while (j < list.size() && !std::isspace(static_cast<unsigned char>(list[j]))) ++j;
    if (j > i && list.substr(i, j - i) == word) return true;
    i = j;
  }
  return false;
}

std::uint64_t now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// The pointer is good only inside the windows.with call that supplied the vector, and only until
// that vector grows or shrinks. The same goes for find_tab.
WindowTabs* find_window(std::vector<WindowTabs>& windows, std::string_view label) {
  for (auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

records::Tab* find_tab(WindowTabs& window, std::string_view tab_id) {
  for (auto& t : window.tabs)
    if (t.id == tab_id) return &t;
  return nullptr;
}

// A snapshot in tab order. Callers can close tabs while looping over it, although each close
// shrinks the window's own list. An unknown window gives an empty list.
std::vector<std::string> tab_ids_of(AppState& state, std::string_view window_label) {
  std::vector<std::string> ids;
  kes::ignore(state.windows.with([&](std::vector<WindowTabs>& windows) {
    if (auto* w = find_window(windows, window_label))
      for (const auto& t : w->tabs) ids.push_back(t.id);
  }),
              "only a poisoned lock fails, and the state is past help then");
  return ids;
}

std::mutex& observers_mutex() {
  static std::mutex m;
  return m;
}
// Bare pointers that are not owned here; TabModelObservation adds and removes them.
std::vector<TabModelObserver*>& observers() {
  static std::vector<TabModelObserver*> list;
  return list;
}
// A copy, so that an observer runs without the registry's lock.
std::vector<TabModelObserver*> current_observers() {
  // Because of the copy, an observer may register or unregister from inside its own callback
  // without locking the mutex twice. It must stay alive while a round of calls is in progress.
  std::lock_guard lock(observers_mutex());
  return observers();
}

json::Value id_payload(std::string_view tab_id) {
  json::Object payload;
  payload.set("id", json::Value(std::string(tab_id)));
  return json::Value(std::move(payload));
}

}  // namespace

// ---- Per-tab state
// -------------------------------------------------------------------------------

std::optional<records::Tab> update_tab(AppState& state, std::string_view window_label,
                                       std::string_view tab_id, const TabChange& change) {
  // The change runs under the windows lock, so it should be short and only touch the record. The
  // copy is taken in the same locked call and shows exactly the state the change left.
  auto copy =
      state.windows.with([&](std::vector<WindowTabs>& windows) -> std::optional<records::Tab> {
        WindowTabs* w = find_window(windows, window_label);
        if (!w) return std::nullopt;
        records::Tab* t = find_tab(*w, tab_id);
        if (!t) return std::nullopt;
        change(*t);
        return *t;
      });
  if (!copy) return std::nullopt;
  return std::move(*copy);
}

bool change_tab(AppState& state, std::string_view window_label, std::string_view tab_id,
                const TabChange& change) {
  auto changed = state.windows.with([&](std::vector<WindowTabs>& windows) {
    WindowTabs* w = find_window(windows, window_label);
    records::Tab* t = w ? find_tab(*w, tab_id) : nullptr;
    if (!t) return false;
    change(*t);
    return true;
  });
  // True means the tab was found, even if the change wrote the values it already had.
  return changed && *changed;
}

namespace tab_change {

TabChange load_start(std::string page_address, std::string displayed_address) {
  // The title is derived from the shown address until the page reports its own. Icon, page kind
  // and any earlier load error stay as they are; navigation is the change that replaces those.
  return [page = std::move(page_address), shown = std::move(displayed_address)](records::Tab& t) {
    t.inner_url = page;
    t.url = shown;
    t.title = tab::title_for_url(shown);
    t.loading = true;
  };
}

TabChange load_end() {
  return [](records::Tab& t) { t.loading = false; };
}

// Replaces everything that belongs to the old page, including its icon and load error. An empty
// page_kind or plugin_id is stored as no value, so nothing of the previous page's kind lingers.
// The fields are copied rather than moved, so the change can be applied more than once.
TabChange navigation(Navigation to) {
  return [to = std::move(to)](records::Tab& t) {
    t.url = to.url;
    t.inner_url = to.inner_url;
    t.page_kind = records::non_empty(to.page_kind);
    t.plugin_id = records::non_empty(to.plugin_id);
    t.title = to.title;
    t.favicon = to.favicon;
    t.loading = true;
    t.load_error.reset();
  };
}

TabChange title_report(std::string title) {
  return [title = std::move(title)](records::Tab& t) { t.title = title; };
}

// The two values differ on purpose when absent: a missing favicon clears the stored one, while
// missing data leaves the stored data in place.
TabChange icon_report(std::optional<std::string> favicon, std::optional<std::string> data) {
  return [favicon = std::move(favicon), data = std::move(data)](records::Tab& t) {
    t.favicon = favicon;
    if (data) t.favicon_data = data;
  };
}

TabChange icon_data_report(std::string data) {
  return [data = std::move(data)](records::Tab& t) { t.favicon_data = data; };
}

// No range check here: the limits are applied by zoom_tab, and the record takes any factor.
TabChange zoom(double factor) {
  return [factor](records::Tab& t) { t.zoom = factor; };
}

TabChange mute(bool muted) {
  return [muted](records::Tab& t) { t.muted = muted; };
}

TabChange pin(bool pinned) {
  return [pinned](records::Tab& t) { t.pinned = pinned; };
}

// Moves the position only. The later entries stay, so stepping forward again is possible until
// record_history cuts them off.
TabChange history_step(std::uint64_t index) {
  return [index](records::Tab& t) { t.tab_history_index = index; };
}

}  // namespace tab_change

void record_history(AppState& state, std::string_view window_label, std::string_view tab_id,
                    std::string_view url, records::NavKind kind, std::optional<std::string> title) {
  // Blank pages enter neither the tab's own list nor the stored history.
  if (url.empty() || url == "about:blank") return;
  const std::uint64_t created_at = now_seconds();
  // Copied before the title is moved into the entry on the next line; in the other order the
  // stored row could lose its title.
  std::string row_title = title.value_or("");
  records::TabHistoryEntry entry{std::string(url), kind, created_at, std::move(title)};
  (void)change_tab(state, window_label, tab_id, [&](records::Tab& t) {
    // Drops the entries ahead of the current position before adding the new one. With 5 entries
    // and index 2, keep is 3, entries 3 and 4 go, and the new entry becomes index 3. With an empty
    // list nothing is cut and the index becomes 0.
    std::size_t keep = static_cast<std::size_t>(t.tab_history_index) + 1;
    if (t.tab_history.size() > keep) t.tab_history.resize(keep);
    t.tab_history.push_back(std::move(entry));
    t.tab_history_index = t.tab_history.size() - 1;
  });

  // The windows lock is released here; the settings and the store are taken one after the other.
  std::string kinds, protocols;
  // From here on it is about the stored history, which the settings can narrow by kind of
  // navigation and by scheme. If they cannot be read, both lists stay empty, no word matches and
  // nothing is stored.
  kes::ignore(state.settings.with([&](const json::Value& map) {
    kinds = settings::get_string(map, "history.kind", "user webview");
    protocols = settings::get_string(map, "history.protocols", "http https file about");
  }),
              "only a poisoned lock fails, and the state is past help then");
  // The settings name kinds by their JSON text, so the enum value is turned into that text. A kind
  // without a text stays empty and fails the test below.
  std::string_view kind_word;
  for (const auto& v : json::enum_variants<records::NavKind>)
    if (v.value == kind) kind_word = v.text;
  if (!has_word(kinds, kind_word)) return;
  const std::string_view scheme = url.substr(0, std::min(url.find(':'), url.size()));
  if (!has_word(protocols, scheme)) return;
  // A failure here is only logged; the tab's own list already holds the entry.
  auto stored = mod_history::store::insert_visit(state, url, row_title, kind_word,
                                                 static_cast<std::int64_t>(created_at));
  if (!stored && logger::is_enabled()) logger::error("[history] 记录失败: " + stored.error());
}

// ---- Activation
// ----------------------------------------------------------------------------------

Result<void> activate_tab(AppState& state, std::string_view window_label, std::string_view tab_id) {
  auto& shell = platform::shell();
  // The other views are hidden first, so that two tabs' views do not lie over each other.
  for (const auto& id : tab_ids_of(state, window_label))
    if (id != tab_id && shell.has_webview(id))
      kes::ignore(shell.hide_webview(id), "the web view may have closed meanwhile");

  // A tab without a web view skips this part but is still made active below.
  if (shell.has_webview(tab_id)) {
    bool built_in = false;
    kes::ignore(state.windows.with([&](std::vector<WindowTabs>& windows) {
      if (WindowTabs* w = find_window(windows, window_label))
        if (records::Tab* t = find_tab(*w, tab_id)) built_in = tab::is_internal_url(t->url);
    }),
                "only a poisoned lock fails, and the state is past help then");
    if (built_in) {
      // The chrome page draws built-in pages and page-source views itself.
      kes::ignore(shell.hide_webview(tab_id), "the web view may have closed meanwhile");
    } else {
      // A failure returns here, before the active id is written and the event is sent.
      KES_TRY(shell.show_webview(tab_id));
      kes::ignore(shell.focus_window(window_label), "the window may have closed meanwhile");
    }
  }

  // The id is stored even if the tab has no view yet; lazy_build_webview later checks it to decide
  // whether the finished view may be shown.
  kes::ignore(state.windows.with([&](std::vector<WindowTabs>& windows) {
    if (WindowTabs* w = find_window(windows, window_label)) w->active = std::string(tab_id);
  }),
              "only a poisoned lock fails, and the state is past help then");
  layout_window_tabs(state, window_label);
  events::emit("tab://active", events::Target::window(std::string(window_label)),
               id_payload(tab_id));
  update_view_source_menu_item(state, window_label);
  return {};
}

void update_view_source_menu_item(AppState& state, std::string_view window_label) {
  // No value when the window is unknown or has no active tab, and the menu item is then left
  // alone. Otherwise the item is off only on a page-source tab; 12 is the length of
  // "view-source:".
  auto enabled = state.windows.with([&](std::vector<WindowTabs>& windows) -> std::optional<bool> {
    WindowTabs* w = find_window(windows, window_label);
    if (!w || !w->active) return std::nullopt;
    records::Tab* t = find_tab(*w, *w->active);
    return !(t && t->url.substr(0, 12) == "view-source:");
  });
  if (!enabled || !*enabled) return;
  if (auto* shell = platform::current_shell())
    kes::ignore(shell->set_menu_item_enabled("view_source", **enabled),
                "the menu only mirrors the state; it catches up on the next change");
}

// ---- Closing
// -------------------------------------------------------------------------------------

Result<bool> close_tab_in_window(AppState& state, std::string_view window_label,
                                 std::string_view tab_id) {
  // Decided before the removal, since it settles at the end whether a successor has to be chosen.
  bool was_active = false;
  kes::ignore(state.windows.with([&](std::vector<WindowTabs>& windows) {
    if (WindowTabs* w = find_window(windows, window_label))
      was_active = w->active && *w->active == tab_id;
  }),
              "only a poisoned lock fails, and the state is past help then");

  std::optional<std::size_t> position;
  kes::ignore(state.windows.with([&](std::vector<WindowTabs>& windows) {
    WindowTabs* w = find_window(windows, window_label);
    if (!w) return;
    for (std::size_t i = 0; i < w->tabs.size(); ++i) {
      if (w->tabs[i].id != tab_id) continue;
      // Address and title are taken before erase destroys the record.
      ClosedTab closed{w->tabs[i].url, w->tabs[i].title, now_seconds()};
      w->tabs.erase(w->tabs.begin() + static_cast<std::ptrdiff_t>(i));
      // The oldest entry stands at the front and gives way when the list is full; reopening takes
      // from the back.
      if (w->closed.size() >= kClosedTabLimit) w->closed.erase(w->closed.begin());
      w->closed.push_back(std::move(closed));
      // After the erase, this index is where the right-hand neighbour now sits, which the choice
      // of the next tab relies on.
      position = i;
      return;
    }
  }),
              "only a poisoned lock fails, and the state is past help then");
  // The tab was not in this window, which is no error. A second close of the same tab ends here
  // and repeats neither events nor clean-up.
  if (!position) return false;

  // The observers run after the record is gone but before the per-tab tables below are cleared, so
  // they can still read those.
  for (auto* observer : current_observers()) observer->on_tab_closed(state, window_label, tab_id);
  // These tables are keyed by tab id and not tied to the record, so without this clean-up the
  // entries of closed tabs would pile up.
  kes::ignore(state.view_source_views.with(
                  [&](std::set<std::string>& ids) { ids.erase(std::string(tab_id)); }),
              "only a poisoned lock fails, and the state is past help then");
  kes::ignore(state.tab_insets.with([&](std::map<std::string, double>& insets) {
    insets.erase(std::string(tab_id));
  }),
              "only a poisoned lock fails, and the state is past help then");
  kes::ignore(state.nav_loop_watch.with([&](std::map<std::string, NavLoopRecord>& watch) {
    watch.erase(std::string(tab_id));
  }),
              "only a poisoned lock fails, and the state is past help then");
  notify_tab_closed(tab_id);
  post_destroy_tab_webview(tab_id);
  events::emit("tab://closed", events::Target::window(std::string(window_label)),
               id_payload(tab_id));
  kes::ignore(settings::refresh_menu(),
              "the menu only mirrors the state; it catches up on the next change");
  // Closing a background tab leaves the selection as it is.
  if (!was_active) return true;

  // Counted afresh, because observers have run since the removal and may have changed the window.
  std::optional<std::size_t> left;
  kes::ignore(state.windows.with([&](std::vector<WindowTabs>& windows) {
    if (WindowTabs* w = find_window(windows, window_label)) left = w->tabs.size();
  }),
              "only a poisoned lock fails, and the state is past help then");
  if (left && *left == 0) {
    // The first observer that fails ends the round, and its error is returned although the tab is
    // already closed.
    for (auto* observer : current_observers())
      KES_TRY(observer->on_window_emptied(state, window_label));
    return true;
  }
  std::optional<std::string> next;
  kes::ignore(state.windows.with([&](std::vector<WindowTabs>& windows) {
    WindowTabs* w = find_window(windows, window_label);
    if (!w || w->tabs.empty()) return;
    // The right-hand neighbour takes over, or the new last tab if there is none. Of A, B, C,
    // closing B (position 1) selects C, now at 1; closing C (position 2) leaves two tabs, so index
    // 1, B, is selected.
    std::size_t p = *position < w->tabs.size() ? *position : w->tabs.size() - 1;
    next = w->tabs[p].id;
  }),
              "only a poisoned lock fails, and the state is past help then");
  // The window itself has gone meanwhile, so there is nothing to select.
  if (!next) return true;
  KES_TRY(activate_tab(state, window_label, *next));
  return true;
}

void close_tabs_except(AppState& state, std::string_view window_label, std::string_view keep_id) {
  // If the active tab is among those closed, each close selects a neighbour in turn. A keep_id
  // that is not in the window protects nothing, and all its tabs close.
  for (const auto& id : tab_ids_of(state, window_label))
    if (id != keep_id)
      kes::ignore(close_tab_in_window(state, window_label, id),
                  "a tab that closed meanwhile is as good as closed");
}

void close_tabs_right_of(AppState& state, std::string_view window_label, std::string_view tab_id) {
  std::vector<std::string> right;
  kes::ignore(state.windows.with([&](std::vector<WindowTabs>& windows) {
    WindowTabs* w = find_window(windows, window_label);
    if (!w) return;
    // The id is added before the flag is set, so the named tab itself stays out: with A, B, C, D
    // and B named, C and D close. An unknown tab leaves the flag false and closes nothing.
    bool after = false;
    for (const auto& t : w->tabs) {
      if (after) right.push_back(t.id);
      if (t.id == tab_id) after = true;
    }
  }),
              "only a poisoned lock fails, and the state is past help then");
  for (const auto& id : right)
    kes::ignore(close_tab_in_window(state, window_label, id),
                "a tab that closed meanwhile is as good as closed");
}

// ---- Reordering and queries
// ----------------------------------------------------------------------

void reorder_window_tabs(AppState& state, std::string_view window_label,
                         const std::vector<std::string>& ordered_ids) {
  kes::ignore(state.windows.with([&](std::vector<WindowTabs>& windows) {
    WindowTabs* w = find_window(windows, window_label);
    if (!w) return;
    // Moves tabs out of rest in the requested order and appends what remains, so no tab is lost.
    // With A, B, C, D and the order C, X, A, C, the result is C, A, B, D: X is unknown, and the
    // second C is no longer in rest.
    std::vector<records::Tab> rest = std::move(w->tabs);
    std::vector<records::Tab> ordered;
    for (const auto& id : ordered_ids) {
      auto it =
          std::find_if(rest.begin(), rest.end(), [&](const records::Tab& t) { return t.id == id; });
      if (it == rest.end()) continue;
      ordered.push_back(std::move(*it));
      rest.erase(it);
    }
    for (auto& t : rest) ordered.push_back(std::move(t));
    w->tabs = std::move(ordered);
  }),
              "only a poisoned lock fails, and the state is past help then");
}

// No value covers three cases alike: an unknown window, a window without an active tab, and a
// failed lock.
std::optional<std::string> active_tab_id(AppState& state, std::string_view window_label) {
  auto active = state.windows.with([&](std::vector<WindowTabs>& windows) {
    WindowTabs* w = find_window(windows, window_label);
    return w ? w->active : std::nullopt;
  });
  return active ? *active : std::nullopt;
}

// These are full copies, including each tab's history list; changes to them do not reach the
// model.
std::vector<records::Tab> window_tabs(AppState& state, std::string_view window_label) {
  auto tabs = state.windows.with([&](std::vector<WindowTabs>& windows) {
    WindowTabs* w = find_window(windows, window_label);
    return w ? w->tabs : std::vector<records::Tab>{};
  });
  return tabs ? std::move(*tabs) : std::vector<records::Tab>{};
}

std::optional<std::string> tab_url(AppState& state, std::string_view tab_id) {
  auto url =
      state.windows.with([&](std::vector<WindowTabs>& windows) -> std::optional<std::string> {
        for (auto& w : windows)
          if (records::Tab* t = find_tab(w, tab_id)) return t->url;
        return std::nullopt;
      });
  return url ? *url : std::nullopt;
}

// ---- Closed tabs
// ---------------------------------------------------------------------------------

std::vector<ClosedTab> closed_tabs(AppState& state, std::string_view window_label) {
  // Oldest first, since closing appends at the back.
  auto closed = state.windows.with([&](std::vector<WindowTabs>& windows) {
    WindowTabs* w = find_window(windows, window_label);
    return w ? w->closed : std::vector<ClosedTab>{};
  });
  return closed ? std::move(*closed) : std::vector<ClosedTab>{};
}

Result<std::optional<records::Tab>> reopen_last_closed_tab(AppState& state,
                                                           std::string_view window_label) {
  auto last = state.windows.with([&](std::vector<WindowTabs>& windows) -> std::optional<ClosedTab> {
    WindowTabs* w = find_window(windows, window_label);
    if (!w || w->closed.empty()) return std::nullopt;
    // Read and removed in one locked call, so two quick requests cannot reopen the same entry.
    ClosedTab entry = std::move(w->closed.back());
    w->closed.pop_back();
    return entry;
  });
  // Nothing to reopen is a success without a tab, which the caller can tell from a failed
  // creation.
  if (!last || !*last) return std::optional<records::Tab>();
  kes::ignore(settings::refresh_menu(),
              "the menu only mirrors the state; it catches up on the next change");
  // Only the address is used: the tab gets a new id and a place at the end, and its pin, zoom and
  // back list are not restored.
  auto tab = create_tab(state, window_label, (*last)->url, true);
  if (!tab) return fail(std::move(tab).error());
  return std::optional<records::Tab>(std::move(*tab));
}

// ---- Broadcasts
// ----------------------------------------------------------------------------------

void broadcast_to_windows(AppState& state, std::string_view event, const json::Value& payload) {
  events::emit_to_windows(state, event, payload);
}

void emit_notes_changed(AppState& state) {
  // The null payload says only that something changed; the notes themselves are not sent.
  broadcast_to_windows(state, "notes://changed", json::Value());
}

void emit_todos_changed(AppState& state) {
  broadcast_to_windows(state, "todos://changed", json::Value());
}

void emit_bookmarks_changed(AppState& state, json::Value payload) {
  broadcast_to_windows(state, "bookmarks://changed", payload);
}

void emit_bookmark_parents_changed(AppState& state, const std::vector<std::int64_t>& parents) {
  // Parents 1 and 4 give {"parents":[1,4]}; an empty list is still broadcast, as an empty array.
  json::Array ids;
  for (auto id : parents) ids.push_back(json::Value(id));
  json::Object payload;
  payload.set("parents", json::Value(std::move(ids)));
  emit_bookmarks_changed(state, json::Value(std::move(payload)));
}

// Does nothing by default, so an observer overrides only the calls it needs.
void TabModelObserver::on_tab_closed(AppState&, std::string_view, std::string_view) {}

Result<void> TabModelObserver::on_window_emptied(AppState&, std::string_view) {
  // Success by default, so the round in close_tab_in_window goes on to the next observer.
  return {};
}

// Registration lasts as long as this object. It keeps a pointer only, so the observer has to
// outlive it.
TabModelObservation::TabModelObservation(TabModelObserver& observer) : observer_(&observer) {
  std::lock_guard lock(observers_mutex());
  observers().push_back(observer_);
}

TabModelObservation::~TabModelObservation() {
  std::lock_guard lock(observers_mutex());
  // Removes all entries equal to this pointer, so an observer should have one observation at a
  // time.
  std::erase(observers(), observer_);
}

}  // namespace kes::app
