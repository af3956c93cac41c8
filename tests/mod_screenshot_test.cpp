// Screenshots on the headless shell, whose screen is a pattern that tells every pixel's place:
// region capture and cuts, the unit conversion, saving with the clipboard copy, the overlays and
// the region commands, the tab capture, the image editor's hand-over and the picture commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "commands/dispatch.h"
#include "handler_image/handler_image.h"
#include "mod_clipboard/platform.h"
#include "mod_image_edit/window.h"
#include "mod_screenshot/capture.h"
#include "mod_screenshot/menu.h"
#include "mod_screenshot/region.h"
#include "settings/settings.h"
#include "support/file_helpers.h"
#include "support/wait.h"
#include "tabs_fixture.h"
#include "util/base64.h"
#include "util/png.h"
#include "util/webp.h"

namespace kes::mod_screenshot {
namespace {

namespace fs = std::filesystem;
using platform::Monitor;
using platform::Rect;

Monitor monitor(double x, double y, double w, double h, double scale = 1.0) {
  Monitor m;
  m.physical = {x, y, w, h};
  m.work_area = m.physical;
  m.scale_factor = scale;
  return m;
}

std::array<std::uint8_t, 4> pixel(const png::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t(y) * image.width + x) * 4;
  return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
}

constexpr std::array<std::uint8_t, 4> kClear = {0, 0, 0, 0};
constexpr double kMenuBarRows = platform::kMenuBarHeight;

using test::slurp;

class ScreenshotTest : public testing::TabsFixture {
 protected:
  void SetUp() override {
    TabsFixture::SetUp();
    root_ = test::fresh_test_dir("kes-shots");
    shots_ = root_ / "shots";
    set_setting("screenshot.save_dir", "  " + shots_.string() + "  ");
    commands::unbind_all();
    ASSERT_TRUE(commands::bind_screenshot());
    ASSERT_TRUE(commands::bind_images());
  }
  void TearDown() override {
    commands::unbind_all();
    TabsFixture::TearDown();
    fs::remove_all(root_);
  }
  void set_setting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(state.settings.with([&](json::Value& map) {
      if (!map.is_object()) map = json::Value(json::Object());
      map.as_object().set(key, json::Value(value));
    }));
  }
  // A command call as the page of `webview` makes it; waits for the reply while the main-thread
  // queue runs. "!" marks a rejection.
  std::string call(std::string_view command, std::string_view args,
                   const std::string& webview = "win-1") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    auto reply = std::make_shared<std::optional<std::string>>();
    auto mutex = std::make_shared<std::mutex>();
    commands::Call c{std::string(command), json::CallArgs::from_json(std::move(*parsed)), webview,
                     webview, "kes://app/index.html"};
    EXPECT_TRUE(commands::invoke_handler(std::move(c), [reply, mutex](Result<std::string> r) {
      std::lock_guard lock(*mutex);
      *reply = r ? *r : "!" + r.error();
    }));
    std::string answer;
    kes::test::wait_until(
        [&] {
          {
            std::lock_guard lock(*mutex);
            if (*reply) {
              answer = **reply;
              return true;
            }
          }
          shell.run_pending();
          return false;
        },
        std::chrono::seconds(20), std::string(command) + "'s reply");
    return answer;
  }
  std::vector<fs::path> saved() const {
    std::vector<fs::path> out;
    if (fs::exists(shots_))
      for (const auto& e : fs::directory_iterator(shots_)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The browser window win-1 with an active tab whose web view covers 400 x 300 at (20, 30) of
  // the inner area.
  std::string browser_with_tab(double scale = 1.0) {
    const std::string win = window();
    const auto t = tab(win, "https://example.com/");
    // The tab's own layout runs first; the bounds set after it stay.
    drain();
    shell.set_scale_factor(win, scale);
    EXPECT_TRUE(shell.set_webview_bounds(t.id, {20, 30, 400, 300}));
    shell.clear_calls();
    return t.id;
  }

  fs::path root_;
  fs::path shots_;
};

// ---- Reading the screen ------------------------------------------------------------------------

TEST_F(ScreenshotTest, RegionEdgeCases) {
  // An L-shaped desk: a large monitor and a smaller one on its right, top-aligned; and one at
  // negative coordinates on the left.
  shell.set_monitors({monitor(0, 0, 100, 100), monitor(100, 0, 50, 50), monitor(-60, -20, 60, 40)});
  struct Case {
    const char* name;
    std::int32_t x, y;
    std::uint32_t w, h;
    const char* error;
  };
  const Case refused[] = {
      {"zero width", 10, 10, 0, 5, "选区无效"},
      {"zero height", 10, 10, 5, 0, "选区无效"},
      {"over 2^28 pixels", 0, 0, 1u << 15, (1u << 13) + 1, "选区无效"},
      {"outside every monitor", 500, 500, 10, 10, "选区不在任何屏幕范围内"},
      {"in the L's gap", 120, 60, 10, 10, "选区不在任何屏幕范围内"},
  };
  for (const auto& c : refused) {
    shell.clear_calls();
    auto png = capture::capture_region(c.x, c.y, c.w, c.h);
    ASSERT_FALSE(png) << c.name;
    EXPECT_EQ(png.error(), c.error) << c.name;
    if (std::string_view(c.error) == "选区无效") {
      EXPECT_TRUE(shell.calls_of("capture_screen").empty());
    }
  }

  // Off the left edge of the first monitor (and below the negative one): uncovered pixels stay
  // transparent, covered ones come from their own place.
  auto off = capture::capture_region(-10, 25, 20, 4);
  ASSERT_TRUE(off) << off.error();
  auto image = png::decode_rgba(*off);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 20u);
  EXPECT_EQ(image->height, 4u);
  EXPECT_EQ(pixel(*image, 0, 0), kClear);
  EXPECT_EQ(pixel(*image, 9, 3), kClear);
  EXPECT_EQ(pixel(*image, 10, 0), platform::screen_pixel(0, 25));
  EXPECT_EQ(pixel(*image, 19, 3), platform::screen_pixel(9, 28));

  // Across both monitors of the L: each part at its place, the gap below the small one clear.
  auto across = capture::capture_region(90, 40, 20, 20);
  ASSERT_TRUE(across);
  image = png::decode_rgba(*across);
  ASSERT_TRUE(image);
  EXPECT_EQ(pixel(*image, 0, 0), platform::screen_pixel(90, 40));
  EXPECT_EQ(pixel(*image, 9, 19), platform::screen_pixel(99, 59));
  EXPECT_EQ(pixel(*image, 10, 0), platform::screen_pixel(100, 40));
  EXPECT_EQ(pixel(*image, 19, 9), platform::screen_pixel(109, 49));
  EXPECT_EQ(pixel(*image, 10, 10), kClear);
  EXPECT_EQ(pixel(*image, 19, 19), kClear);

  // Negative coordinates.
  auto negative = capture::capture_region(-30, -15, 10, 5);
  ASSERT_TRUE(negative);
  image = png::decode_rgba(*negative);
  ASSERT_TRUE(image);
  EXPECT_EQ(pixel(*image, 0, 0), platform::screen_pixel(-30, -15));
  EXPECT_EQ(pixel(*image, 9, 4), platform::screen_pixel(-21, -11));

  // A failing monitor read fails the whole capture with its text.
  shell.fail_next("capture_screen", "display gone");
  auto failed = capture::capture_region(0, 0, 10, 10);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "display gone");
}

