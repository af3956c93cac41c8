// AppState: the one record of state that commands, tasks and window and menu handlers share. Every
// field sits behind a lock of its own (Guarded<T>); no code holds two of them at once except where
// noted (init_done, then pending_urls). The record lives for the whole process and is reached
// through app::app_state().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.h"
#include "events/events.h"
#include "file_rules/rules_state.h"
#include "json/json.h"
#include "mod_bookmarks/bookmarks_state.h"
#include "mod_clipboard/clipboard_state.h"
#include "mod_downloads/downloads_state.h"
#include "mod_history/history_state.h"
#include "mod_huddle/huddle_state.h"
#include "mod_notes/notes_state.h"
#include "mod_passwords/vault_state.h"
#include "mod_todos/todos_state.h"
#include "records/files.h"
#include "records/history.h"
#include "records/image.h"
#include "records/note.h"
#include "records/password.h"
#include "records/tab.h"
#include "settings/state.h"
#include "util/guarded.h"
#include "util/result.h"

namespace kes::plugin {
struct ParserSession;
}

namespace kes::app {

// A value that a window, popup or dialog fetches after it opens. copy() leaves it in place (the
// get_*_payload commands); take() empties the slot (the *_take_payload commands).
template <class T>
class PayloadSlot {
 public:
  // Replaces whatever the slot held.
  Result<void> put(T value) {
    return slot_.with([&](std::optional<T>& v) { v = std::move(value); });
  }
  Result<std::optional<T>> copy() {
    return slot_.with([](std::optional<T>& v) { return v; });
  }
  Result<std::optional<T>> take() {
    return slot_.with([](std::optional<T>& v) { return std::exchange(v, std::nullopt); });
  }
  Guarded<std::optional<T>>& guarded() { return slot_; }

