// The window-and-tab model: the tabs of every window in AppState.windows, tab creation with the
// tab's web view, activation, closing, reordering, the closed-tab memory, the content layout, the
// per-tab state changes, the tab's own history list and the change broadcasts.
//
// Locks: every routine copies what it needs under one state lock and releases it before taking
// another, before calling the shell and before emitting an event. Window labels and tab ids that
// the table does not hold are a normal case (false, none, an empty list, or nothing done).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.h"
#include "json/json.h"
#include "platform/types.h"
#include "records/tab.h"
#include "util/result.h"

namespace kes::app {

// ---- Windows and events ------------------------------------------------------------------------

// "win-<n>" with the next number of the shared label counter.
Result<std::string> next_window_label(AppState& state);
// Appends a fresh WindowTabs entry for `label` (no tabs, default layout).
Result<void> add_window_entry(AppState& state, std::string_view label);
bool has_window_entry(AppState& state, std::string_view label);

// ---- Tab creation ------------------------------------------------------------------------------

// The one way to open a tab: resolves `text`, builds the tab's web view when the target needs
// one, appends the tab, records the visit, activates it when `active`, then emits tab://created.
Result<records::Tab> create_tab(AppState& state, std::string_view window_label,
                                std::string_view text, bool active);

// Builds the hidden web view of a tab inside its browser window at `bounds` (screen-logical) and
// lays the window's tabs out.
Result<void> build_tab_webview(AppState& state, std::string_view window_label,
                               std::string_view tab_id, std::string_view load_address,
                               platform::Rect bounds);

// Where a tab goes before its window reports a content rectangle.
inline constexpr platform::Rect kDefaultTabBounds{0, 76, 800, 600};

// The engine of a tab web view asks for a new window. Only a user gesture opens one, and only for
// an address page content may open; the tab is created by a task. Always answers Deny: the
// engine never opens a window of its own.
platform::NewWindowDecision on_new_window_request(AppState& state, std::string_view window_label,
                                                  std::string_view tab_id, std::string_view url,
                                                  bool user_gesture);

// What the page-load and download handling of a tab web view plugs in; empty slots do nothing.
struct TabWebViewSlots {
  std::function<void(const std::string& window_label, const std::string& tab_id,
                     const platform::LoadEvent&)>
      on_load;
  std::function<platform::DownloadDecision(
      const std::string& window_label, const std::string& tab_id, const platform::DownloadRequest&)>
      on_download;
  std::function<void(const std::string& window_label, const std::string& tab_id,
                     const platform::DownloadFinished&)>
      on_download_finished;
  // The engine could not load the tab's page.
  std::function<void(const std::string& tab_id, const platform::LoadFailure&)> on_load_failed;
  // A tab has been taken out of its window (the page-load and download state it leaves behind).
  std::function<void(const std::string& tab_id)> on_tab_closed;
};
void set_tab_webview_slots(TabWebViewSlots slots);
// Where the engine's progress reports of every tab download go (the download list's watcher).
void set_download_progress_sink(std::function<void(const platform::DownloadProgress&)> sink);
// Runs the on_tab_closed slot.
void notify_tab_closed(std::string_view tab_id);

// Asks the main thread to destroy a tab's web view (always posted, from any thread).
void post_destroy_tab_webview(std::string_view tab_id);

// ---- Observers ---------------------------------------------------------------------------------

// What the windows and tools around the tab model learn of its changes. The model owns this
// interface so that it never needs to know who listens: the windows and the page-source viewer sit
// above it and register themselves. Called on the thread that changed the model, with no state
// lock held, in the order of registration.
class TabModelObserver {
 public:
  virtual ~TabModelObserver() = default;
  // A tab has been taken out of its window by close_tab_in_window; its web view is going next.
  virtual void on_tab_closed(AppState& state, std::string_view window_label,
                             std::string_view tab_id);
  // The active tab closed and the window has no tab left: the window goes away. An error ends the
  // close there and is answered by close_tab_in_window.
  virtual Result<void> on_window_emptied(AppState& state, std::string_view window_label);
};

// Keeps an observer registered for as long as it lives. Registrations are made while no tab
// closes (start-up, a test's set-up) and end the same way.
class TabModelObservation {
 public:
  explicit TabModelObservation(TabModelObserver& observer);
  ~TabModelObservation();
  TabModelObservation(const TabModelObservation&) = delete;
  TabModelObservation& operator=(const TabModelObservation&) = delete;

