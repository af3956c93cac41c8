// The tab and window actions of the menu bar, and where handed-over addresses go: they choose
// among the browser windows, so they sit with the windows rather than in the tab model.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::win {

// Where handed-over addresses go: the focused window when it is a browser window, else the first
// browser window of the table.
std::optional<std::string> url_target_window(app::AppState& state);
// A new tab in the focused browser window, or a new browser window when none has the focus.
Result<void> menu_new_tab(app::AppState& state);
Result<void> menu_close_tab(app::AppState& state);
Result<void> menu_close_window(app::AppState& state);
// Reopens a remembered address chosen in the recently-closed submenu.
void open_url_from_menu(app::AppState& state, std::string_view url);

}  // namespace kes::win
