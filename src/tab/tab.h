// Operations on the page of an existing tab: zoom, mute, pin, stop, the deferred build of its web
// view, and the tab actions of the menus. Failures of the web view are ignored; unknown windows
// and tabs mean there is nothing to do.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kes::app {
class AppState;
}

namespace kes::tab {

bool is_active_tab(app::AppState& state, std::string_view window_label, std::string_view tab_id);
std::optional<std::string> window_label_of_tab(app::AppState& state, std::string_view tab_id);

struct MutePinState {
  bool pinned = false;
  bool muted = false;
};
MutePinState tab_mute_pin_state(app::AppState& state, std::string_view window_label,
                                std::string_view tab_id);

inline constexpr double kZoomStep = 1.1;
inline constexpr double kZoomMax = 3.0;
inline constexpr double kZoomMin = 0.3;

// "in" multiplies by 1.1 (at most 3.0), "out" divides by 1.1 (at least 0.3), anything else 1.0.
void zoom_tab(app::AppState& state, std::string_view window_label, std::string_view tab_id,
              std::string_view action);
// Each mute, pin and zoom change sends the window "tab://state" {id, muted, pinned, zoom}.
// Stores any factor; the engine is given only factors above 0.
void set_tab_zoom(app::AppState& state, std::string_view window_label, std::string_view tab_id,
                  double factor);
void set_tab_muted(app::AppState& state, std::string_view window_label, std::string_view tab_id,
                   bool muted);
void set_tab_pinned(app::AppState& state, std::string_view window_label, std::string_view tab_id,
                    bool pinned);
void stop_tab(app::AppState& state, std::string_view window_label, std::string_view tab_id);
void toggle_tab_pinned(app::AppState& state, std::string_view window_label,
                       std::string_view tab_id);
void toggle_tab_muted(app::AppState& state, std::string_view window_label, std::string_view tab_id);

// Builds the web view of a tab that had none (run as a task). When the tab has closed or moved to
// another address meanwhile, the new view is destroyed again. False when the build failed
// (logged).
bool lazy_build_webview(app::AppState& state, std::string_view window_label,
                        std::string_view tab_id, std::string_view load_address, bool show);

// Menu actions on the focused browser window's active tab.
void zoom_active_tab(app::AppState& state, std::string_view action);
void request_reload(app::AppState& state, std::optional<std::string> tab_id, bool hard);
void print_active_tab(app::AppState& state);
void request_find(app::AppState& state);
void toggle_devtools(app::AppState& state);
// Every "tab-ctx-..." menu id.
void handle_tab_context_menu(app::AppState& state, std::string_view id);

// Runs a script in the web view with that label, when there is one, in the page's own world or
// in a named script world (platform::kAutofillWorld); never fails.
void eval_in_tab(std::string_view label, std::string_view script, std::string_view world = {});

}  // namespace kes::tab
