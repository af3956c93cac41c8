// A page of a tab asks for a new tab (the command page_new_window, sent by the new-window shim).
#pragma once

#include <string_view>

#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::webview {

// Opens `url` as a new active tab of the calling tab's window, checked in this order: the tab
// belongs to the window `win` it claims, page content may open the address, and the user pressed
// a button or key in the tab within the last 5 seconds (that press is consumed).
Result<void> page_new_window(app::AppState& state, std::string_view caller_tab,
                             std::string_view url, std::string_view win);

}  // namespace kes::webview
