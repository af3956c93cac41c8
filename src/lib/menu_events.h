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

// The routines of the ids that carry a tab id or an index.
inline constexpr std::string_view kTabMenuRoutine = "tab::handle_tab_context_menu";
inline constexpr std::string_view kClosedTabRoutine = "app::open_url_from_menu";
inline constexpr std::string_view kRecentItemRoutine = "win::open_url_in_active_window";

// The routine a pick of `id` runs (when its list holds the index); none for an id without action.
std::optional<std::string_view> menu_routine_of(std::string_view id);

// "closed-tab-" / "recent-..." indexes: an optional "+", then decimal digits only, within u64.
std::optional<std::uint64_t> parse_menu_index(std::string_view text);

// The shell's menu-event listener: starts one task running handle_menu_event and returns.
void on_menu_event(std::string_view id);
// Handles one id (the task's body).
void handle_menu_event(app::AppState& state, std::string_view id);

}  // namespace kes::lib