TEST_F(ScreenshotTest, CutsFromASnapshot) {
  // A 1000 x 700 snapshot of a client area 1000 physical pixels wide at scale 1.25.
  const auto pattern = platform::screen_pattern(0, 0, 1000, 700);
  auto snapshot = png::encode_rgba(
      1000, 700, std::vector<std::uint8_t>(pattern.rgba.begin(), pattern.rgba.end()));
  ASSERT_TRUE(snapshot);
  const platform::ScreenArea area{{0, 0, 1000, 560}, 1.25};
  struct Case {
    const char* name;
    std::int32_t x, y;
    std::uint32_t w, h;
    std::optional<platform::ScreenArea> window;
    std::uint32_t x0, y0, cut_w, cut_h;  // expected cut; 0 x 0 means an error
    const char* error_start;
  };
  const Case cases[] = {
      {"halves round away from zero", 10, 10, 100, 50, area, 13, 13, 125, 63, ""},
      {"clamped at the right and bottom", 790, 550, 100, 100, area, 988, 688, 12, 12, ""},
      {"negative start clamps to 0", -8, -8, 16, 16, area, 0, 0, 20, 20, ""},
      {"window unknown: scale 1", 10, 10, 100, 50, std::nullopt, 10, 10, 100, 50, ""},
      {"starts right of the snapshot", 900, 10, 10, 10, area, 0, 0, 0, 0, "Image width"},
      {"zero width", 10, 10, 0, 10, area, 0, 0, 0, 0, "选区无效"},
  };
  for (const auto& c : cases) {
    auto cut = capture::crop_snapshot(*snapshot, c.x, c.y, c.w, c.h, c.window);
    if (c.cut_w == 0) {
      ASSERT_FALSE(cut) << c.name;
      EXPECT_TRUE(cut.error().starts_with(c.error_start)) << c.name << ": " << cut.error();
      continue;
    }
    ASSERT_TRUE(cut) << c.name << ": " << cut.error();
    auto image = png::decode_rgba(*cut);
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->width, c.cut_w) << c.name;
    EXPECT_EQ(image->height, c.cut_h) << c.name;
    EXPECT_EQ(pixel(*image, 0, 0), platform::screen_pixel(c.x0, c.y0)) << c.name;
  }
  auto broken = capture::crop_snapshot("not a picture", 0, 0, 5, 5, area);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("解码快照失败: ")) << broken.error();
}

