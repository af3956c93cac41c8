/*
 * Checks where dialogs, popups and notifications are placed, first as plain arithmetic and then
 * against the shell of the tabs fixture. The table test feeds rectangles and sizes to the geometry
 * functions and compares both coordinates of each result. The fixture tests create unfocused
 * windows, call a placement function with the shared state and read the position back from the
 * shell. The cascade origin is set by a call that takes no state, so the test that depends on it
 * sets it first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabs_fixture.h"
#include "win/tool_windows.h"
#include "win/win.h"
#include "win_popup/geometry.h"
#include "win_popup/win_popup.h"

namespace kes {
namespace {

namespace g = win_popup::geometry;
using platform::Point;
using platform::Rect;
using platform::Size;

// Every placement rule with the numbers the windows work is held to.
struct PlacementCase {
  const char* what;
  // Results that are sizes or single numbers are packed into a point too, so that one loop can
  // compare every case.
  Point got;
  Point want;
};

TEST(Placement, Table) {
  const Rect full_hd{0, 0, 1920, 1080};
  // The work area is 40 shorter than the monitor. With a cascade from {600, 300}, x becomes 640
  // and 640 + 1300 = 1940 passes 1920, so x wraps to 0; y becomes 340 and 340 + 700 = 1040 just
  // fits, so it stays.
  const Rect work{0, 0, 1920, 1040};
  const Rect host{100, 50, 1000, 700};
  // A notification here is 288 wide and 84 high: 300 + 1000 - 10 - 288 = 1002 from the right edge,
  // and 200 + 700 - 10 - 84 = 806 from the bottom. The last argument is the distance taken by
  // earlier ones, 89 for one of height 84 and 125 for one grown to 120, so 5 is left between two.
  const Rect notification_area{300, 200, 1000, 700};
  auto size_as_point = [](Size s) { return Point{s.width, s.height}; };
  const std::vector<PlacementCase> cases = {
      {"first window centred on the monitor",
       g::centre_on_monitor(full_hd, 1, {1300, 700}),
       {310, 190}},
      {"first window on a scale-2 monitor",
       g::centre_on_monitor({0, 0, 3840, 2160}, 2, {1300, 700}),
       {310, 190}},
      {"second window cascades 40 right and down",
       g::cascade_from({310, 190}, {1300, 700}, work),
       {350, 230}},
      {"cascade without a work area",
       g::cascade_from({900, 700}, {1300, 700}, std::nullopt),
       {940, 740}},
      {"cascade wraps on the axis that leaves the work area",
       g::cascade_from({600, 300}, {1300, 700}, work),
       {0, 340}},
      {"cascade wraps both axes", g::cascade_from({620, 340}, {1300, 700}, work), {0, 0}},
      {"configured width clamped to the monitor",
       size_as_point(g::fit_to_monitor({5000, 800}, {0, 0, 3840, 2160}, 2)),
       {1920, 800}},
      {"dialog centred over its host", g::centre_over(host, {400, 300}), {400, 250}},
      {"dialog as large as the host's extent", g::centre_over(host, {1200, 800}), {0, 0}},
      {"dialog larger than its host is not clamped", g::centre_over(host, {1400, 800}), {-100, 0}},
      {"host at 150 % taken as logical",
       Point{g::to_logical({300, 150, 1500, 1050}, 1.5).x,
             g::to_logical({300, 150, 1500, 1050}, 1.5).width},
       {200, 1000}},
      {"unusable scale counts as 1", Point{g::to_logical({300, 150, 10, 10}, 0).x, 0}, {300, 0}},
      {"permission popup inside the content corner", g::permission_popup_place({-30, 80}), {0, 90}},
      {"first notification top-right",
       g::notification_place(notification_area, "top-right", 10, 0),
       {1002, 210}},
      {"second notification below the first",
       g::notification_place(notification_area, "top-right", 10, 89),
       {1002, 299}},
      {"third after the first grew to 120",
       g::notification_place(notification_area, "top-right", 10, 125 + 89),
       {1002, 424}},
      {"bottom-left first",
       g::notification_place(notification_area, "bottom-left", 10, 0),
       {310, 806}},
      {"bottom-left second",
       g::notification_place(notification_area, "bottom-left", 10, 89),
       {310, 717}},
      {"capitals are top-right",
       g::notification_place(notification_area, "Top-Left", 10, 0),
       {1002, 210}},
      {"negative offset goes beyond the edge",
       g::notification_place(notification_area, "top-left", -5, 0),
       {295, 195}},
      {"anchor shifted by the uncovered inner height",
       [] {
         // The 730 less the 700 of the inner height leaves 30, which is added to the anchor's y:
         // 200 + 30 = 230.
         Rect r = g::notification_reference_from_anchor({300, 200}, {0, 0, 1000, 700}, 730, 700);
         return Point{r.x, r.y};
       }(),
       {300, 230}},
      {"a page taller than the window shifts nothing",
       [] {
         // 600 - 700 is negative and counts as no shift, so just the rectangle's own 5 and 6 are
         // added to the anchor.
         Rect r = g::notification_reference_from_anchor({300, 200}, {5, 6, 1000, 700}, 600, 700);
         return Point{r.x, r.y};
       }(),
       {305, 206}},
      {"bottom notification grows upward", Point{g::resized_top(806, 84, 130), 0}, {760, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(c.got.x, c.want.x) << c.what;
    EXPECT_DOUBLE_EQ(c.got.y, c.want.y) << c.what;
  }
  // The match is on the prefix "bottom", so any ending is accepted, but a shorter word is not.
  EXPECT_TRUE(g::resizes_upward("bottom-right"));
  EXPECT_TRUE(g::resizes_upward("bottom"));
  EXPECT_TRUE(g::resizes_upward("bottomless"));
  EXPECT_FALSE(g::resizes_upward("botto"));
  EXPECT_FALSE(g::resizes_upward("top-right"));
}

class Popups : public testing::TabsFixture {
 protected:
  // Creates the window without focus, because centring looks for the focused browser window and a
  // popup taking the focus would change the answer.
  void popup(const std::string& label, Size size = {300, 200}) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.inner_size = size;
    spec.focused = false;
    ASSERT_TRUE(shell.create_window(std::move(spec)));
  }
  Point position(const std::string& label) {
    auto w = shell.window(label);
    // A missing window gives {-1, -1}, which none of the expected places equals, so it fails the
    // comparison instead of crashing.
    return w ? w->geometry.outer_position : Point{-1, -1};
  }
};

TEST_F(Popups, LabelsCarryKindNumberAndHost) {
  // Popups and browser windows draw on one counter: the popup takes 1, the window label 2 and the
  // next popup 3.
  EXPECT_EQ(*win_popup::popup_label(state, "popup-toast", "win-1"), "popup-toast-1-win-1");
  EXPECT_EQ(*app::next_window_label(state), "win-2");
  EXPECT_EQ(*win_popup::popup_label(state, "popup-toast", "win-1"), "popup-toast-3-win-1");
}

TEST_F(Popups, FindPopupMatchesKindAndHostExactly) {
  popup("popup-downloads-7-win-12");
  popup("popup-password-7-win-1");
  // One popup has the right kind but belongs to win-12, of which win-1 is a prefix; the other has
  // the right host but another kind. Neither may match.
  EXPECT_EQ(win_popup::find_popup(state, "popup-downloads", "win-1"), std::nullopt);
  popup("popup-downloads-7-win-1");
  EXPECT_EQ(win_popup::find_popup(state, "popup-downloads", "win-1"), "popup-downloads-7-win-1");
  EXPECT_EQ(win_popup::find_popup(state, "popup-password", "win-12"), std::nullopt);
}

TEST_F(Popups, CentringWithoutBrowserWindowUsesTheCascadeOrigin) {
  win::set_cascade_origin({0, 0});
  popup("dialog-a");
  // No browser window exists, so the dialog goes 40 right and down of the origin, as a cascaded
  // window would.
  win::center_on_host(state, "dialog-a");
  EXPECT_EQ(position("dialog-a"), (Point{40, 40}));
  win::set_cascade_origin({200, 100});
  win::center_on_host(state, "dialog-a");
  EXPECT_EQ(position("dialog-a"), (Point{240, 140}));
  // The origin is read, not moved.
  EXPECT_EQ(win::cascade_origin(), (Point{200, 100}));
}

TEST_F(Popups, CentringOverTheFocusedElseTheFirstWindow) {
  std::string w1 = window();
  std::string w2 = window();
  ASSERT_TRUE(shell.set_window_position(w2, {500, 300}));
  popup("dialog-a", {400, 300});
  // Focus in w2 (the last one made).
  win::center_on_host(state, "dialog-a");
  // The host is 1200 by 800, so a 400 by 300 dialog sits (1200 - 400) / 2 = 400 and (800 - 300) /
  // 2 = 250 inside its corner.
  EXPECT_EQ(position("dialog-a"), (Point{500 + 400, 300 + 250}));
  // Focus in another program: the first entry of the table.
  shell.fire_window_event({platform::WindowEventKind::Unfocused, w2, {}, {}});
  win::center_on_host(state, "dialog-a");
  EXPECT_EQ(position("dialog-a"), (Point{100 + 400, 50 + 250}));
  // A host gone meanwhile leaves the window where it is.
  ASSERT_TRUE(shell.destroy_window(w1));
  // Moved to a place that no centring would give, so that staying put can be told from being
  // centred again.
  ASSERT_TRUE(shell.set_window_position("dialog-a", {7, 7}));
  win::center_on_host(state, "dialog-a");
  EXPECT_EQ(position("dialog-a"), (Point{7, 7}));
}

TEST_F(Popups, HostInnerHeightAndThePermissionPopup) {
  // A label without a window has height 0 and is not an error.
  EXPECT_EQ(win_popup::host_inner_height(state, "win-9"), 0.0);
  std::string w = window();
  EXPECT_EQ(win_popup::host_inner_height(state, w), 800.0);

  // No popup: nothing moves, nothing fails.
  win_popup::place_permission_popup(state, w);
  popup("popup-permission-5-" + w);
  app::set_content_rect(state, w, 0, 76, 0, 600, 0);
  win_popup::place_permission_popup(state, w);
  auto bounds = app::tab_content_bounds(state, w);
  ASSERT_TRUE(bounds);
  // The popup is found by kind and host, whatever its number, and sits 10 inside the corner of the
  // content bounds on both axes.
  EXPECT_EQ(position("popup-permission-5-" + w), (Point{bounds->x + 10, bounds->y + 10}));
}

}  // namespace
}  // namespace kes
