// Screenshots: a desktop region read from the screen, a cut from a web view's own rendering, the
// picture of a tab, and saving into the screenshot folder with the clipboard copy. Nothing here
// keeps state; every routine may run on any worker thread (never on the main thread, whose loop
// delivers the snapshots they wait for).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/types.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_screenshot::capture {

// Regions above this many pixels are refused before anything is allocated.
inline constexpr std::uint64_t kMaxRegionPixels = std::uint64_t(1) << 28;

// PNG of a desktop rectangle in physical pixels, monitor by monitor; what no monitor covers stays
// transparent black. "选区无效" for an empty or oversized region, "选区不在任何屏幕范围内" when no
// monitor meets it.
Result<std::string> capture_region(std::int32_t x, std::int32_t y, std::uint32_t width,
                                   std::uint32_t height);

// Cuts a rectangle given in the window's logical pixels out of the PNG snapshot of its client
// area. `window` is where that client area lies and its scale (none: scale 1, width unknown).
Result<std::string> crop_snapshot(std::string_view png, std::int32_t x, std::int32_t y,
                                  std::uint32_t width, std::uint32_t height,
                                  const std::optional<platform::ScreenArea>& window);

// Where a tab's page lies on the desktop: its own web view's client area, or, for a page the
// chrome draws, the chrome's content region. The error is the shell's text.
Result<platform::ScreenArea> tab_screen_area(app::AppState& state, std::string_view tab_id);

// The visible page of a tab as PNG at the device scale (the client area's physical size), from
// the web view's own rendering: overlays and menus above it are never in it. A tab without a web
// view of its own is cut from its window's chrome at the content region.
Result<std::string> capture_window_area(app::AppState& state, std::string_view tab_id);

// Writes "screenshot-%Y%m%d-%H%M%S.png" (made unique) into the screenshot folder, created when
// missing, then hands the same bytes to the clipboard; the saved path, or the error text.
Result<std::string> save_screenshot(app::AppState& state, std::string png);

// The active tab of a browser window, captured and saved; the outcome goes to that window as
// "tab://screenshot-saved" (the path) or "tab://screenshot-failed" (the text).
void capture_active_tab(app::AppState& state, std::string_view window_label);

}  // namespace kes::mod_screenshot::capture