TEST_F(ScreenshotTest, SelectionsComeIntoPhysicalPixelsByTheOverlaysMonitor) {
  const std::vector<Monitor> monitors = {monitor(0, 0, 1920, 1080),
                                         monitor(1920, 0, 2560, 1440, 1.25),
                                         monitor(4480, 0, 3000, 1500, 1.5)};
  using region::PhysicalRegion;
  struct Case {
    const char* caller;
    std::int32_t x, y;
    std::uint32_t w, h;
    PhysicalRegion want;
  };
  // The 1.25 monitor's logical origin is 1536; the 1.5 one's is 2986.67.
  const Case cases[] = {
      {"screenshot-win-1-1", 1636, 10, 200, 101, {2045, 13, 250, 126}},
      {"screenshot-win-1-0", 10, 10, 200, 100, {10, 10, 200, 100}},
      {"screenshot-win-1-2", 3087, 11, 101, 51, {4480 + 151, 17, 152, 77}},
      // Not an overlay of this window: the monitor under (x, y) decides.
      // (Logical rectangles of mixed scales overlap: 1636 lies in both the first and the second.)
      {"win-1", 2000, 10, 200, 101, {2500, 13, 250, 126}},
      {"screenshot-win-2-1", 10, 10, 3, 3, {10, 10, 3, 3}},
      // Under no monitor: taken as it is.
      {"win-1", -50, -50, 10, 10, {-50, -50, 10, 10}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(region::to_physical(monitors, c.caller, "win-1", c.x, c.y, c.w, c.h), c.want)
        << c.caller << " " << c.x;
}

// ---- Saving ------------------------------------------------------------------------------------

TEST_F(ScreenshotTest, SavesIntoTheTrimmedFolderAndCopiesThePicture) {
  auto png = capture::capture_region(0, 0, 8, 4);
  ASSERT_TRUE(png);
  auto first = capture::save_screenshot(state, *png);
  ASSERT_TRUE(first) << first.error();
  auto second = capture::save_screenshot(state, *png);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(fs::path(*first).parent_path(), shots_);
  EXPECT_TRUE(std::regex_match(fs::path(*first).filename().string(),
                               std::regex(R"(screenshot-\d{8}-\d{6}\.png)")))
      << *first;
  // The same second gives the second file a number; another second a name of its own.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(std::regex_match(fs::path(*second).filename().string(),
                               std::regex(R"(screenshot-\d{8}-\d{6}( \(1\))?\.png)")))
      << *second;
  EXPECT_EQ(slurp(*first), *png);
  EXPECT_EQ(saved().size(), 2u);

  // The clipboard offers the PNG first, unchanged, then a bottom-up BMP of the same pixels.
  auto targets = shell.clipboard_targets();
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, (std::vector<std::string>{"image/png", "image/bmp"}));
  auto offered = shell.clipboard_read("image/png");
  ASSERT_TRUE(offered && *offered);
  EXPECT_EQ((*offered)->bytes, *png);
  auto bmp = shell.clipboard_read("image/bmp");
  ASSERT_TRUE(bmp && *bmp);
  const std::string& b = (*bmp)->bytes;
  ASSERT_EQ(b.size(), 14u + 124u + 8 * 4 * 4);
  EXPECT_EQ(b.substr(0, 2), "BM");
  // The first pixel stored is the bottom row's first, as blue, green, red, alpha.
  const auto bottom_left = platform::screen_pixel(0, 3);
  EXPECT_EQ(std::uint8_t(b[138]), bottom_left[2]);
  EXPECT_EQ(std::uint8_t(b[139]), bottom_left[1]);
  EXPECT_EQ(std::uint8_t(b[140]), bottom_left[0]);
  EXPECT_EQ(std::uint8_t(b[141]), 255);
}

