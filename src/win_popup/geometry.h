// Placement arithmetic of browser windows and their auxiliary windows, free of any window: the
// callers read the geometry, these functions decide where things go. Inputs are what the shell
// reports (monitor bounds in physical pixels with their scale factor, window rectangles in
// logical pixels); every result is in logical pixels.
#pragma once

#include <optional>
#include <string_view>

#include "platform/types.h"

namespace kes::win_popup::geometry {

// Distance between one new browser window's corner and the next one's.
inline constexpr double kCascadeStep = 40;
inline constexpr double kNotificationWidth = 288;
inline constexpr double kNotificationHeight = 84;
inline constexpr double kNotificationOffset = 10;
inline constexpr double kNotificationGap = 5;
inline constexpr double kPermissionInset = 10;

// A scale factor that cannot be used (0, negative, NaN) counts as 1.
double usable_scale(double scale);

// Physical position and size divided by the scale factor.
platform::Rect to_logical(platform::Rect physical, double scale);

// The configured inner size, each side at most the monitor's logical extent.
platform::Size fit_to_monitor(platform::Size configured, platform::Rect monitor_physical,
                              double monitor_scale);

// The first browser window: centred on the monitor's full bounds by its outer size.
platform::Point centre_on_monitor(platform::Rect monitor_physical, double monitor_scale,
                                  platform::Size outer);

// The next browser window's corner: 40 right of and below `origin`. With a work area known, each
// axis whose outer rectangle would leave the work area starts again at the work area's near edge.
platform::Point cascade_from(platform::Point origin, platform::Size outer,
                             std::optional<platform::Rect> work_area_logical);

// Centres `window` over `host`, unclamped (a larger window goes above and left of the host).
platform::Point centre_over(platform::Rect host, platform::Size window);

// The permission popup sits 10 inside the content area's corner, never at a negative position.
platform::Point permission_popup_place(platform::Point content_origin);

// Where a notification's stack is measured from: the anchor in the host page's coordinates,
// shifted by the host's inner position and by the part of the inner area the page does not
// cover (inner height minus the page's innerH, not below 0).
platform::Rect notification_reference_from_anchor(platform::Point host_inner, platform::Rect anchor,
                                                  double host_inner_height, double page_inner_h);

// The corner named by `position` (exact, case-sensitive: "top-left", "bottom-right",
// "bottom-left"; anything else is top-right).
bool notification_bottom(std::string_view position);
bool notification_left(std::string_view position);

// The new notification's top-left corner; `stack` is the sum of (height + gap) of the open ones.
// Unclamped; the opener clamps each coordinate at 0.
platform::Point notification_place(platform::Rect reference, std::string_view position,
                                   double offset, double stack);

// Bottom-aligned notifications keep their bottom edge when their height changes.
bool resizes_upward(std::string_view position);
double resized_top(double top, double old_height, double new_height);

}  // namespace kes::win_popup::geometry