 private:
  Guarded<std::optional<T>> slot_;
};

using records::ClosedTab;

// One window that hosts tabs (a browser window win-<n>, or app-settings / app-huddle): its tabs in
// display order, its recently closed tabs and the layout its chrome page reports. Geometry is in
// logical pixels relative to the window's inner area and never below 0.
struct WindowTabs {
  std::string label;
  std::vector<records::Tab> tabs;
  std::vector<ClosedTab> closed;  // oldest first, at most 50
  std::optional<std::string> active;
  double left = 0;
  double top = 76;
  double width = 0;  // 0: the window's inner width
  double height = 600;
  double inset = 0;
  double address_bar_right = 0;
  double address_bar_bottom = 0;
};

// The navigation-loop watch of one tab: the address of its last page-load start, when (monotonic
// time) that start happened and how many starts of that address came in a row.
struct NavLoopRecord {
  std::string url;
  std::chrono::steady_clock::time_point last_start{};
  std::uint32_t count = 0;
};

// An address waiting for a newly opened browser window (`label`) to take it.
struct PendingWinUrl {
  std::string label;
  std::string url;
};

// One captured page text on disk (temp/view-source/<tab id>.html) with its line index
// (<tab id>.off.bin: 8-byte little-endian offsets, one per line).
struct SourceCacheEntry {
  std::string url;
  std::string mode;  // "source" or "dom"
  std::filesystem::path html_path;
  std::filesystem::path index_path;
  std::uint64_t byte_len = 0;
  std::uint64_t line_count = 0;
};

// One open notification of a stack: its window and its current logical height.
struct NotificationSlot {
  std::string label;
  double height = 84;
};

// The URLs behind the application menu's recent-bookmark-<n> and recent-history-<n> items.
struct RecentMenuItems {
  std::vector<std::string> bookmarks;
  std::vector<std::string> history;
};

// A download that waits for the user's answer: the engine holds it, no second request is made.
struct HeldDownload {
  std::uint64_t engine_id = 0;
  std::string window_label;
  std::string url;
  std::string suggested_filename;
  std::uint64_t serial = 0;  // tells a newer hold of the same key from this one
};

// Download answers and held downloads, both by request key "<tab id>|<download address>".
struct DownloadRequests {
  // Confirmed answers waiting for the engine's next request: the chosen path, or none for the
  // download folder.
  std::map<std::string, std::optional<std::string>> answers;
  std::map<std::string, HeldDownload> held;
  // Engine ids of the downloads the handler started: only their ends reach the download list.
  std::set<std::uint64_t> started;
  std::uint64_t next_serial = 0;
};

using mod_passwords::VaultKind;
using mod_passwords::VaultState;

// The one login a page submitted that waits for the user's answer to the save prompt. Lives in
// memory only; the password never leaves this slot until the answer stores it.
struct PendingCapture {
  std::string tab;
  std::string nonce;  // 32 lower-case hexadecimal digits
  std::string origin;
  std::string username;
  std::string password;
  std::optional<std::string> url;
  // Set by the first page load of the tab to finish after the capture: that load is the one the
  // submission started, which keeps the capture; the next one drops it.
  bool load_passed = false;
};

// The save prompt's slot: the capture and the serial of the prompt that stored it. A prompt's
// window work, posted after the lock is released, is dropped when the serial has moved on.
struct AutofillState {
  std::optional<PendingCapture> capture;
  std::uint64_t serial = 0;
};

using mod_passwords::PendingImport;

// The data root, the settings and the shortcut maps are the parts owned by the data and settings
// modules (settings::SettingsState), and each store below the application owns its part too
// (its connection or list, e.g. mod_notes::NotesState): those modules take only their own part.
// The window table (`windows`) is what the parts know as their events::WindowTable.
class AppState : public virtual settings::SettingsState,
                 public file_rules::FileRulesState,
                 public mod_bookmarks::BookmarksState,
                 public mod_downloads::DownloadsState,
                 public mod_passwords::PasswordsState,
                 public mod_history::HistoryState,
                 public mod_clipboard::ClipboardState,
                 public mod_todos::TodosState,
                 public mod_notes::NotesState,
                 public mod_huddle::HuddleState,
                 public virtual events::WindowTable {
 public:
  // The empty record as start-up builds it (AppState::new): touches no file, cannot fail.
  static std::unique_ptr<AppState> create();
  AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Draws the next number of the sequence shared by window labels, tab ids and popup labels; the
  // first number is 1.
  Result<std::uint64_t> next_label_seq();
  // `prefix` followed by the next number, e.g. next_label("win-") -> "win-1".
  Result<std::string> next_label(std::string_view prefix);

  // The labels of `windows`, in creation order.
  std::vector<std::string> window_labels() override;

  // Fields added by the subsystems that own their element types:
  //   nav_repeats, load_tokens (tabs and web views);
  //   view_source_cache (history, downloads, page source);
  //   note_payload (notes); image_edit_payload (images);
  //   plugin_sessions (plug-ins); huddle_prefill, huddle_pages
  //   (huddle); bug_report_payload (bug reports).

  // Every window that hosts tabs, in creation order.
  Guarded<std::vector<WindowTabs>> windows;
  // Start time (ms since the epoch) of each tab's newest page load not yet finished or committed.
  Guarded<std::map<std::string, std::uint64_t>> load_starts;
  Guarded<DownloadRequests> download_requests;
  // Tabs marked as page-source views whose source is still to be fetched.
  Guarded<std::set<std::string>> view_source_views;
  // The page-source cache entry of each tab that has one.
  Guarded<std::map<std::string, SourceCacheEntry>> view_source_cache;
  // The token of the capture script last started in each tab; its report spends it.
  Guarded<std::map<std::string, std::string>> view_source_tokens;
  // Tabs whose address-bar navigation has not committed yet: the commit gives the page the focus.
  Guarded<std::set<std::string>> focus_on_commit;

  // What the connection dialog was opened for ({url, scheme}); read as a copy, never emptied.
  PayloadSlot<json::Value> connection_info_payload;

  // Addresses or file paths handed to the program before init has opened the first window.
  // Appended to and taken only while init_done's lock is held (lock order: init_done, then this).
  Guarded<std::vector<std::string>> pending_urls;
  Guarded<std::vector<PendingWinUrl>> pending_win_urls;

  // Label of the browser window that last gained focus (app-settings is not recorded).
  Guarded<std::optional<std::string>> last_active_window;
  Guarded<std::vector<ClosedTab>> menu_closed_tabs;
  Guarded<RecentMenuItems> recent_menu_items;
  // Set once setup has put up the application menu bar; only then do settings changes rebuild it.
  std::atomic<bool> app_menu_installed{false};
  // Height subtracted from a tab web view's height when tabs are laid out, per tab id.
  Guarded<std::map<std::string, double>> tab_insets;
  // Per tab id, the page-load starts that webview::detect_nav_loop watches for a loop.
  Guarded<std::map<std::string, NavLoopRecord>> nav_loop_watch;

  Guarded<std::uint64_t> label_seq;

  // What the note editor was opened for, until its page takes it.
  PayloadSlot<records::NoteOpenReq> note_payload;
  // What the bookmark edit dialog and the star popup fetch after they open (read with copy()).
  PayloadSlot<json::Value> bookmark_edit_payload;
  PayloadSlot<json::Value> bookmark_star_payload;
  // The cancel flag of the running bookmark link check, shared by its run and workers; null while
  // none runs (at most one runs at a time).
  Guarded<std::shared_ptr<std::atomic<bool>>> link_check;

  // The save prompt's one capture for the whole program (never nested inside `vault` or
  // `password_popup_payload`: lock order autofill_state, then vault).
  Guarded<AutofillState> autofill_state;
  // What the save popup shows; read with copy(), emptied when a save popup goes.
  PayloadSlot<records::PasswordSaveRequest> password_popup_payload;
  // The wizard the password menu asked about:passwords for: "import" or "export".
  Guarded<std::optional<std::string>> password_wizard_pending;

  // Why the data-root wizard is shown (a DataRootWizardPayload as JSON); never cleared.
  PayloadSlot<json::Value> data_root_wizard_payload;

  // True once init has opened the first browser window and built the menu bar; never reset.
  Guarded<bool> init_done;

  // Notification popups: the payload of each window by label, and the stacks by
  // "<host>:<position>" (lists stay once made, even when empty).
  Guarded<std::map<std::string, json::Value>> notification_payloads;
  Guarded<std::map<std::string, std::vector<NotificationSlot>>> notification_windows;
  // What the toast and path-dialog pages fetch when they open.
  PayloadSlot<json::Value> toast_payload;
  PayloadSlot<json::Value> open_filepath_payload;
  // The page address the bug-report window was opened for, until its page takes it.
  PayloadSlot<records::BugReportPrefill> bug_report_payload;
  // The picture the image editor is to open, until its page takes it.
  PayloadSlot<records::ImageEditPayload> image_edit_payload;

  // Running parser sessions by session id.
  Guarded<std::map<std::string, std::shared_ptr<plugin::ParserSession>>> plugin_sessions;

  // The page the huddle window was last opened for, taken once by its page.
  PayloadSlot<records::HuddlePrefill> huddle_prefill;
  // Labels of the shared-page windows laid over the huddle window.
  Guarded<std::set<std::string>> huddle_pages;
};

// The process-wide record. Start-up installs it once; tests install their own. Calling app_state()
// with nothing installed is a fatal error.
AppState& app_state();
// Installs `state` (not owned) and returns the previous one.
AppState* install_app_state(AppState* state);

}  // namespace kes::app
