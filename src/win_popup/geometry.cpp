/*
 * Pure arithmetic that decides where browser windows, permission popups and notifications go.
 * Monitor bounds arrive in physical pixels and pass through to_logical before they meet a window
 * size; the other functions work on logical values directly. For notifications, an optional anchor
 * first becomes a reference rectangle, notification_place picks the corner within it, and the
 * resize pair corrects the top edge later. Nothing here keeps state, so calls may come in any
 * order and from any thread.
 */
#include "win_popup/geometry.h"

#include <algorithm>
#include <cmath>

namespace kes::win_popup::geometry {

// Infinity is rejected as well, since dividing by it would collapse a monitor to size 0.
double usable_scale(double scale) {
  return std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

platform::Rect to_logical(platform::Rect physical, double scale) {
  double s = usable_scale(scale);
  return {physical.x / s, physical.y / s, physical.width / s, physical.height / s};
}

platform::Size fit_to_monitor(platform::Size configured, platform::Rect monitor_physical,
                              double monitor_scale) {
  platform::Rect m = to_logical(monitor_physical, monitor_scale);
  // Each side is cut on its own and the proportions are not kept: 1200 x 800 on a monitor of 1366
  // x 768 at scale 1 becomes 1200 x 768.
  return {std::min(configured.width, m.width), std::min(configured.height, m.height)};
}

platform::Point centre_on_monitor(platform::Rect monitor_physical, double monitor_scale,
                                  platform::Size outer) {
  // A monitor of 3840 x 2160 at scale 2 is 1920 x 1080 logical, so a 1200 x 800 window at monitor
  // origin 0, 0 goes to (360, 140).
  platform::Rect m = to_logical(monitor_physical, monitor_scale);
  return {m.x + (m.width - outer.width) * 0.5, m.y + (m.height - outer.height) * 0.5};
}

namespace {
// With the area 0 to 1920 and an extent of 1200, an origin of 100 gives 140, while 700 would give
// 740 and end at 1940, so it starts again at 0. A window that ends exactly on the far edge still
// fits.
double step_axis(double origin, double extent, std::optional<std::pair<double, double>> area) {
  double next = origin + kCascadeStep;
  if (!area) return next;
  auto [near, far] = *area;
  if (next < near || next + extent > far) return near;
  return next;
}
}  // namespace

platform::Point cascade_from(platform::Point origin, platform::Size outer,
                             std::optional<platform::Rect> work_area) {
  // Each axis is decided separately, so a window that runs out of height restarts at the top while
  // it keeps moving right.
  std::optional<std::pair<double, double>> xs, ys;
  if (work_area) {
    xs = std::pair{work_area->x, work_area->x + work_area->width};
    ys = std::pair{work_area->y, work_area->y + work_area->height};
  }
  return {step_axis(origin.x, outer.width, xs), step_axis(origin.y, outer.height, ys)};
}

platform::Point centre_over(platform::Rect host, platform::Size window) {
  return {host.x + (host.width - window.width) * 0.5, host.y + (host.height - window.height) * 0.5};
}

platform::Point permission_popup_place(platform::Point content_origin) {
  return {std::max(content_origin.x + kPermissionInset, 0.0),
          std::max(content_origin.y + kPermissionInset, 0.0)};
}

platform::Rect notification_reference_from_anchor(platform::Point host_inner, platform::Rect anchor,
                                                  double host_inner_height, double page_inner_h) {
  // A page that reports more height than the host has would give a negative shift, hence the floor
  // at 0. With 800 and 724 the page starts 76 below the inner area's top, and an anchor at y 20
  // over a host at y 50 lands at 146.
  double uncovered = std::max(host_inner_height - page_inner_h, 0.0);
  return {host_inner.x + anchor.x, host_inner.y + anchor.y + uncovered, anchor.width,
          anchor.height};
}

bool notification_bottom(std::string_view position) {
  return position == "bottom-right" || position == "bottom-left";
}
bool notification_left(std::string_view position) {
  return position == "top-left" || position == "bottom-left";
}

// With the reference (100, 50, 1200, 800) and offset 10, the first top-right notification goes to
// (1002, 60). With 89 already taken the next one goes to y 149, and in a bottom corner to 50 + 800
// - 10 - 89 - 84 = 667. The default height is assumed here, because the page has not measured
// itself yet.
platform::Point notification_place(platform::Rect r, std::string_view position, double offset,
                                   double stack) {
  double x =
      notification_left(position) ? r.x + offset : r.x + r.width - kNotificationWidth - offset;
  double y = notification_bottom(position) ? r.y + r.height - offset - stack - kNotificationHeight
                                           : r.y + offset + stack;
  return {x, y};
}

bool resizes_upward(std::string_view position) {
  return position.size() >= 6 && position.starts_with("bottom");
}

// The sum of top and height stays the same: top 756 with height 84 ends at 840, and growing to 120
// gives top 720, which again ends at 840.
double resized_top(double top, double old_height, double new_height) {
  return top + old_height - new_height;
}

}  // namespace kes::win_popup::geometry
