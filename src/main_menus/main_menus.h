// The application menu bar: seven menus built from fixed tables, the user's shortcut map, the
// setting funcbar.show and the recently closed tabs of the last active browser window. Every
// change is a complete rebuild (init, settings and shortcut changes, the shortcut capture); only
// the function-bar check mark is set in place by its toggle.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/types.h"
#include "settings/settings.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::main_menus {

// The menu label of a closed tab or a recent entry: the title trimmed of Unicode white space, or
// the trimmed URL when the title is blank; more than 40 characters become the first 40 and "…".
std::string ellipsize(std::string_view title, std::string_view url);

// An accelerator text of the shortcut syntax ("Shift+Ctrl+N") as a key chord; none for a blank or
// unreadable text (a hand-edited shortcut file must never take a menu away).
std::optional<platform::KeyChord> chord_of_text(std::string_view text);

// The one item builder of the menu bar and the application menu: a plain item whose accelerator
// is the shortcut map's text under `id`, when `with_accelerators` and that text reads as one.
platform::MenuItem menu_item_with_shortcut(std::string id, std::string label,
                                           const json::Value& shortcuts, bool with_accelerators);

// The bar's entries as they would be installed; writes menu_closed_tabs with the entries shown
// in the closed-tab submenu.
std::vector<platform::MenuItem> menu_bar_items(app::AppState& state, bool with_accelerators);

// Builds the bar and installs it as the application menu bar of every window that has one. A
// failure of the shell leaves the previous bar in place and is returned unchanged.
Result<void> build_app_menu(app::AppState& state, bool with_accelerators);

// Builds the bar with accelerators and marks it installed, so that settings and shortcut changes
// and the shortcut capture rebuild it from then on.
Result<void> install_app_menu(app::AppState& state);

// The settings' menu rebuilder: builds the bar again once it is installed; before (and in
// kes-invoke, which has no menu bar) it does nothing.
Result<void> rebuild_app_menu(app::AppState& state, settings::Accelerators accelerators);

}  // namespace kes::main_menus