TEST_F(ScreenshotTest, SaveFailuresAndTheClipboardRefusal) {
  auto png = capture::capture_region(0, 0, 4, 4);
  ASSERT_TRUE(png);
  shell.fail_next("clipboard_write_image",
                  "The native clipboard is not accessible due to being held by another party.");
  auto refused = capture::save_screenshot(state, *png);
  ASSERT_FALSE(refused);
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(refused.error(),
            "截图已保存到 " + saved()[0].string() +
                "，但复制到剪贴板失败: 剪贴板写入失败: The native clipboard is not "
                "accessible due to being held by another party.");

  auto undecodable = mod_clipboard::platform::write_png_to_clipboard("nope");
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().starts_with("解码剪贴板图片失败: ")) << undecodable.error();

  // A folder that cannot be made (a file stands in its way).
  std::ofstream(root_ / "file") << "x";
  set_setting("screenshot.save_dir", (root_ / "file" / "sub").string());
  auto blocked = capture::save_screenshot(state, *png);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("创建截图目录失败: ")) << blocked.error();
}

// ---- The tab capture ---------------------------------------------------------------------------

TEST_F(ScreenshotTest, TheActiveTabIsItsWebViewsRenderingAtTheWindowsScale) {
  const std::string tab_id = browser_with_tab(1.5);
  on_worker([&] {
    capture::capture_active_tab(state, "win-1");
    return 0;
  });
  ASSERT_EQ(saved().size(), 1u);
  auto image = png::decode_rgba(slurp(saved()[0]));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 600u);
  EXPECT_EQ(image->height, 450u);
  // The window's inner area starts at (100, 50) logical; the web view 20, 30 inside it.
  EXPECT_EQ(pixel(*image, 0, 0), platform::screen_pixel(180, 120));
  EXPECT_EQ(pixel(*image, 599, 449), platform::screen_pixel(779, 569));
  EXPECT_EQ(events(),
            (std::vector<std::string>{"tab://screenshot-saved win-1 " +
                                      json::to_string(json::Value(saved()[0].string()))}));
  (void)tab_id;
}

// A page the chrome draws (here the to-do page) is cut from the chrome's own rendering at the
// content region. The chrome view lies below the window's menu bar, so the cut's first row is
// the region's first row, not one a menu bar's height further down.
TEST_F(ScreenshotTest, AChromeDrawnTabIsCutAtItsContentRegionBelowTheMenuBar) {
  menu_bars = true;
  const std::string win = window();
  tab(win, "about:todos");
  drain();
  ASSERT_FALSE(shell.has_webview(*app::active_tab_id(state, win)));
  shell.set_scale_factor(win, 1.5);
  // As the chrome page reports it: 80 rows of tab strip and toolbar under the 24 of the bar,
  // 600 high.
  app::set_content_rect(state, win, 0, kMenuBarRows + 80, 1200, 600, kMenuBarRows);
  // The region's top-left corner on the desktop, physical: (100, 50 + 104) at scale 1.5.
  constexpr std::int64_t kLeft = 150, kTop = 231;
  const std::string tab_id = *app::active_tab_id(state, win);
  auto area = on_worker([&] { return capture::tab_screen_area(state, tab_id); });
  ASSERT_TRUE(area) << area.error();
  EXPECT_EQ(area->physical, (Rect{double(kLeft), double(kTop), 1800, 900}));
  on_worker([&] {
    capture::capture_active_tab(state, win);
    return 0;
  });
  ASSERT_EQ(saved().size(), 1u) << ::testing::PrintToString(events());
  auto image = png::decode_rgba(slurp(saved()[0]));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 1800u);
  EXPECT_EQ(image->height, 900u);
  EXPECT_EQ(pixel(*image, 0, 0), platform::screen_pixel(kLeft, kTop));
  EXPECT_EQ(pixel(*image, 1799, 899), platform::screen_pixel(kLeft + 1799, kTop + 899));
}

TEST_F(ScreenshotTest, TabCaptureFailuresGoToTheWindow) {
  const std::string win = window();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* label;
    const char* text;
  };
  const Case cases[] = {
      {"no such window", [] {}, "win-9", "窗口不存在: win-9"},
      {"no active tab", [] {}, "win-1", "当前没有激活的标签页，无法截图"},
      {"snapshot refused",
       [&] {
         tab(win, "https://example.com/");
         drain();
         shell.fail_next("snapshot", "engine busy");
       },
       "win-1", "engine busy"},
  };
  for (const auto& c : cases) {
    c.arrange();
    shell.clear_calls();
    on_worker([&] {
      capture::capture_active_tab(state, c.label);
      return 0;
    });
    EXPECT_EQ(events(),
              (std::vector<std::string>{std::string("tab://screenshot-failed ") + c.label + " " +
                                        json::to_string(json::Value(c.text))}))
        << c.name;
  }
  EXPECT_TRUE(saved().empty());
}

// ---- Overlays and the region commands ----------------------------------------------------------

