// Tool windows (app-memo, app-note, ...): one window per label, built on first use and centred
// over the focused browser window, raised when it exists already; and the close road of the ones
// that hold text the user may not have saved.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "platform/types.h"

namespace kes::app {
class AppState;
}

namespace kes::win {

// Centres `window` over the focused browser window, else over the first window of the table;
// with no browser window at all it goes 40 right of and below the cascade origin. A host that has
// gone meanwhile or an unreadable geometry leaves the window where it is.
void center_on_host(app::AppState& state, std::string_view window);

struct ToolWindowSpec {
  std::string label;
  std::string title;
  platform::Size inner_size;
  platform::Size min_size;
};

enum class ToolWindowOpened { Raised, Built, Failed };

// An existing window is only shown and focused. Otherwise it is built hidden with the front end's
// page, centred over the host browser window, shown and focused. A failed build is silent.
ToolWindowOpened open_tool_window(app::AppState& state, const ToolWindowSpec& spec);

// How long a closing window waits for its page's unsaved text.
inline constexpr std::chrono::milliseconds kUnsavedAnswerWait{2000};

// Makes the window's close request ask its page for window.__KES_UNSAVED__?.() first: a non-null
// answer goes to `save` (on the main thread), then the window is destroyed. A page that does not
// answer within `wait` is destroyed anyway. The user's close and quit both take this road.
using UnsavedSaver = std::function<void(const json::Value& unsaved)>;
void keep_unsaved_on_close(std::string_view label, UnsavedSaver save,
                           std::chrono::milliseconds wait = kUnsavedAnswerWait);

}  // namespace kes::win
