// The menu item view_source (Ctrl+U by default): page source of the focused window's active tab.
#pragma once

#include "app/app_state.h"

namespace kes::mod_view_source {

// Does nothing without a focused browser window or an active tab; a failed request is shown in
// a message box titled "查看源代码".
void view_source_from_menu(app::AppState& state);

}  // namespace kes::mod_view_source