 private:
  TabModelObserver* observer_;
};

// ---- Per-tab state -----------------------------------------------------------------------------

using TabChange = std::function<void(records::Tab&)>;

// Applies `change` to the tab under the windows lock and answers a copy of the result; none (and
// nothing changed) when the window or the tab is missing.
std::optional<records::Tab> update_tab(AppState& state, std::string_view window_label,
                                       std::string_view tab_id, const TabChange& change);
// The same without the copy (a tab's copy carries its whole history): false when the window or
// the tab is missing.
bool change_tab(AppState& state, std::string_view window_label, std::string_view tab_id,
                const TabChange& change);

struct Navigation {
  std::string url;
  std::string inner_url;
  std::string page_kind;
  std::string plugin_id;
  std::string title;
  std::optional<std::string> favicon;
};

namespace tab_change {
TabChange load_start(std::string page_address, std::string displayed_address);
TabChange load_end();
TabChange navigation(Navigation to);
TabChange title_report(std::string title);
TabChange icon_report(std::optional<std::string> favicon, std::optional<std::string> data);
TabChange icon_data_report(std::string data);
TabChange zoom(double factor);
TabChange mute(bool muted);
TabChange pin(bool pinned);
TabChange history_step(std::uint64_t index);
}  // namespace tab_change

// The tab's own history list (the visit's first steps): appends the entry after the current one,
// dropping the forward entries. Empty and "about:blank" addresses are not recorded.
void record_history(AppState& state, std::string_view window_label, std::string_view tab_id,
                    std::string_view url, records::NavKind kind, std::optional<std::string> title);

// ---- Activation, closing, reordering, queries
// ----------------------------------------------------

Result<void> activate_tab(AppState& state, std::string_view window_label, std::string_view tab_id);
// true when a tab was removed; an error when destroying the window or activating the next failed.
Result<bool> close_tab_in_window(AppState& state, std::string_view window_label,
                                 std::string_view tab_id);
void close_tabs_except(AppState& state, std::string_view window_label, std::string_view keep_id);
void close_tabs_right_of(AppState& state, std::string_view window_label, std::string_view tab_id);
// The named tabs first in the given order (unknown and repeated ids skipped), then the rest.
void reorder_window_tabs(AppState& state, std::string_view window_label,
                         const std::vector<std::string>& ordered_ids);
std::optional<std::string> active_tab_id(AppState& state, std::string_view window_label);
std::vector<records::Tab> window_tabs(AppState& state, std::string_view window_label);
std::optional<std::string> tab_url(AppState& state, std::string_view tab_id);
// The menu item view_source is disabled while the window's active tab shows page source.
void update_view_source_menu_item(AppState& state, std::string_view window_label);

inline constexpr std::size_t kClosedTabLimit = 50;
std::vector<ClosedTab> closed_tabs(AppState& state, std::string_view window_label);
// The last closed tab reopened as a new active tab; none when nothing is remembered.
Result<std::optional<records::Tab>> reopen_last_closed_tab(AppState& state,
                                                           std::string_view window_label);

// ---- Layout ------------------------------------------------------------------------------------

// Negative, NaN and infinite values are stored as 0. Lays the window's tabs out afterwards.
void set_content_rect(AppState& state, std::string_view window_label, double left, double top,
                      double width, double height, double inset);
void set_address_bar_rect(AppState& state, std::string_view window_label, double right,
                          double bottom);
// Screen-logical rectangle of the window's content region; none without window or entry.
std::optional<platform::Rect> tab_content_bounds(AppState& state, std::string_view window_label);
// Places every tab web view of the window on the content region (relative to the inner area).
void layout_window_tabs(AppState& state, std::string_view window_label);

// ---- Broadcasts to every window of the table ---------------------------------------------------

void emit_notes_changed(AppState& state);
void emit_todos_changed(AppState& state);
void emit_bookmarks_changed(AppState& state, json::Value payload);
void emit_bookmark_parents_changed(AppState& state, const std::vector<std::int64_t>& parents);
// The same event and payload to every window of the table, in table order.
void broadcast_to_windows(AppState& state, std::string_view event, const json::Value& payload);

// True for browser window labels ("win-<n>").
bool is_browser_window_label(std::string_view label);

}  // namespace kes::app
