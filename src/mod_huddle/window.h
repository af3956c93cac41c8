// The huddle window (app-huddle): opened from the function bar's "边看边聊" with the page the user
// was looking at, or from the menu bar without one; that page waits in a single-use slot.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/tab.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_huddle {

inline constexpr std::string_view kHuddleWindowLabel = "app-huddle";

// Replaces the prefill, then shows and focuses the window, building it (hidden, centred over the
// focused browser window, entered in the window table) when it does not exist. Never fails.
void open_huddle_window(app::AppState& state, std::optional<std::string> page_url,
                        std::optional<std::string> page_title);
// What the page was opened for; the slot is empty afterwards. The poisoned-lock text on a
// poisoned slot.
Result<std::optional<records::HuddlePrefill>> take_prefill(app::AppState& state);

}  // namespace kes::mod_huddle