TEST_F(ScreenshotTest, OverlaysCoverEachMonitorOnceInItsLogicalUnits) {
  window();
  shell.set_monitors({monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440, 1.25)});
  on_worker([&] {
    region::open_region_overlays(state, "win-1");
    return 0;
  });
  struct Want {
    const char* label;
    platform::Point at;
    platform::Size size;
  };
  for (const auto& want : {Want{"screenshot-win-1-0", {0, 0}, {1920, 1080}},
                           Want{"screenshot-win-1-1", {1536, 0}, {2048, 1152}}}) {
    auto w = shell.window(want.label);
    ASSERT_TRUE(w) << want.label;
    EXPECT_EQ(w->spec.title, "截图");
    EXPECT_EQ(w->spec.url, "kes://app/index.html");
    EXPECT_EQ(w->spec.position, want.at) << want.label;
    EXPECT_EQ(w->spec.inner_size, want.size) << want.label;
    EXPECT_TRUE(w->spec.transparent && w->spec.always_on_top && w->spec.skip_taskbar);
    EXPECT_FALSE(w->spec.decorations || w->spec.shadow || w->spec.resizable);
    EXPECT_TRUE(w->geometry.visible);
  }
  EXPECT_TRUE(shell.window("screenshot-win-1-0")->geometry.focused);
  // A second run opens nothing and leaves the focus where it is.
  shell.clear_calls();
  on_worker([&] {
    region::open_region_overlays(state, "win-1");
    return 0;
  });
  EXPECT_TRUE(shell.calls_of("create_window").empty());
  EXPECT_TRUE(shell.calls_of("focus_window").empty());

  // The page overlay: a tab at scale 1.5 whose client area is 1500 x 900 physical at (300, 150).
  const auto t = tab("win-1", "https://example.com/");
  drain();
  shell.set_scale_factor("win-1", 1.5);
  ASSERT_TRUE(shell.set_webview_bounds(t.id, {100, 50, 1000, 600}));
  on_worker([&] {
    region::open_page_region_overlay(state, t.id);
    return 0;
  });
  auto page = shell.window("page-region-" + t.id);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->spec.position, (platform::Point{200, 100}));
  EXPECT_EQ(page->spec.inner_size, (platform::Size{1000, 600}));
  shell.clear_calls();
  on_worker([&] {
    region::open_page_region_overlay(state, t.id);
    return 0;
  });
  EXPECT_TRUE(shell.calls_of("create_window").empty());
}

// On a desktop that does not composite, each overlay's page is given what lies beneath it, read
// before the overlay shows: its monitor's pixels for a screen region, the tab's own rendering for
// a page region; the picture is for that page alone and goes with its window.
TEST_F(ScreenshotTest, WithoutACompositorOverlaysShowWhatLiesBeneathThem) {
  const std::string tab_id = browser_with_tab(1.5);
  shell.set_monitors({monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440, 1.25)});
  auto open = [&](const std::function<void()>& opener) {
    on_worker([&] {
      opener();
      return 0;
    });
  };
  auto ask = [](const std::string& label, const std::string& path = "/region-backdrop") {
    platform::SchemeRequest request;
    request.host = "app";
    request.path = path;
    request.webview_label = label;
    return region::serve_overlay_backdrop(request);
  };
  // The place and size the answer gives, or its status.
  auto place = [&](const std::string& label) -> std::string {
    auto r = ask(label);
    if (!r) return "none";
    if (r->status != 200) return std::to_string(r->status);
    std::map<std::string, std::string> h(r->headers.begin(), r->headers.end());
    return h["X-Backdrop-Width"] + "x" + h["X-Backdrop-Height"] + " at " + h["X-Backdrop-Left"] +
           "," + h["X-Backdrop-Top"];
  };
  auto at = [](const std::string& rgba, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const auto* p =
        reinterpret_cast<const std::uint8_t*>(rgba.data()) + (std::size_t(y) * width + x) * 4;
    return std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  // With a compositor there is none.
  open([&] { region::open_region_overlays(state, "win-1"); });
  EXPECT_EQ(place("screenshot-win-1-0"), "404");
  ASSERT_TRUE(region::close_overlays(state, "win-1"));

  shell.set_composited(false);
  open([&] { region::open_region_overlays(state, "win-1"); });
  EXPECT_EQ(place("screenshot-win-1-0"), "1920x1080 at 0,0");
  EXPECT_EQ(place("screenshot-win-1-1"), "2560x1440 at 1920,0");
  EXPECT_EQ(place("win-1"), "404") << "another page reads no picture of the screen";
  EXPECT_EQ(ask("screenshot-win-1-1", "/index.html"), std::nullopt);
  auto second = ask("screenshot-win-1-1");
  ASSERT_TRUE(second && second->body.size() == 2560u * 1440 * 4);
  EXPECT_EQ(at(second->body, 2560, 0, 0), platform::screen_pixel(1920, 0));
  EXPECT_EQ(at(second->body, 2560, 2559, 1439), platform::screen_pixel(1920 + 2559, 1439));
  ASSERT_TRUE(region::close_overlays(state, "win-1"));
  EXPECT_EQ(place("screenshot-win-1-1"), "404") << "the picture outlives its window";

  // The tab's client area: 600 x 450 physical at (180, 120).
  const std::string page = "page-region-" + tab_id;
  open([&] { region::open_page_region_overlay(state, tab_id); });
  EXPECT_EQ(place(page), "600x450 at 180,120");
  auto tab = ask(page);
  ASSERT_TRUE(tab && tab->body.size() == 600u * 450 * 4);
  EXPECT_EQ(at(tab->body, 600, 0, 0), platform::screen_pixel(180, 120));
  EXPECT_EQ(at(tab->body, 600, 599, 449), platform::screen_pixel(779, 569));
  ASSERT_TRUE(region::close_page_overlays(state, tab_id));
  EXPECT_EQ(place(page), "404");
}

