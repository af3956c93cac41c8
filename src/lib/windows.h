// The start-up windows: the hidden bootstrap window, the data-root wizard, the first browser
// window with its menu bar, and quitting. The windows subsystem builds on these.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::lib {

inline constexpr std::string_view kBootstrapLabel = "bootstrap-0";
inline constexpr std::string_view kWizardLabel = "wizard-data-root";
inline constexpr std::string_view kAppIndexUrl = "kes://app/index.html";

Result<void> create_bootstrap_window(app::AppState& state);
// Stores the payload, replaces an open wizard, builds it hidden (520 x 300, titled by mode),
// centres it on its monitor and shows it. Closing it quits at start-up, and only closes it in
// mode "menu-change".
Result<void> open_data_root_wizard(app::AppState& state, json::Value payload);
// "更改数据根文件夹" for mode "menu-change", else "数据存储位置".
std::string wizard_title(const json::Value& payload);
// The browser window `win-<n>`: front-end page, size from win.new.width / win.new.height.
Result<std::string> create_browser_window(app::AppState& state);
Result<void> create_first_window(app::AppState& state);
// Sets the application menu bar (accelerators from the shortcut map when `with_accelerators`).
Result<void> build_app_menu(app::AppState& state, bool with_accelerators);
// Builds the menu bar with accelerators and installs the rebuilder that set_settings,
// set_shortcuts and the shortcut capture commands call, so the running menu follows them.
Result<void> install_app_menu(app::AppState& state);
// Closes every window, writes the queued log records, ends the event loop with code 0.
void quit_app(app::AppState& state);

}  // namespace kes::lib
