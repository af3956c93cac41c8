/*
 * Opens notification popups over a host window of known geometry and checks where they land, what
 * they carry and what remains after a failure or a close. The fixture's open() sends a JSON
 * request and finds the new window by comparing the label lists before and after, since the call
 * itself is used only for its error. Positions depend on the notifications already stacked in the
 * state, so the placement table clears both windows and stacks before each story. The last test
 * runs openings on a worker while the main thread pumps the shell, resizing and destroying what
 * appears.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tabs_fixture.h"
#include "win_notification/win_notification.h"

namespace kes {
namespace {

using platform::Point;

class Notifications : public testing::TabsFixture {
 protected:
  void SetUp() override {
    // The base has to be set up first, as window() works on the shell and state it provides.
    TabsFixture::SetUp();
    host = window();
    platform::WindowGeometry g = shell.window(host)->geometry;
    // Inner and outer rectangles are made equal, so there is no frame to account for: the expected
    // places follow from 300, 200, 1000 and 700 alone.
    g.inner_position = g.outer_position = {300, 200};
    g.inner_size = g.outer_size = {1000, 700};
    ASSERT_TRUE(shell.set_geometry(host, g));
  }
  // Opens one; answers its label ("" when it failed, the error kept in `last_error`).
  std::string open(std::string extra = "", bool with_anchor = true) {
    std::string text = R"({"message":"m")";
    // The default anchor covers the whole inner area and innerH equals its height, so neither
    // shifts the result unless a test overrides it. Extra fields are appended as raw JSON members.
    if (with_anchor) text += R"(,"anchor":{"x":0,"y":0,"w":1000,"h":700},"innerH":700)";
    if (!extra.empty()) text += "," + extra;
    text += "}";
    auto before = shell.window_labels();
    auto r = win_notification::open_notification(state, host, *json::parse(text));
    last_error = r ? "" : r.error();
    for (const auto& l : shell.window_labels())
      if (std::find(before.begin(), before.end(), l) == before.end()) return l;
    return "";
  }
  Point at(const std::string& label) {
    auto w = shell.window(label);
    // A window that is gone gives -1, -1, which matches no expected place because those are all
    // zero or more.
    return w ? w->geometry.outer_position : Point{-1, -1};
  }
  std::string host;
  std::string last_error;
};

// The placement rules, each case a short story ending in the place of its last notification.
TEST_F(Notifications, PlacementTable) {
  // A story may open several notifications, but only the one whose label it returns is compared
  // with the wanted place.
  struct Case {
    const char* what;
    std::function<std::string()> story;
    Point want;
  };
  // Base case: x is 300 + 1000 - 288 - 10 = 1002 and y is 200 + 10 = 210, for a window of 288 by
  // 84 with a margin of 10. An offset replaces that margin: -400 gives -100 and -200, both clamped
  // to 0. With innerH at 650, the missing 50 is added to y, giving 260.
  const std::vector<Case> cases = {
      {"first default", [this] { return open(); }, {1002, 210}},
      {"second below the first",
       [this] {
         // Neighbours in a stack are 5 apart: 210 + 84 + 5 = 299.
         open();
         return open();
       },
       {1002, 299}},
      {"third after the first grew to 120",
       [this] {
         // The sum uses current heights, not the initial one: 210 + 120 + 5 + 84 + 5 = 424.
         auto first = open();
         open();
         win_notification::set_notification_height(state, first, 120);
         return open();
       },
       {1002, 424}},
      {"bottom-left first", [this] { return open(R"("position":"bottom-left")"); }, {310, 806}},
      {"bottom-left second",
       [this] {
         // The first sits at 200 + 700 - 84 - 10 = 806, and the stack goes upward from there: 806
         // - 84 - 5 = 717.
         open(R"("position":"bottom-left")");
         return open(R"("position":"bottom-left")");
       },
       {310, 717}},
      {"after the first of two closed, only the second counts",
       [this] {
         // Destroying the window must also take it out of the stack; were it still counted, the
         // new one would land at 388 instead of 299.
         auto first = open();
         open();
         (void)shell.destroy_window(first);
         return open();
       },
       {1002, 299}},
      {"bottom-aligned grows upward",
       [this] {
         // The bottom edge stays at 890: 806 + 84 before, 760 + 130 after.
         auto n = open(R"("position":"bottom-right")");
         win_notification::set_notification_height(state, n, 130);
         return n;
       },
       {1002, 806 - 46}},
      {"top-aligned grows downward",
       [this] {
         auto n = open();
         win_notification::set_notification_height(state, n, 130);
         return n;
       },
       {1002, 210}},
      {"capitals are top-right in a stack of their own",
       [this] {
         // The default notification that follows gets 210 and not 299, so the oddly spelled
         // position is not counted in the same stack.
         open(R"("position":"Top-Left")");
         return open();
       },
       {1002, 210}},
      {"negative places clamp at 0 per axis",
       [this] { return open(R"("position":"top-left","offset":-400)"); },
       {0, 0}},
      {"offset as text is ignored", [this] { return open(R"("offset":"30")"); }, {1002, 210}},
      {"negative offset goes beyond the edge",
       [this] { return open(R"("position":"top-left","offset":-5)"); },
       {295, 195}},
      {"anchor as an array: the host's inner area and content inset",
       [this] {
         // With no usable anchor object, y becomes 200 + 30 + 10 = 240. Nothing in the loop below
         // resets this rectangle, so it stays on the host for the cases that follow.
         app::set_content_rect(state, host, 0, 76, 0, 600, 30);
         return open(R"("anchor":[1,2])", false);
       },
       {1002, 240}},
      {"innerH short of the window shifts the anchor down",
       [this] { return open(R"("innerH":650)"); },
       {1002, 260}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each story over fresh stacks.
    for (const auto& l : shell.window_labels())
      if (l != host) (void)shell.destroy_window(l);
    (void)state.notification_windows.with([](auto& s) { s.clear(); });
    std::string label = c.story();
    // Ends the whole table at the first story that could not open its window, since there would be
    // no place to compare.
    ASSERT_FALSE(label.empty()) << last_error;
    EXPECT_EQ(at(label), c.want);
  }
}

TEST_F(Notifications, TheWindowAndItsPayload) {
  // The request names win-99, but the stored payload must carry the real host, as checked below.
  auto label = open(R"("id":7,"winId":"win-99","title":"t")");
  EXPECT_TRUE(label.starts_with("popup-notification-")) << label;
  EXPECT_TRUE(label.ends_with("-" + host));
  auto w = shell.window(label);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->geometry.inner_size, (platform::Size{288, 84}));
  EXPECT_FALSE(w->spec.resizable);
  EXPECT_FALSE(w->spec.decorations);
  EXPECT_FALSE(w->spec.shadow);
  EXPECT_TRUE(w->spec.always_on_top);
  EXPECT_TRUE(w->spec.skip_taskbar);
  EXPECT_FALSE(w->spec.accepts_focus);
  EXPECT_FALSE(w->geometry.focused);
  EXPECT_TRUE(w->spec.transparent);
  EXPECT_EQ(w->spec.background_rgba, 0u);
  EXPECT_TRUE(w->geometry.visible);
  // The host's own window keeps the focus.
  EXPECT_TRUE(shell.window(host)->geometry.focused);

  json::Value payload = win_notification::notification_payload(state, label);
  // A missing winId is compared as null, so it shows up as a mismatch and not as a null
  // dereference.
  EXPECT_EQ(json::to_string(payload.find("winId") ? *payload.find("winId") : json::Value()),
            "\"" + host + "\"");
  EXPECT_EQ(payload.find("title")->as_string(), "t");
  // Read twice, the same; gone with its window, whose host hears of it.
  EXPECT_EQ(json::to_string(win_notification::notification_payload(state, label)),
            json::to_string(payload));
  ASSERT_TRUE(shell.destroy_window(label));
  EXPECT_TRUE(win_notification::notification_payload(state, label).is_null());
  EXPECT_EQ(events().back(), "notification-closed " + host + R"( {"id":7})");
  EXPECT_TRUE(win_notification::notification_payload(state, "win-42").is_null());
}

TEST_F(Notifications, Failures) {
  // Missing, empty and non-text messages all give the same error.
  for (const char* options : {R"({})", R"({"message":""})", R"({"message":3})"}) {
    auto r = win_notification::open_notification(state, host, *json::parse(options));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "notification 缺少 message");
  }
  // Nothing was numbered meanwhile.
  EXPECT_EQ(*app::next_window_label(state), "win-2");
  auto no_host =
      win_notification::open_notification(state, "win-9", *json::parse(R"({"message":"m"})"));
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error(), "宿主窗口不存在");

  // The shell's own reason is not passed on; the caller sees the fixed message. The payload and
  // the stack slot must both be undone, or the next notification would land one place lower.
  shell.fail_next("create_window", "no display");
  EXPECT_EQ(open(), "");
  EXPECT_EQ(last_error, "notification 窗口创建失败");
  EXPECT_TRUE(*state.notification_payloads.with([](auto& p) { return p.empty(); }));
  // No slot was left behind: the next one takes the first place.
  EXPECT_EQ(at(open()), (Point{1002, 210}));

  // Heights of unknown labels change nothing; the native path drops its errors.
  win_notification::set_notification_height(state, "popup-notification-99-" + host, 300);
  win_notification::notify_on_main_thread(state, "win-9", "t", "m", "error");
  win_notification::notify_on_main_thread(state, host, "导入书签", "done", "success");
  bool found = false;
  // This path hands back no label, so the notification is looked up by the title in its payload.
  for (const auto& l : shell.window_labels()) {
    auto p = win_notification::notification_payload(state, l);
    if (p.is_object() && p.find("title") && p.find("title")->as_string() == "导入书签")
      found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(Notifications, ToastPayloadStaysAfterReading) {
  EXPECT_TRUE(win_notification::toast_payload(state).is_null());
  // Two reads after one put give the same text, so reading does not consume the payload.
  ASSERT_TRUE(state.toast_payload.put(*json::parse(R"({"text":"hi"})")));
  EXPECT_EQ(json::to_string(win_notification::toast_payload(state)), R"({"text":"hi"})");
  EXPECT_EQ(json::to_string(win_notification::toast_payload(state)), R"({"text":"hi"})");
}

// A worker opens many while the main thread resizes and destroys them: every opening finishes.
TEST_F(Notifications, WorkerOpeningWhileTheMainThreadResizesAndDestroys) {
  std::atomic<int> opened{0};
  std::atomic<bool> done{false};
  runtime::spawn([&] {
    // The flag is set only after the last opening, so once the main thread sees it, the counter is
    // final.
    for (int i = 0; i < 200; ++i) {
      if (win_notification::open_notification(state, host, *json::parse(R"({"message":"m"})")))
        ++opened;
    }
    done = true;
  });
  int rounds = 0;
  // The cap on rounds turns a worker that never finishes into a failed check instead of a test
  // that hangs.
  while (!done && rounds++ < 200000) {
    shell.run_pending();
    for (const auto& l : shell.window_labels()) {
      // The host must survive, because each opening by the worker needs it.
      if (!l.starts_with("popup-notification-")) continue;
      win_notification::set_notification_height(state, l, 100);
      (void)shell.destroy_window(l);
    }
    std::this_thread::yield();
  }
  EXPECT_TRUE(done.load());
  EXPECT_EQ(opened.load(), 200);
}

}  // namespace
}  // namespace kes
