// The start-up windows: the hidden bootstrap window, the data-root wizard, the first browser
// window (built by the windows module) and the menu bar.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::lib {

class Startup;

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
Result<void> create_first_window(app::AppState& state);
// Binds the menu routines of the windows module, the wizard and the tool windows (data folder
// repair, huddle, bug report, screenshots) on the start-up record.
void bind_window_routines(Startup& startup);

}  // namespace kes::lib
