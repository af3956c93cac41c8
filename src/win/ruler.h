// The pixel ruler: one see-through, undecorated, always-on-top window app-ruler whose page draws
// a pixel grid. Choosing it again brings the open one forward unchanged.
#pragma once

#include <optional>
#include <string_view>

#include "platform/types.h"

namespace kes::app {
class AppState;
}

namespace kes::win {

inline constexpr std::string_view kRulerLabel = "app-ruler";
// Where the ruler's page reads the screen it lies over, on the front end's own host.
inline constexpr std::string_view kRulerBackdropPath = "/ruler-backdrop";
// Sent to the ruler's page whenever its window moved.
inline constexpr std::string_view kRulerMovedEvent = "ruler://moved";
// Sent to the ruler's page once the screen beneath it has been read (or could not be).
inline constexpr std::string_view kRulerBackdropEvent = "ruler://backdrop";

// Opens or brings forward the ruler; every failure is dropped.
void open_ruler_window(app::AppState& state);

// On a desktop that does not composite, a see-through window shows nothing of what lies beneath
// it, so the ruler's page draws the screen as it was when the ruler opened: the request of the
// ruler's own page for kRulerBackdropPath is answered with those pixels (a PNG; the size and the
// physical place of the top-left corner in headers), or a 204 while the screen is still being
// read. None for any other request; a 404 for the ruler's page where no capture was taken (a
// compositing desktop, a failed read).
std::optional<platform::SchemeResponse> serve_ruler_backdrop(
    const platform::SchemeRequest& request);

}  // namespace kes::win
