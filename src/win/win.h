// Browser windows as the tab model sees them: which one has the focus, which one had it last, and
// how one goes away with its tabs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::win {

// Builds a new browser window and records it in the window table; answers its label. Installed
// by the program's start-up (the window builder lives there).
using BrowserWindowCreator = std::function<Result<std::string>(app::AppState&)>;
BrowserWindowCreator set_browser_window_creator(BrowserWindowCreator creator);
Result<std::string> create_browser_window(app::AppState& state);

// The table entry whose window (or a web view inside it) has the keyboard focus.
std::optional<std::string> focused_browser_window(app::AppState& state);
// The window that last had the focus while it is still in the table, else a new browser window.
Result<std::string> active_browser_window(app::AppState& state);

// Asks the window to close (its close handler cleans up); a label without a window is cleaned up
// at once.
Result<void> close_browser_window(app::AppState& state, std::string_view label);
// Cleans up first, then asks the window to close.
Result<void> destroy_browser_window(app::AppState& state, std::string_view label);
// Destroys the window's tab web views and removes its table entries.
void forget_browser_window(app::AppState& state, std::string_view label);

}  // namespace kes::win
