// The menu routines whose bodies live in the windows module and the tool modules, bound by name
// for the menu-event dispatch (the program and kes-invoke bind the same set).
#include <chrono>
#include <future>
#include <memory>

#include "app/app_state.h"
#include "data/data.h"
#include "json/json.h"
#include "lib/startup.h"
#include "lib/windows.h"
#include "mod_bug_report/window.h"
#include "mod_huddle/window.h"
#include "mod_notes/window.h"
#include "mod_screenshot/menu.h"
#include "platform/shell.h"
#include "win/ruler.h"
#include "win/win.h"
#include "win_dialog/win_dialog.h"

namespace kes::lib {
namespace {

// Every window leaves the screen in one step on the main thread before the quit steps begin
// (waiting at most a second): the user sees the program end at once, however long the rest takes.
void hide_every_window() {
  // The lambda captures nothing and looks the shell up itself, so the copy posted below does not
  // depend on this call's locals if it runs after the wait has given up.
  auto hide_all = [] {
    auto& shell = platform::shell();
    for (const auto& label : shell.window_labels())
      kes::ignore(shell.hide_window(label), "the window may have closed meanwhile");
  };
  auto& shell = platform::shell();
  // On the main thread the work runs directly. Posting it and then waiting would block the very
  // loop that has to run it, and the full second would pass with the windows still on screen.
  if (shell.on_main_thread()) return hide_all();
  // The promise is shared with the posted task because the wait below may end first; the late task
  // then still has a live promise to fulfil.
  auto hidden = std::make_shared<std::promise<void>>();
  auto done = hidden->get_future();
  auto posted = shell.post([hidden, hide_all] {
    hide_all();
    hidden->set_value();
  });
  // When posting fails nothing will ever fulfil the promise, so the wait is skipped and quitting
  // goes on at once.
  if (posted) (void)done.wait_for(std::chrono::seconds(1));
}

}  // namespace

// Each routine receives the menu item's text. Most ignore it, the wizard and the file dialog parse
// it as JSON, and the sidebar and the address routine take it as it stands. The application state
// is looked up when the item is picked, not when it is bound.
void bind_window_routines(Startup& s) {
  using app::app_state;
  auto bind = [&s](std::string_view name, MenuRoutine routine) {
    kes::ignore(s.bind_menu_routine(name, std::move(routine)),
                "the names are fixed and bound once at start-up");
  };
  // Hiding comes first because the quit steps that follow may take a while.
  bind("win::quit_app", [](std::string_view) {
    hide_every_window();
    win::quit_app(app_state());
  });
  bind("win::create_browser_window", [](std::string_view) {
    kes::ignore(win::create_browser_window(app_state()), "a menu click has no caller to answer");
  });
  // A payload that is not valid JSON drops the pick without a message. The text is parsed here,
  // before posting, so the task owns a parsed value and does not hold on to the view it was given.
  bind("win::open_data_root_wizard", [](std::string_view payload_json) {
    auto payload = json::parse(payload_json);
    if (!payload) return;
    // The window is built from the loop, after this routine has returned. The lambda must be
    // mutable: otherwise its captured payload would be const and the move would turn into a copy.
    kes::ignore(platform::shell().post([p = std::move(*payload)]() mutable {
      kes::ignore(open_data_root_wizard(app_state(), std::move(p)),
                  "a menu click has no caller to answer");
    }),
                "posting fails only once the loop has ended, when nothing is left to do");
  });
  bind("win::open_data_folder", [](std::string_view) { win::open_data_folder(app_state()); });
  bind("win::open_settings_window", [](std::string_view) {
    kes::ignore(win::open_settings_window(app_state()), "a menu click has no caller to answer");
  });
  bind("win::show_about_dialog", [](std::string_view) { win::show_about_dialog(app_state()); });
  bind("win::open_help", [](std::string_view) { win::open_help(app_state()); });
  bind("win::open_ruler_window", [](std::string_view) { win::open_ruler_window(app_state()); });
  bind("mod_notes::window::open_memo_window",
       [](std::string_view) { mod_notes::window::open_memo_window(app_state()); });
  // Opened from the menu, the window gets neither of its two optional arguments.
  bind("mod_huddle::open_huddle_window", [](std::string_view) {
    mod_huddle::open_huddle_window(app_state(), std::nullopt, std::nullopt);
  });
  bind("commands::bug_report_open",
       [](std::string_view) { mod_bug_report::bug_report_open(app_state(), std::nullopt); });
  bind("data::copy_installed_resources",
       [](std::string_view) { data::copy_installed_resources(app_state()); });
  bind("mod_screenshot::menu::capture_webview",
       [](std::string_view) { mod_screenshot::menu::capture_webview(app_state()); });
  bind("mod_screenshot::menu::start_page_region",
       [](std::string_view) { mod_screenshot::menu::start_page_region(app_state()); });
  bind("mod_screenshot::menu::start_region",
       [](std::string_view) { mod_screenshot::menu::start_region(app_state()); });
  bind("mod_screenshot::menu::open_folder",
       [](std::string_view) { mod_screenshot::menu::open_folder(app_state()); });
  bind("mod_screenshot::menu::browse_folder",
       [](std::string_view) { mod_screenshot::menu::browse_folder(app_state()); });
  // Handles bad JSON like the wizard routine, but makes the call directly instead of posting it.
  bind("win_dialog::open_filepath_dialog", [](std::string_view payload_json) {
    auto payload = json::parse(payload_json);
    if (!payload) return;
    kes::ignore(win_dialog::open_filepath_dialog(app_state(), std::move(*payload)),
                "a menu click has no caller to answer");
  });
  bind("win::toggle_func_bar", [](std::string_view) { win::toggle_func_bar(app_state()); });
  bind("win::toggle_fullscreen_focused",
       [](std::string_view) { win::toggle_fullscreen_focused(app_state()); });
  bind("win::maximize_focused_window",
       [](std::string_view) { win::maximize_focused_window(app_state()); });
  bind("win::restore_focused_window",
       [](std::string_view) { win::restore_focused_window(app_state()); });
  // The text is passed on unparsed, so the menu item must carry the bare panel value, not a JSON
  // document.
  bind("win::open_sidebar", [](std::string_view panel) { win::open_sidebar(app_state(), panel); });
  bind("win::open_url_in_active_window",
       [](std::string_view url) { win::open_url_in_active_window(app_state(), url); });
}

}  // namespace kes::lib
