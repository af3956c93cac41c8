// Region screenshots: the overlay windows the user draws a rectangle on (one per monitor for the
// screen, one over the tab's page), their removal, and the two confirming commands' bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_screenshot::region {

inline constexpr std::string_view kOverlayTitle = "截图";

// Where an overlay's page reads the screen it lies over, on the front end's own host.
inline constexpr std::string_view kOverlayBackdropPath = "/region-backdrop";

// "screenshot-" + winId + "-": every screen-region overlay of that browser window.
std::string overlay_prefix(std::string_view win_id);
// "page-region-" + tabId.
std::string page_overlay_label(std::string_view tab_id);

// One overlay per monitor that has none yet, over the monitor in its logical units; the first
// gets the keyboard. Stops quietly at the first failure.
void open_region_overlays(app::AppState& state, std::string_view win_id);
// One overlay over the tab's page, unless it has one already. Stops quietly on failure.
void open_page_region_overlay(app::AppState& state, std::string_view tab_id);
// On a desktop that does not composite, a see-through window shows nothing of what lies beneath
// it, so an overlay's page draws what it selects from: the screen (or the tab's rendering) as
// read before the overlay showed. The request of an open overlay's own page for
// kOverlayBackdropPath is answered with those pixels (raw RGBA rows; the size and the physical
// place of the top-left corner in headers); a 404 for an overlay without one (a compositing
// desktop); none for any other request.
std::optional<platform::SchemeResponse> serve_overlay_backdrop(
    const platform::SchemeRequest& request);

// Destroys the overlays; the first failure's text.
Result<void> close_overlays(app::AppState& state, std::string_view win_id);
Result<void> close_page_overlays(app::AppState& state, std::string_view tab_id);

// A region in physical desktop pixels.
struct PhysicalRegion {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalRegion&) const = default;
};

// The overlay page's selection (logical desktop units) in physical pixels, by the calling
// overlay's monitor (the trailing index of `caller_label` under the window's prefix), else the
// monitor whose logical rectangle holds (x, y), else unchanged.
PhysicalRegion to_physical(const std::vector<platform::Monitor>& monitors,
                           std::string_view caller_label, std::string_view win_id, std::int32_t x,
                           std::int32_t y, std::uint32_t width, std::uint32_t height);

// screenshot_region_capture: hides the window's overlays (waiting for them to leave the screen,
// at most 1 s), pauses 150 ms, reads the screen, saves, destroys the overlays and tells winId.
Result<std::string> region_capture(app::AppState& state, std::string_view caller_label,
                                   std::string_view win_id, std::int32_t x, std::int32_t y,
                                   std::uint32_t width, std::uint32_t height);

// screenshot_page_region: the selection (the tab's logical pixels) cut from the tab's own
// rendering, saved, and told to the tab's browser window. Failures before saving tell nobody.
Result<std::string> page_region_capture(app::AppState& state, std::string_view tab_id,
                                        std::int32_t x, std::int32_t y, std::uint32_t width,
                                        std::uint32_t height);

}  // namespace kes::mod_screenshot::region