TEST_F(ScreenshotTest, ScreenRegionHidesCapturesSavesDestroysThenTells) {
  window();
  shell.set_monitors({monitor(0, 0, 1920, 1080), monitor(1920, 0, 2560, 1440, 1.25)});
  on_worker([&] {
    region::open_region_overlays(state, "win-1");
    return 0;
  });
  drain();
  shell.clear_calls();
  // Drawn on the second overlay, in its logical units.
  const std::string path =
      call("screenshot_region_capture",
           R"({"winId":"win-1","x":1546,"y":8,"width":40,"height":20})", "screenshot-win-1-1");
  ASSERT_FALSE(path.starts_with("!")) << path;
  auto file = json::parse(path);
  ASSERT_TRUE(file && file->is_string());
  auto image = png::decode_rgba(slurp(file->as_string()));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 50u);
  EXPECT_EQ(image->height, 25u);
  EXPECT_EQ(pixel(*image, 0, 0), platform::screen_pixel(1920 + 13, 10));

  std::vector<std::string> order;
  for (const auto& c : shell.calls())
    if (c.op == "hide_window" || c.op == "capture_screen" || c.op == "destroy_window" ||
        c.op == "emit")
      order.push_back(c.op + (c.op == "emit" ? "" : " " + c.label));
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[0].substr(0, 11), "hide_window");
  EXPECT_EQ(order[1].substr(0, 11), "hide_window");
  EXPECT_EQ(order[2], "capture_screen ");
  EXPECT_EQ(order[3].substr(0, 14), "destroy_window");
  EXPECT_EQ(order[4].substr(0, 14), "destroy_window");
  EXPECT_EQ(order[5], "emit");
  EXPECT_EQ(events(), (std::vector<std::string>{"tab://screenshot-saved win-1 " + path}));

  // Missing every monitor: the text, the event, and no overlay left.
  on_worker([&] {
    region::open_region_overlays(state, "win-1");
    return 0;
  });
  drain();
  shell.clear_calls();
  EXPECT_EQ(
      call("screenshot_region_capture",
           R"({"winId":"win-1","x":-5000,"y":-5000,"width":10,"height":10})", "screenshot-win-1-0"),
      "!选区不在任何屏幕范围内");
  EXPECT_EQ(events(),
            (std::vector<std::string>{"tab://screenshot-failed win-1 \"选区不在任何屏幕范围内\""}));
  EXPECT_FALSE(shell.has_window("screenshot-win-1-0") || shell.has_window("screenshot-win-1-1"));
}

TEST_F(ScreenshotTest, PageRegionIsCutFromTheTabAndToldToItsBrowserWindow) {
  const std::string tab_id = browser_with_tab(1.5);
  on_worker([&] {
    region::open_page_region_overlay(state, tab_id);
    return 0;
  });
  drain();
  shell.clear_calls();
  const std::string args = R"({"tabId":")" + tab_id + R"(","x":10,"y":20,"width":30,"height":40})";
  const std::string path = call("screenshot_page_region", args, "page-region-" + tab_id);
  ASSERT_FALSE(path.starts_with("!")) << path;
  auto file = json::parse(path);
  auto image = png::decode_rgba(slurp(file->as_string()));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 45u);
  EXPECT_EQ(image->height, 60u);
  // The tab's client area starts at (180, 120) physical; the cut 15, 30 inside it.
  EXPECT_EQ(pixel(*image, 0, 0), platform::screen_pixel(195, 150));
  EXPECT_FALSE(shell.has_window("page-region-" + tab_id));
  EXPECT_EQ(events(), (std::vector<std::string>{"tab://screenshot-saved win-1 " + path}));

  // A tab that is no window's active tab: refused, the overlay stays, nobody is told.
  on_worker([&] {
    region::open_page_region_overlay(state, tab_id);
    return 0;
  });
  tab("win-1", "https://example.org/");
  drain();
  shell.clear_calls();
  EXPECT_EQ(call("screenshot_page_region", args, "page-region-" + tab_id),
            "!标签页 " + tab_id + " 不属于任何窗口");
  EXPECT_TRUE(shell.has_window("page-region-" + tab_id));
  EXPECT_TRUE(events().empty());
  // A cut that misses the picture: the encoder's text, no event.
  const std::string other =
      *state.windows.with([](std::vector<app::WindowTabs>& w) { return *w[0].active; });
  EXPECT_TRUE(call("screenshot_page_region",
                   R"({"tabId":")" + other + R"(","x":5000,"y":0,"width":5,"height":5})",
                   "page-region-" + other)
                  .starts_with("!Image width"));
  EXPECT_TRUE(events().empty());
}

