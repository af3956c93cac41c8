// Menu events: every menu item's id, from the menu bar, the context menus or an accelerator, is
// turned into the action of the subsystem that owns it. One task per event.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kes::app {
class AppState;
}

namespace kes::lib {

// One row of the fixed ids: the routine it runs and the argument it passes.
struct MenuRow {
  std::string_view id;
  std::string_view routine;
  std::string_view argument;
};
std::span<const MenuRow> fixed_menu_rows();

// "closed-tab-" / "recent-..." indexes: an optional "+", then decimal digits only, within u64.
std::optional<std::uint64_t> parse_menu_index(std::string_view text);

// The shell's menu-event listener: starts one task running handle_menu_event and returns.
void on_menu_event(std::string_view id);
// Handles one id (the task's body).
void handle_menu_event(app::AppState& state, std::string_view id);

}  // namespace kes::lib
