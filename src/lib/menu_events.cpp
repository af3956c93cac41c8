/*
 * Turns a menu item's id into a call of a named routine that another subsystem has bound in the
 * start-up record. on_menu_event offers the id to page-built menus first and otherwise spawns a
 * task, in which handle_menu_event tries the fixed table, then the tab prefix, then the prefixes
 * that carry a list index. The lists behind those indexes live in AppState and are read when the
 * pick is handled. menu_routine_of gives the same mapping without running anything, so a new kind
 * of id has to be added to both.
 */
#include "lib/menu_events.h"

#include <array>
#include <charconv>

#include "app/app_state.h"
#include "app/open_args.h"
#include "data/data.h"
#include "lib/builtins.h"
#include "lib/startup.h"
#include "runtime/runtime.h"

namespace kes::lib {
namespace {

constexpr std::string_view kProductSite = "https://www.kesoft.com/kestrova/";

// The size must grow with each new row: a row too many does not compile, while a size too large
// leaves rows with an empty id that an empty pick would match. The routine names here are also
// names that Startup::bind_menu_routine accepts. Rows are searched from the top, so of two rows
// with the same id only the first would run.
constexpr std::array<MenuRow, 53> kRows = {{
    // Windows, files and the program.
    {"new_window", "win::create_browser_window", ""},
    {"close_win", "app::menu_close_window", ""},
    {"settings", "win::open_settings_window", ""},
    {"quit", "win::quit_app", ""},
    {"open-file-folder", "win_dialog::open_filepath_dialog", R"({"mode":"browse"})"},
    {"open-folder", "win_dialog::open_filepath_dialog", R"({"mode":"open-folder"})"},
    {"open-data-folder", "win::open_url_in_active_window", ""},  // the data folder's file URL
    {"open-data-root-folder", "win::open_data_folder", ""},
    {"fix-default-data-env", "data::copy_installed_resources", ""},
    {"change-data-root", "win::open_data_root_wizard", ""},  // the "menu-change" payload
    {"toggle-func-bar", "win::toggle_func_bar", ""},
    {"fullscreen", "win::toggle_fullscreen_focused", ""},
    {"maximize", "win::maximize_focused_window", ""},
    {"restore", "win::restore_focused_window", ""},
    {"product-site", "win::open_url_in_active_window", kProductSite},
    {"about", "win::show_about_dialog", ""},
    {"help", "win::open_help", ""},
    {"ruler", "win::open_ruler_window", ""},
    {"bookmark-sidebar", "win::open_sidebar", "bookmarks"},
    {"history-sidebar", "win::open_sidebar", "history"},
    // Tabs and built-in pages.
    {"new_tab", "app::menu_new_tab", ""},
    {"close_tab", "app::menu_close_tab", ""},
    {"find", "tab::request_find", ""},
    {"print", "tab::print_active_tab", ""},
    {"reload", "tab::request_reload", "normal"},
    {"reload_hard", "tab::request_reload", "hard"},
    {"zoom_in", "tab::zoom_active_tab", "in"},
    {"zoom_out", "tab::zoom_active_tab", "out"},
    {"zoom_reset", "tab::zoom_active_tab", "reset"},
    {"toggle-devtools", "tab::toggle_devtools", ""},
    {"view_source", "mod_view_source::menu::view_source_from_menu", ""},
    {"history-search", "webview::open_history_search", ""},
    {"history-manager", "win::open_url_in_active_window", "about:history"},
    {"history-clear", "win::open_url_in_active_window", "about:history/delete"},
    {"downloads", "win::open_url_in_active_window", "about:downloads"},
    {"password-manager", "win::open_url_in_active_window", "about:passwords"},
    {"bookmark-manager", "win::open_url_in_active_window", "about:bookmarks"},
    // Tools of other subsystems.
    {"add_bookmark", "mod_bookmarks::menu_add_bookmark", ""},
    {"import-html", "mod_bookmarks::menu_import_html", ""},
    {"export-html", "mod_bookmarks::menu_export_html", ""},
    {"import-json", "mod_bookmarks::menu_import_json", ""},
    {"export-json", "mod_bookmarks::menu_export_json", ""},
    {"password-setup", "mod_passwords::menu::on_menu_event", "password-setup"},
    {"password-import", "mod_passwords::menu::on_menu_event", "password-import"},
    {"password-export", "mod_passwords::menu::on_menu_event", "password-export"},
    {"memo", "mod_notes::window::open_memo_window", ""},
    {"screenshot-webview", "mod_screenshot::menu::capture_webview", ""},
    {"screenshot-page-region", "mod_screenshot::menu::start_page_region", ""},
    {"screenshot-region", "mod_screenshot::menu::start_region", ""},
    {"screenshot-open-folder", "mod_screenshot::menu::open_folder", ""},
    {"screenshot-browse-folder", "mod_screenshot::menu::browse_folder", ""},
    {"huddle", "mod_huddle::open_huddle_window", ""},
    {"report-bugs", "commands::bug_report_open", ""},
}};

constexpr std::string_view kTabMenuPrefix = "tab-ctx-";
constexpr std::string_view kClosedPrefix = "closed-tab-";
constexpr std::string_view kRecentHistoryPrefix = "recent-history-";
// handle_menu_event reads the history list for the first prefix and the bookmarks for anything
// else, so a third prefix here would need its own choice of list there.
constexpr std::array<std::string_view, 2> kRecentPrefixes = {kRecentHistoryPrefix,
                                                             "recent-bookmark-"};

// menu_routine hands back a copy, so the routine runs with the table unlocked; an unbound name
// yields an empty function and the pick does nothing.
void run_routine(std::string_view name, std::string_view argument) {
  if (auto routine = startup().menu_routine(name)) routine(argument);
}

// Returns a copy because the list may change once the caller leaves with(). In a list of 3, index
// 2 gives the last address and 3 gives none.
std::optional<std::string> indexed_url(const std::vector<std::string>& list, std::uint64_t i) {
  if (i >= list.size()) return std::nullopt;
  return list[i];
}

}  // namespace

std::span<const MenuRow> fixed_menu_rows() {
  return kRows;
}

// Looks at the id alone, not at the lists: closed-tab-99 names a routine even when two tabs are
// listed, closed-tab-x names none, and a tab-ctx- id is taken whatever follows the prefix.
std::optional<std::string_view> menu_routine_of(std::string_view id) {
  for (const auto& row : kRows)
    if (row.id == id) return row.routine;
  if (id.starts_with(kTabMenuPrefix)) return kTabMenuRoutine;
  if (id.starts_with(kClosedPrefix) && parse_menu_index(id.substr(kClosedPrefix.size())))
    return kClosedTabRoutine;
  for (std::string_view prefix : kRecentPrefixes)
    if (id.starts_with(prefix) && parse_menu_index(id.substr(prefix.size())))
      return kRecentItemRoutine;
  return std::nullopt;
}

// "+7" and "007" both give 7, while an empty text, "+", "-1" and "7a" give none.
std::optional<std::uint64_t> parse_menu_index(std::string_view text) {
  // from_chars takes no leading plus, so one is removed here; a second one fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t value = 0;
  // Overflow comes back as an error instead of a wrapped number: 18446744073709551615 passes, one
  // more gives none.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void on_menu_event(std::string_view id) {
  // Items of menus that pages built answer their page, not the program.
  if (take_builtin_menu_pick(id)) return;
  // The task may run after the caller's text is gone, so it owns a copy of the id.
  runtime::spawn([id = std::string(id)] { handle_menu_event(app::app_state(), id); });
}

void handle_menu_event(app::AppState& state, std::string_view id) {
  for (const auto& row : kRows) {
    if (row.id != id) continue;
    if (id == "change-data-root") {
      data::DataRootWizardPayload payload;
      payload.mode = "menu-change";
      // When the root cannot be had, the field keeps its default and the routine still runs.
      if (auto root = data::data_root(state)) payload.default_root = root->string();
      run_routine(row.routine, json::to_string(json::to_value(payload)));
    } else if (id == "open-data-folder") {
      auto folder = data::versioned_data_dir(state);
      if (!folder) return;
      run_routine(row.routine, file_url(*folder));
    } else {
      run_routine(row.routine, row.argument);
    }
    return;
  }
  if (id.starts_with(kTabMenuPrefix)) {
    run_routine(kTabMenuRoutine, id);
    return;
  }
  if (id.starts_with(kClosedPrefix)) {
    auto index = parse_menu_index(id.substr(kClosedPrefix.size()));
    if (!index) return;
    // The address is copied out inside with() and used after it returns, so the routine does not
    // run inside the list's access. with() puts a result of its own around the optional, hence the
    // two tests below: with 2 closed tabs, closed-tab-1 opens the second, and closed-tab-2 finds
    // the inner optional empty and runs nothing.
    auto url = state.menu_closed_tabs.with(
        [&](std::vector<app::ClosedTab>& tabs) -> std::optional<std::string> {
          if (*index < tabs.size()) return tabs[*index].url;
          return std::nullopt;
        });
    if (url && *url) run_routine(kClosedTabRoutine, **url);
    return;
  }
  for (std::string_view prefix : kRecentPrefixes) {
    if (!id.starts_with(prefix)) continue;
    auto index = parse_menu_index(id.substr(prefix.size()));
    if (!index) return;
    auto url = state.recent_menu_items.with([&](app::RecentMenuItems& items) {
      return indexed_url(prefix == kRecentHistoryPrefix ? items.history : items.bookmarks, *index);
    });
    // An empty address stands for an entry that is listed but must not run (a script address).
    if (url && *url && !(**url).empty()) run_routine(kRecentItemRoutine, **url);
    return;
  }
}

}  // namespace kes::lib
