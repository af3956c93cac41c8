// The downloads popup of a browser window: an always-on-top window labelled
// popup-downloads-<n>-<host> at the top right of the host's content area, opened when a download
// starts there and toggled by the toolbar button. The host learns whether its popup is open from
// tab://download-popup-visibility {open}. At most one popup per host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_downloads::popup {

inline constexpr std::string_view kKind = "popup-downloads";
inline constexpr std::string_view kVisibilityEvent = "tab://download-popup-visibility";
inline constexpr std::string_view kTitle = "下载";
inline constexpr platform::Size kInnerSize{384, 320};
inline constexpr platform::Size kMinSize{300, 200};
// The width placement assumes when the popup's own cannot be read.
inline constexpr double kFallbackWidth = 384;

// Where the popup goes: its right edge 10 pixels inside the content area's right edge, its top 5
// pixels below the area's top, neither coordinate below 0.
platform::Point placement(const platform::Rect& content, std::optional<double> popup_width);

// The label of the host's open popup, if any.
std::optional<std::string> find(app::AppState& state, std::string_view host);

// Opens the host's popup or shows it again, places it and tells the host. False when the popup
// window could not be built (nothing is sent then).
bool open_popup(app::AppState& state, std::string_view host);
// Moves the host's popup to its place; nothing without popup or content area. Runs as a popup
// placer of browser windows, so the popup follows its host's moves and resizes.
void reposition(app::AppState& state, std::string_view host);
// Destroys an open popup (false), else opens one (true when it could be built).
bool toggle_popup(app::AppState& state, std::string_view host);
void emit_visibility(std::string_view host, bool open);
// The popup window's own events: its destruction tells the host it is closed.
platform::CloseResponse on_popup_window_event(std::string_view host,
                                              const platform::WindowEvent& event);

}  // namespace kes::mod_downloads::popup
