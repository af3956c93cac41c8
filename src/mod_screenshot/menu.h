// The screenshot menu's actions. They run on the thread that delivers menu events, resolve which
// browser window and tab are meant, and leave the capture or the overlays to a runtime task.
#pragma once

#include <optional>
#include <string>

namespace kes::app {
class AppState;
}

namespace kes::mod_screenshot::menu {

// `last_active_window` while a browser window of that label is still open.
std::optional<std::string> current_browser_window(app::AppState& state);

void capture_webview(app::AppState& state);
void start_page_region(app::AppState& state);
void start_region(app::AppState& state);
// The screenshot folder (created) in the file manager, or in a new tab; failures go to stderr.
void open_folder(app::AppState& state);
void browse_folder(app::AppState& state);

}  // namespace kes::mod_screenshot::menu
