// Browser windows as the tab model sees them: which one has the focus, which one had it last, and
// how one goes away with its tabs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"
#include "records/bug_report.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::win {

inline constexpr std::string_view kSettingsWindowLabel = "app-settings";
inline constexpr std::string_view kAppPageUrl = "kes://app/index.html";

// ---- Creation -----------------------------------------------------------------------------------

// Builds the window `label` as a browser window: mode and size from the settings, the chrome
// page, hidden until placed (first window centred on the primary monitor, later ones cascading),
// then shown, focused and given the browser-window event handler. Not recorded in the table.
Result<void> build_browser_window(app::AppState& state, std::string_view label);
// A new "win-<n>": built, then appended to the window table; answers its label.
Result<std::string> create_browser_window(app::AppState& state);
Result<void> create_first_window(app::AppState& state);
// A new browser window whose chrome page takes `url` as its first tab (take_pending_win_url).
Result<std::string> create_window_with_url(app::AppState& state, std::string_view url);
// Replaces how create_browser_window builds windows (tests); empty restores the real one.
using BrowserWindowCreator = std::function<Result<std::string>(app::AppState&)>;
BrowserWindowCreator set_browser_window_creator(BrowserWindowCreator creator);

// The script of the chrome page's main frame that applies the text-auto settings; empty: none.
using MainFrameScript = std::function<std::string(app::AppState&)>;
MainFrameScript set_main_frame_script(MainFrameScript script);

// The handler of every window build_browser_window makes (app-settings included).
platform::CloseResponse on_browser_window_event(app::AppState& state, std::string_view label,
                                                const platform::WindowEvent& event);

// The table entry whose window (or a web view inside it) has the keyboard focus.
std::optional<std::string> focused_browser_window(app::AppState& state);
// The browser window that last gained the focus, as recorded (it may have closed since).
std::optional<std::string> last_active_window(app::AppState& state);
// The display's primary monitor, else its first one; none without monitors.
std::optional<platform::Monitor> primary_monitor();
// Where native messages go: the focused browser window, else the first open "win-" window.
std::optional<std::string> target_browser_window(app::AppState& state);
// The window that last had the focus while it is still in the table, else a new browser window.
Result<std::string> active_browser_window(app::AppState& state);

// The logical outer corner of the browser window last placed, moved, resized or focused; new
// browser windows cascade from it and popups without a host open beside it. (0, 0) at start.
platform::Point cascade_origin();
void set_cascade_origin(platform::Point origin);
// Stores the window's logical outer corner as the cascade origin; an unreadable window changes
// nothing.
void remember_window_origin(app::AppState& state, std::string_view label);

// Keeps a kind of popup at its place over its host; every placer runs after the host browser
// window moved or changed size, in the order added.
using PopupPlacer = std::function<void(std::string_view host)>;
void add_popup_placer(PopupPlacer placer);
void place_popups(std::string_view host);

// Asks the window to close (its close handler cleans up); a label without a window is cleaned up
// at once.
Result<void> close_browser_window(app::AppState& state, std::string_view label);
// Cleans up first, then asks the window to close.
Result<void> destroy_browser_window(app::AppState& state, std::string_view label);
// The clean-up of a closing window: destroys its downloads, password, vault-unlock and
// permission popups and its tab web views, removes its table entries, and quits when no entry
// but app-settings is left.
void forget_browser_window(app::AppState& state, std::string_view label);
// A tool window opened again: shows and focuses it when it exists (failures dropped); false when
// there is no such window to bring forward.
bool bring_forward(std::string_view label);
// Command close_window.
Result<void> close_window_command(app::AppState& state, std::string_view label);

// ---- Quitting -----------------------------------------------------------------------------------

// Destroys every tab web view, every window of the table and the application's auxiliary
// windows, empties the table, writes the waiting log records and ends the event loop with 0.
// The note and memo windows are first asked to close (so they save) and given 3 seconds.
void quit_app(app::AppState& state);
// Whether quit destroys a window that has no table entry, by its label.
bool quit_destroys(std::string_view label);
// How long quit waits for the note and memo windows (tests shorten it).
void set_quit_grace_ms(int ms);

// ---- Tool windows, paths and messages ----------------------------------------------------------

// The product's web site (the product-site item of the menus).
inline constexpr std::string_view kProductSite = "https://www.kesoft.com/kestrova/";

// Opens app-settings (built like a browser window, titled "Kestrova设置"), or shows it and adds
// one more about:config tab. Calls are served one at a time.
Result<void> open_settings_window(app::AppState& state);
// <data folder>/help (created) in a tab of the active window.
void open_help(app::AppState& state);
// The data folder (created) in the file manager; a failure goes to standard error.
void open_data_folder(app::AppState& state);
// The file URL of a trimmed absolute path in a tab of the active window ("路径不能为空",
// "路径不存在或不可访问: {}", "路径无法转为 URL: {}").
Result<void> open_path_in_tab(app::AppState& state, std::string_view path);

// The about box's text, in its fixed order.
std::string about_text(const records::SysInfo& info);
// The about box, not waited for.
void show_about_dialog(app::AppState& state);

// ---- Window-state actions -------------------------------------------------------------------

void restore_focused_window(app::AppState& state);
void maximize_focused_window(app::AppState& state);
void toggle_fullscreen_focused(app::AppState& state);
void toggle_func_bar(app::AppState& state);
void emit_func_bar(app::AppState& state, bool show);
void open_sidebar(app::AppState& state, std::string_view panel);
void open_url_in_active_window(app::AppState& state, std::string_view url);
// A reload that bypasses the cache; failures are ignored.
void hard_reload_webview(std::string_view webview_label);

// Points an existing tab at an address (default scheme https, visit recorded). Installed by the
// tab navigation; while none is installed a new tab is opened instead.
using TabNavigator = std::function<Result<void>(app::AppState&, std::string_view window_label,
                                                std::string_view tab_id, std::string_view url)>;
TabNavigator set_tab_navigator(TabNavigator navigator);

}  // namespace kes::win