TEST_F(ScreenshotTest, CancelsRemoveWhatIsOpenAndAnswerNullWithNothingOpen) {
  window();
  EXPECT_EQ(call("screenshot_region_cancel", R"({"winId":"win-1"})"), "null");
  EXPECT_EQ(call("screenshot_page_region_cancel", R"({"tabId":"tab-7"})"), "null");
  shell.set_monitors({monitor(0, 0, 800, 600), monitor(800, 0, 800, 600)});
  on_worker([&] {
    region::open_region_overlays(state, "win-1");
    return 0;
  });
  EXPECT_EQ(call("screenshot_region_cancel", R"({"winId":"win-1"})", "screenshot-win-1-0"), "null");
  EXPECT_FALSE(shell.has_window("screenshot-win-1-0") || shell.has_window("screenshot-win-1-1"));
  EXPECT_TRUE(shell.has_window("win-1"));
}

TEST_F(ScreenshotTest, MenuActionsNeedAnOpenLastActiveWindow) {
  menu::capture_webview(state);
  menu::start_region(state);
  menu::start_page_region(state);
  drain();
  EXPECT_TRUE(shell.events().empty());
  EXPECT_FALSE(menu::current_browser_window(state));
  window();
  ASSERT_TRUE(state.last_active_window.with([](std::optional<std::string>& l) { l = "win-1"; }));
  EXPECT_EQ(menu::current_browser_window(state), "win-1");
  // No active tab: the page region starts nothing.
  shell.clear_calls();
  menu::start_page_region(state);
  drain();
  EXPECT_TRUE(shell.calls_of("create_window").empty());
  ASSERT_TRUE(state.last_active_window.with([](std::optional<std::string>& l) { l = "win-5"; }));
  EXPECT_FALSE(menu::current_browser_window(state));

  // The folder actions make the folder first.
  menu::open_folder(state);
  EXPECT_TRUE(fs::is_directory(shots_));
}

// ---- The image editor and the picture commands -------------------------------------------------

TEST_F(ScreenshotTest, TheEditorTakesEachRequestOnce) {
  window();
  std::string replies;
  replies += call("image_edit_open", R"({"req":{"path":"/tmp/o.png"}})") + " ";
  replies += call("image_edit_open", R"({"req":{"path":"/tmp/p.png"}})") + " ";
  replies += call("image_edit_take_payload", "{}", "app-image-editor") + " ";
  replies += call("image_edit_take_payload", "{}", "app-image-editor");
  EXPECT_EQ(replies, R"(null null {"path":"/tmp/p.png"} null)");
  auto editor = shell.window("app-image-editor");
  ASSERT_TRUE(editor);
  EXPECT_EQ(editor->spec.title, "图片编辑");
  EXPECT_EQ(editor->spec.inner_size, (platform::Size{900, 640}));
  EXPECT_EQ(editor->spec.min_size, (platform::Size{640, 420}));
  // Centred over win-1 (inner 100, 50, 1200 x 800).
  EXPECT_EQ(shell.window_geometry("app-image-editor")->outer_position, (platform::Point{250, 130}));
  EXPECT_EQ(events(), (std::vector<std::string>{"image-editor://open app-image-editor null"}));
  EXPECT_TRUE(call("image_edit_open", R"({"req":{}})").starts_with("!"));
}

