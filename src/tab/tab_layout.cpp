// The content rectangle the chrome page reports, and the placement of a window's tab web views on
// it.
#include <algorithm>
#include <cmath>

#include "platform/shell.h"
#include "tab/tabs.h"

namespace kes::app {
namespace {

double stored(double value) {
  return std::isfinite(value) && value > 0 ? value : 0;
}

struct Placement {
  platform::Rect bounds;         // screen-logical
  platform::Point inner_origin;  // the window's inner position, screen-logical
};

// No value when the window is gone, its geometry cannot be read, or it has no entry in the state.
std::optional<Placement> placement(AppState& state, std::string_view window_label) {
  auto& shell = platform::shell();
  if (!shell.has_window(window_label)) return std::nullopt;
  // The shell answers logical geometry (physical values divided by the scale factor).
  auto geometry = shell.window_geometry(window_label);
  if (!geometry) return std::nullopt;
  struct Rect {
    double left, top, width, height;
  };
  auto rect = state.windows.with([&](std::vector<WindowTabs>& windows) -> std::optional<Rect> {
    for (const auto& w : windows)
      if (w.label == window_label) return Rect{w.left, w.top, w.width, w.height};
    return std::nullopt;
  });
  if (!rect || !*rect) return std::nullopt;
  const Rect& r = **rect;
  const auto& inner = geometry->inner_position;
  const auto& size = geometry->inner_size;
  Placement p;
  p.inner_origin = inner;
  p.bounds.x = inner.x + r.left;
  p.bounds.y = inner.y + r.top;
  // Width 0 means the whole inner width, while height 0 stays 0. With an inner area of 1200 by 800
  // at (100, 50) and a stored rectangle of left 0, top 80, width 0, height 900, the result is
  // (100, 130), 1200 wide and min(900, 720) = 720 high. A window shorter than top gives height 0,
  // not a negative one.
  p.bounds.width = r.width > 0 ? r.width : size.width;
  p.bounds.height = std::max(0.0, std::min(r.height, size.height - r.top));
  return p;
}

}  // namespace

void set_content_rect(AppState& state, std::string_view window_label, double left, double top,
                      double width, double height, double inset) {
  kes::ignore(state.windows.with([&](std::vector<WindowTabs>& windows) {
    for (auto& w : windows) {
      if (w.label != window_label) continue;
      w.left = stored(left);
      w.top = stored(top);
      w.width = stored(width);
      w.height = stored(height);
      w.inset = stored(inset);
      return;
    }
  }),
              "only a poisoned lock fails, and the state is past help then");
  // Runs after the locked call has ended, because the layout takes the windows lock itself.
  layout_window_tabs(state, window_label);
}

void set_address_bar_rect(AppState& state, std::string_view window_label, double right,
                          double bottom) {
  // Only stored: the placement of web views does not read these two values, so no layout follows.
  kes::ignore(state.windows.with([&](std::vector<WindowTabs>& windows) {
    for (auto& w : windows) {
      if (w.label != window_label) continue;
      w.address_bar_right = stored(right);
      w.address_bar_bottom = stored(bottom);
      return;
    }
  }),
              "only a poisoned lock fails, and the state is past help then");
}

// The answer is in screen coordinates; build_tab_webview subtracts the window's inner position
// before handing it to the shell.
std::optional<platform::Rect> tab_content_bounds(AppState& state, std::string_view window_label) {
  auto p = placement(state, window_label);
  if (!p) return std::nullopt;
  return p->bounds;
}

void layout_window_tabs(AppState& state, std::string_view window_label) {
  auto p = placement(state, window_label);
  if (!p) return;
  // The ids are copied first so that the lock is not held during the shell calls.
  std::vector<std::string> ids;
  kes::ignore(state.windows.with([&](std::vector<WindowTabs>& windows) {
    for (const auto& w : windows) {
      if (w.label != window_label) continue;
      for (const auto& t : w.tabs) ids.push_back(t.id);
      return;
    }
  }),
              "only a poisoned lock fails, and the state is past help then");
  auto& shell = platform::shell();
  for (const auto& id : ids) {
    // Internal pages and tabs not built yet have no view to place.
    if (!shell.has_webview(id)) continue;
    // The correction is a height to take off this tab's view, 0 when none is recorded: 720 with a
    // correction of 30 gives 690.
    auto correction = state.tab_insets.with([&](std::map<std::string, double>& insets) {
      auto it = insets.find(id);
      return it == insets.end() ? 0.0 : it->second;
    });
    // Taking off the origin that placement added leaves the rectangle relative to the window, (0,
    // 80) in a window at (100, 50) with top 80.
    platform::Rect rect{p->bounds.x - p->inner_origin.x, p->bounds.y - p->inner_origin.y,
                        p->bounds.width,
                        std::max(0.0, p->bounds.height - (correction ? *correction : 0.0))};
    kes::ignore(shell.set_webview_bounds(id, rect), "the web view may have closed meanwhile");
  }
}

}  // namespace kes::app
