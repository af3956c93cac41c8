// The note and memo tool windows.
#pragma once

#include <string_view>

#include "json/json.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_notes::window {

inline constexpr std::string_view kMemoLabel = "app-memo";

// Builds app-memo ("随手记", 480 x 360, at least 320 x 240) over the focused browser window, or
// shows and focuses the one that exists. Closing it, or quitting, keeps the page's unsaved text
// in the memo's "<name>.~" side file.
void open_memo_window(app::AppState& state);

// What the closing memo page left unsaved ({name, content, path}) goes to the side file of its
// folder, else of the month folder (under a fresh name when its own is unusable).
void save_unsaved_memo(app::AppState& state, const json::Value& unsaved);

}  // namespace kes::mod_notes::window