TEST_F(ScreenshotTest, ImageWriteDecodesStrictlyAndReplacesWhole) {
  window();
  window();
  const fs::path target = root_ / "pic.png";
  std::ofstream(target) << "old picture";
  fs::permissions(target, fs::perms(0640));
  struct Case {
    const char* name;
    std::string path;
    std::string data;
    std::string reply;
    std::string content;  // of `path` afterwards
  };
  const std::vector<Case> cases = {
      {"a data-URL prefix", target.string(), "data:image/png;base64,YWJj", "!图片数据解码失败",
       "old picture"},
      {"padding missing", target.string(), "YWJjZA", "!图片数据解码失败", "old picture"},
      {"replaced whole", target.string(), "YWJj", "null", "abc"},
      {"empty content", (root_ / "empty.png").string(), "", "null", ""},
  };
  for (const auto& c : cases) {
    shell.clear_calls();
    json::Object req;
    req.set("path", json::Value(c.path));
    req.set("dataB64", json::Value(c.data));
    json::Object args;
    args.set("req", json::Value(std::move(req)));
    EXPECT_EQ(
        call("image_write", json::to_string(json::Value(std::move(args))), "app-image-editor"),
        c.reply)
        << c.name;
    EXPECT_EQ(slurp(c.path), c.content) << c.name;
    EXPECT_EQ(event_names().size(), c.reply == "null" ? 2u : 0u) << c.name;
    if (c.reply == "null") {
      EXPECT_EQ(
          events(),
          (std::vector<std::string>{
              "image-editor://saved win-1 {\"path\":" + json::to_string(json::Value(c.path)) + "}",
              "image-editor://saved win-2 {\"path\":" + json::to_string(json::Value(c.path)) +
                  "}"}));
    }
  }
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
  // No temporary file stays beside the picture.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(root_))
    files += e.path().filename().string()[0] == '.';
  EXPECT_EQ(files, 0u);

  // The editor sends PNG for a ".webp" name: it is written as WebP of the same size. WebP bytes
  // go as they came.
  std::vector<std::uint8_t> grey(20 * 10 * 4, 0x80);
  auto sent = png::encode_rgba(20, 10, grey);
  ASSERT_TRUE(sent);
  const fs::path webp_target = root_ / "pic.WebP";
  const auto write_webp = [&](std::string_view bytes) {
    return call("image_write", R"({"req":{"path":")" + webp_target.string() + R"(","dataB64":")" +
                                   base64::encode(bytes) + R"("}})");
  };
  EXPECT_EQ(write_webp(*sent), "null");
  const std::string written = slurp(webp_target);
  EXPECT_EQ(written.substr(0, 4), "RIFF");
  EXPECT_EQ(written.substr(8, 4), "WEBP");
  auto decoded = webp::decode_rgba(written);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 20u);
  EXPECT_EQ(decoded->height, 10u);
  EXPECT_EQ(write_webp(written), "null");
  EXPECT_EQ(slurp(webp_target), written);
  EXPECT_EQ(write_webp(sent->substr(0, 40)), "!图片数据解码失败");  // cut inside its pixels
  EXPECT_EQ(slurp(webp_target), written);

  shell.clear_calls();
  const std::string missing = (root_ / "no" / "x.png").string();
  EXPECT_EQ(call("image_write", R"({"req":{"path":")" + missing + R"(","dataB64":"YWJj"}})"),
            "!写入图片失败: No such file or directory (os error 2)");
  const std::string folder = root_.string();
  EXPECT_TRUE(call("image_write", R"({"req":{"path":")" + folder + R"(","dataB64":"YWJj"}})")
                  .starts_with("!写入图片失败: "));
  EXPECT_TRUE(fs::is_directory(root_));
  EXPECT_TRUE(events().empty());
}

TEST_F(ScreenshotTest, SaveAsCopiesTheBytesAndDeskPhotosAreDataUrls) {
  const fs::path src = root_ / "a.png";
  std::ofstream(src) << "abc";
  const fs::path dst = root_ / "copy.jpg";
  std::ofstream(dst) << "something longer";
  const auto args = [](const fs::path& s, const fs::path& d) {
    return R"({"src":")" + s.string() + R"(","dst":")" + d.string() + R"("})";
  };
  EXPECT_EQ(call("image_save_as", args(src, dst)), "null");
  EXPECT_EQ(slurp(dst), "abc");
  EXPECT_EQ(call("image_save_as", args(root_ / "gone.png", dst)),
            "!No such file or directory (os error 2)");

  for (const char* name : {"picture.SVG", ".png", "photo.tiff", "noext", "a.png"})
    std::ofstream(root_ / name) << "abc";
  struct Case {
    fs::path path;
    std::string reply;
  };
  const Case cases[] = {
      {root_ / "a.png", R"("data:image/png;base64,YWJj")"},
      {root_ / "picture.SVG", R"("data:image/svg+xml;base64,YWJj")"},
      {root_ / ".png", "null"},
      {root_ / "photo.tiff", "null"},
      {root_ / "noext", "null"},
      {root_ / "missing.png", "null"},
      {root_, "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("read_desk_photo", R"({"path":")" + c.path.string() + R"("})"), c.reply)
        << c.path;
}

}  // namespace
}  // namespace kes::mod_screenshot
