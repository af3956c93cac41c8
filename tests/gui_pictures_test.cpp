// Pictures under a real X server: the photo editor, screenshots and region overlays, and
// pictures on the clipboard.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "json/json.h"
#include "platform/page_scripts.h"
#include "platform/shell.h"
#include "support/gui_fixture.h"
#include "tab/tabs.h"
#include "util/png.h"
#include "util/webp.h"

using namespace kes::test::gui;

namespace {

// A PNG of one flat colour, of any size, made without its pixels ever being in memory: rows of
// zeros fed to zlib one at a time.
std::string flat_png(std::uint32_t width, std::uint32_t height) {
  auto chunk = [](std::string_view type, const std::string& data) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(data.size() >> shift));
    std::string body = std::string(type) + data;
    out += body;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(crc >> shift));
    return out;
  };
  std::string ihdr;
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(char(v >> shift));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, not interlaced
  z_stream z{};
  deflateInit(&z, Z_BEST_COMPRESSION);
  std::vector<Bytef> row(1 + std::size_t{width} * 3, 0);
  std::string idat;
  std::vector<Bytef> out(1 << 16);
  for (std::uint32_t y = 0; y <= height; ++y) {
    const bool last = y == height;
    z.next_in = last ? nullptr : row.data();
    z.avail_in = last ? 0 : uInt(row.size());
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      idat.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", idat) +
         chunk("IEND", "");
}

// A real mouse click in the middle of the element (a menu popped up by it needs the press).
kes::Result<void> press_element(kes::platform::Shell& s, const std::string& display,
                                const std::string& label, const std::string& selector) {
  auto centre =
      wait_until(s, label,
                 "const e = document.querySelector(" + kes::platform::js_string(selector) +
                     "); if (!e) return null; const r = e.getBoundingClientRect();"
                     "return [r.left + r.width / 2, r.top + r.height / 2];");
  if (!centre) return kes::fail(centre.error());
  auto xy = kes::json::parse(*centre);
  // The page's own place on the screen: a menu bar may stand above it in the window.
  auto area = s.webview_screen_rect(label);
  if (!xy || !area) return kes::fail("no place for " + selector);
  const double k = area->scale_factor;
  const int x = int(area->physical.x + xy->as_array()[0].as_f64() * k);
  const int y = int(area->physical.y + xy->as_array()[1].as_f64() * k);
  run_capture("DISPLAY=" + display + " timeout 20 xdotool mousemove " + std::to_string(x) + " " +
              std::to_string(y) + " click 1 2>&1");
  return {};
}

// A page typed into the address field, once it has loaded in its tab: the tab and where it
// stands on the screen.
struct TypedPage {
  std::string tab;
  kes::platform::ScreenArea area;
};

// Types `url`, which ends in `path`, into the window's address field; nullopt, with a failure
// added, when no tab of the window opens it or its page does not load.
std::optional<TypedPage> type_and_load(kes::platform::Shell& s, const KeyDriver& d,
                                       const std::string& url, std::string_view path) {
  d.type(url);
  std::string tab;
  if (!wait_until(
          [&] {
            for (const auto& t : kes::app::window_tabs(kes::app::app_state(), d.window))
              if (t.url.ends_with(path)) tab = t.id;
            return !tab.empty();
          },
          30s, "the page to open in a tab"))
    return std::nullopt;
  if (auto r = wait_until(s, tab, "return document.readyState === 'complete';"); !r) {
    ADD_FAILURE() << r.error();
    return std::nullopt;
  }
  auto rect = s.webview_screen_rect(tab);
  if (!rect) {
    ADD_FAILURE() << rect.error();
    return std::nullopt;
  }
  return TypedPage{tab, *rect};
}

}  // namespace

// A phone photo (EXIF orientation 6: stored 40 × 30, shown 30 × 40) opens upright in the viewer
// and the editor, and 保存 without an edit writes the upright pixels.
TEST_F(GuiTest, APhotoTurnedByItsExifOpensUprightInTheEditorAndSavesUpright) {
  const fs::path photo = dir_ / "phone.jpg";
  run_capture("convert -size 40x30 xc:red '" + photo.string() + "' 2>&1");
  {
    // An Exif segment after the start mark: one big-endian IFD entry, Orientation (0x0112) = 6.
    const std::string tiff("MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0",
                           26);
    const std::string body = std::string("Exif\0\0", 6) + tiff;
    std::string app1 = "\xff\xe1";
    app1 += static_cast<char>((body.size() + 2) >> 8);
    app1 += static_cast<char>((body.size() + 2) & 0xff);
    app1 += body;
    std::string jpeg = read_text(photo);
    ASSERT_TRUE(jpeg.starts_with("\xff\xd8")) << "ImageMagick made no JPEG";
    std::ofstream(photo, std::ios::binary) << jpeg.substr(0, 2) + app1 + jpeg.substr(2);
  }
  ASSERT_EQ(run_capture("identify -format '%w %h %[orientation]' '" + photo.string() + "'"),
            "40 30 RightTop");
  std::string viewer, editor, status;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver_at_address(s);
    if (!d) return;
    d->type(photo.string());
    auto shown = wait_until(s, d->window,
                            "const i = document.querySelector('#image-picture');"
                            "return i && i.complete && i.naturalWidth ?"
                            "  i.naturalWidth + 'x' + i.naturalHeight : null;");
    viewer = shown ? *shown : shown.error();
    if (auto r = click(s, d->window, "#image-edit"); !r) return ADD_FAILURE() << r.error();
    auto opened = wait_until(s, "app-image-editor",
                             "const c = document.querySelector('#editor-canvas');"
                             "return c && !c.hidden && c.width ? c.width + 'x' + c.height : null;");
    editor = opened ? *opened : opened.error();
    if (auto r = click(s, "app-image-editor", "#editor-save"); !r)
      return ADD_FAILURE() << r.error();
    auto saved =
        wait_until(s, "app-image-editor",
                   "const st = document.querySelector('#editor-status').textContent;"
                   "return st.startsWith('已保存') || st.startsWith('保存失败') ? st : null;");
    status = saved ? *saved : saved.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(viewer, "\"30x40\"");
  EXPECT_EQ(editor, "\"30x40\"");
  EXPECT_TRUE(status.starts_with("\"已保存")) << status;
  // The saved file is upright by its pixels: 30 × 40 and no turn left for other programs.
  const std::string after =
      run_capture("identify -format '%w %h %[orientation]' '" + photo.string() + "'");
  EXPECT_TRUE(after == "30 40 Undefined" || after == "30 40 TopLeft") << after;
}

// The clipboard page shows what another program copied, as text; its "保存" keeps it in the
// history page, whose "复制" puts it back on the clipboard for the other program to read.
TEST_F(GuiTest, TheClipboardPagesShowSaveAndCopyBackWhatAnotherProgramCopied) {
  const fs::path html = dir_ / "copied.html";
  std::ofstream(html) << "<b>x</b>";
  // xclip serves the clipboard until the program takes it over.
  Child xclip =
      spawn({"xclip", "-quiet", "-selection", "clipboard", "-t", "text/html", "-i", html.string()},
            env(), dir_ / "xclip.log");
  ASSERT_GT(xclip.pid, 0);
  std::string shown, listed, copied;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver_at_address(s);
    if (!d) return;
    d->type("about:clipboard");
    const std::string block = "#clipboard-formats [data-format=\"text/html\"]";
    auto text = wait_until(s, d->window,
                           "const b = document.querySelector('" + block +
                               " .clip-text'); return b && !b.querySelector('b') ? b.textContent "
                               ": null;");
    shown = answered_text(text);
    if (!text) return;
    if (auto c = click(s, d->window, block + " .clip-save"); !c) return ADD_FAILURE() << c.error();
    if (!wait_until(s, d->window,
                    "return document.querySelector('" + block +
                        " .clip-save')?.textContent === "
                        "'已保存';"))
      return ADD_FAILURE() << "the block was not saved";
    d->key("ctrl+l");
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type("about:clipboard/list");
    auto item = wait_until(s, d->window,
                           "const b = document.querySelector('#clip-items [data-clip-id] "
                           ".clip-text'); return b ? b.textContent : null;");
    listed = answered_text(item);
    if (!item) return;
    if (auto c = click(s, d->window, "#clip-items .clip-copy"); !c)
      return ADD_FAILURE() << c.error();
    poll_until(
        [&] {
          copied =
              run_capture("DISPLAY=" + display_ +
                          " timeout 10 xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null");
          return copied == "<b>x</b>";
        },
        10s);
  });
  stop(xclip);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shown, "<b>x</b>") << "the copied HTML is drawn as its text";
  EXPECT_EQ(listed, "<b>x</b>");
  EXPECT_EQ(copied, "<b>x</b>");
}

// A 20000 x 20000 picture on the clipboard (1.2 MB as a file, 1.6 GB as pixels) is shown by
// about:clipboard with its size and without being decoded by the page, and meanwhile a no-op call
// from another window's page is answered throughout. Decoding the picture in the shared web
// process held every page for 3 to 20 s; the bound of 1 s catches that on a loaded machine, where
// an ordinary no-op call can take a few hundred ms (the figure is printed: 30 to 50 ms when quiet).
TEST_F(GuiTest, AHugeClipboardPictureStallsNoWindow) {
  const fs::path picture = dir_ / "huge.png";
  {
    std::ofstream out(picture, std::ios::binary);
    out << flat_png(20000, 20000);
  }
  Child xclip = spawn(
      {"xclip", "-quiet", "-selection", "clipboard", "-t", "image/png", "-i", picture.string()},
      env(), dir_ / "xclip.log");
  ASSERT_GT(xclip.pid, 0);
  std::string shown, probed;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s);
    if (!d) return;
    // The other window: a second browser window, whose chrome page calls the bridge every 10 ms.
    const auto before = s.window_labels();
    d->key("ctrl+shift+n");
    std::string other;
    if (!wait_until(
            [&] {
              for (const auto& label : s.window_labels())
                if (label.starts_with("win-") && label != d->window &&
                    std::find(before.begin(), before.end(), label) == before.end())
                  other = label;
              return !other.empty();
            },
            90s, "a second browser window"))
      return;
    auto started =
        wait_until(s, other,
                   "if (!window.__kesBridge) return null;"
                   "const p = window.__probe = {longest: 0, since: 0, calls: 0, run: true};"
                   "(async () => {"
                   "  let due = performance.now();"
                   "  while (p.run) {"
                   "    await window.__kesBridge.post('get_app_data_version', {});"
                   "    const answered = performance.now();"
                   "    p.longest = Math.max(p.longest, answered - due); p.calls++;"
                   "    p.since = Math.max(p.since, answered - due);"
                   "    due = answered + 10;"
                   "    await new Promise((r) => setTimeout(r, 10));"
                   "  }"
                   "})();"
                   "return true;");
    if (!started) return ADD_FAILURE() << started.error();
    d->key("ctrl+l");  // back in the first window
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type("about:clipboard");
    // The clipboard page loads in the web process the other window's page shares, and on a busy
    // machine that load alone can hold the probe for a second. The stall looked for is the
    // picture's handling, which comes once the page is up: the probe's tight bound counts from
    // there, and a loose one over the whole run still catches a stall that began before it.
    auto page_up = wait_until(s, d->window,
                              "return document.getElementById('clipboard-formats') ? true : null;");
    if (!page_up) return ADD_FAILURE() << page_up.error();
    if (auto reset = wait_until(s, other, "window.__probe.since = 0; return true;"); !reset)
      return ADD_FAILURE() << reset.error();
    auto block = wait_until(s, d->window,
                            "const b = document.querySelector("
                            "'#clipboard-formats [data-format=\"image/png\"] .clip-image');"
                            "return b && !b.querySelector('img') ? b.textContent : null;");
    shown = answered_text(block);
    // The probe goes on a while after the page is drawn: its image would be decoded by then.
    auto settled = wait_until(s, other,
                              "const p = window.__probe; if (!p.mark) p.mark = p.calls + 50;"
                              "if (p.calls < p.mark) return null;"
                              "p.run = false; return [p.since, p.calls, p.longest];");
    probed = answered_text(settled);
  });
  stop(xclip);
  EXPECT_EQ(code, 0);
  EXPECT_NE(shown.find("图片过大，不显示预览"), std::string::npos) << shown;
  EXPECT_NE(shown.find("20000 × 20000"), std::string::npos) << shown;
  auto figures = kes::json::parse(probed);
  ASSERT_TRUE(figures && figures->is_array()) << probed;
  EXPECT_LT(figures->as_array()[0].as_f64(), 1000.0)
      << "ms, the longest wait once the page was up; " << probed;
  EXPECT_LT(figures->as_array()[2].as_f64(), 3000.0) << "ms, the longest wait; " << probed;
  EXPECT_GT(figures->as_array()[1].as_f64(), 50.0);
  std::printf("the longest wait of %s calls: %.1f ms once the page was up, %.1f ms in all\n",
              kes::json::to_string(figures->as_array()[1]).c_str(), figures->as_array()[0].as_f64(),
              figures->as_array()[2].as_f64());
}

// Screenshots as the user takes them: the function bar's "截图" and its first item save the tab's
// visible page (its own rendering, at its client size) into Downloads and put it on the
// clipboard; the saved picture typed into the address bar shows in the image viewer, whose
// "编辑" opens the editor drawing the same pixels; "下一张" and the right arrow key step through
// the folder's pictures, a JPEG and a WebP, which the editor opens and saves in their formats;
// the screen-region item maps an undecorated, on-top overlay over the monitor.
TEST_F(GuiTest, ATabScreenshotIsSavedCopiedViewedAndEdited) {
  PageServer server({{"/blue.html", page("#3366cc")}});
  const fs::path downloads = home_ / "Downloads";
  std::string failure;
  std::optional<fs::path> shot;
  std::string offered_first, bubble;
  bool clipboard_same = false;
  kes::platform::ScreenArea area;
  std::string viewer_size, viewer_pixel, editor_pixel, overlay, overlay_state, wrapped;
  std::string overlay_after_move;
  std::vector<std::string> next_shown, saved_status, saved_heads;
  // Presses "截图", waits for its menu's window to map, then picks the nth item by keyboard.
  auto pick_screenshot_item = [&](kes::platform::Shell& s, const std::string& window,
                                  int nth) -> kes::Result<void> {
    const std::string before = top_level_windows(display_);
    KES_TRY(press_element(s, display_, window, "#fb-screenshot"));
    if (!poll_until([&] { return top_level_windows(display_) != before; }, kPatience))
      return kes::fail("the screenshot menu never opened");
    std::string keys;
    for (int i = 0; i < nth; ++i) keys += " Down";
    run_capture("DISPLAY=" + display_ + " timeout 20 xdotool key" + keys + " Return 2>&1");
    return {};
  };
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver_at_address(s);
    if (!d) return;
    auto typed = type_and_load(s, *d, server.url("/blue.html"), "/blue.html");
    if (!typed) return;
    const std::string tab = typed->tab;
    area = typed->area;
    // The bubble shows for 2 s only: the chrome page notes it the moment it appears.
    (void)s.eval(d->window,
                 "new MutationObserver(() => { const b = document.querySelector("
                 "'#screenshot-bubble'); if (b) window.__bubble = b.textContent; })"
                 ".observe(document.body, {childList: true, subtree: true});");
    // The menu takes the keyboard when it pops up: its first item is the visible page.
    if (auto r = pick_screenshot_item(s, d->window, 1); !r) return ADD_FAILURE() << r.error();
    if (!wait_until(
            [&] {
              if (fs::exists(downloads))
                for (const auto& e : fs::directory_iterator(downloads))
                  if (e.path().filename().string().starts_with("screenshot-")) shot = e.path();
              return shot.has_value();
            },
            30s, "a screenshot in " + downloads.string()))
      return;
    auto seen = wait_until(s, d->window, "return window.__bubble || null;");
    bubble = seen ? *seen : seen.error();
    // The first data target; the selection protocol's own (TIMESTAMP, TARGETS, ...) come first.
    auto targets = s.clipboard_targets();
    const std::set<std::string> protocol = {"TIMESTAMP", "TARGETS", "MULTIPLE", "SAVE_TARGETS"};
    if (targets)
      for (const auto& t : *targets)
        if (!protocol.count(t)) {
          offered_first = t;
          break;
        }
    auto bytes = s.clipboard_read("image/png");
    std::ifstream in(*shot, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    clipboard_same = bytes && *bytes && (*bytes)->bytes == file;

    // Two red pictures beside the screenshot for previous and next: a JPEG (ImageMagick makes it
    // from a PNG) and a WebP.
    struct Neighbour {
      std::string name;
      std::uint32_t width;
    };
    const std::vector<Neighbour> neighbours = {{"zz-a.jpg", 40}, {"zz-b.webp", 48}};
    for (const auto& n : neighbours) {
      std::vector<std::uint8_t> red(std::size_t(n.width) * 30 * 4, 0);
      for (std::size_t i = 0; i < red.size(); i += 4) red[i] = red[i + 3] = 255;
      if (n.name.ends_with(".webp")) {
        auto webp = kes::webp::encode_rgba(n.width, 30, red, 0.92f);
        if (!webp) return ADD_FAILURE() << webp.error();
        std::ofstream(downloads / n.name, std::ios::binary) << *webp;
        continue;
      }
      auto png = kes::png::encode_rgba(n.width, 30, red);
      if (!png) return ADD_FAILURE() << png.error();
      const fs::path source = home_ / "red.png";
      std::ofstream(source, std::ios::binary) << *png;
      run_capture("convert " + source.string() + " " + (downloads / n.name).string() + " 2>&1");
      std::ifstream made(downloads / n.name, std::ios::binary);
      char head[3] = {};
      if (!made.read(head, 3) || std::string(head, 3) != "\xff\xd8\xff")
        return ADD_FAILURE() << "ImageMagick made no JPEG";
    }
    // The saved picture in the image viewer, drawn on the screen where the page puts it.
    d->key("ctrl+l");
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(shot->string());
    auto size = wait_until(s, d->window,
                           "const i = document.querySelector('#image-picture');"
                           "return i && i.complete && i.naturalWidth ?"
                           "  i.naturalWidth + 'x' + i.naturalHeight : null;");
    viewer_size = size ? *size : size.error();
    // Whether the viewer's picture shows `colour` on the screen at its centre.
    auto viewer_draws = [&](std::array<int, 3> colour) -> std::string {
      auto centre =
          eval(s, d->window,
               "const r = document.querySelector('#image-picture').getBoundingClientRect();"
               "return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
      auto chrome = s.webview_screen_rect(d->window);
      if (!centre || !chrome) return "no picture";
      auto xy = kes::json::parse(*centre);
      const double x = chrome->physical.x + xy->as_array()[0].as_f64() * chrome->scale_factor;
      const double y = chrome->physical.y + xy->as_array()[1].as_f64() * chrome->scale_factor;
      const bool drawn = poll_until(
          [&] {
            auto px = s.capture_screen({x, y, 1, 1});
            return px && px->rgba.size() == 4 &&
                   is_colour({std::uint8_t(px->rgba[0]), std::uint8_t(px->rgba[1]),
                              std::uint8_t(px->rgba[2])},
                             colour);
          },
          kPatience);
      return drawn ? "drawn" : "not drawn";
    };
    viewer_pixel = viewer_draws({0x33, 0x66, 0xcc});
    // "编辑" hands the file to the editor, which draws the same pixels.
    if (auto r = click(s, d->window, "#image-edit"); !r) return ADD_FAILURE() << r.error();
    auto pixel =
        wait_until(s, "app-image-editor",
                   "const c = document.querySelector('#editor-canvas');"
                   "if (!c || c.hidden || !c.width) return null;"
                   "const p = c.getContext('2d').getImageData(c.width >> 1, c.height >> 1,"
                   "  1, 1).data; return [c.width, c.height, p[0], p[1], p[2]].join(',');");
    editor_pixel = pixel ? *pixel : pixel.error();

    // "下一张" steps to each red picture; opened in the editor and saved there, each is written
    // in the format its name asks for (WebP encoded by the program: the engine's canvas cannot).
    for (const auto& [name, width] : neighbours) {
      const std::string quoted = kes::platform::js_string(name);
      const std::string wide = std::to_string(width);
      if (auto r = click(s, d->window, "#image-next"); !r) return ADD_FAILURE() << r.error();
      auto shown = wait_until(s, d->window,
                              "const i = document.querySelector('#image-picture');"
                              "return i && i.complete && i.naturalWidth === " +
                                  wide + " && i.alt === " + quoted + " ? i.alt : null;");
      next_shown.push_back(shown ? *shown : shown.error());
      if (auto r = click(s, d->window, "#image-edit"); !r) return ADD_FAILURE() << r.error();
      auto loaded = wait_until(s, "app-image-editor",
                               "const c = document.querySelector('#editor-canvas');"
                               "const st = document.querySelector('#editor-status').textContent;"
                               "return !c.hidden && c.width === " +
                                   wide +
                                   " && !st && document.querySelector("
                                   "'#image-editor').textContent.includes(" +
                                   quoted + ");");
      if (!loaded) return ADD_FAILURE() << loaded.error();
      if (auto r = click(s, "app-image-editor", "#editor-save"); !r)
        return ADD_FAILURE() << r.error();
      auto status = wait_until(s, "app-image-editor",
                               "const st = document.querySelector('#editor-status').textContent;"
                               "return st.endsWith(' · ' + " +
                                   quoted + ") || st.startsWith('保存失败') ? st : null;");
      saved_status.push_back(status ? *status : status.error());
      std::ifstream saved(downloads / name, std::ios::binary);
      saved_heads.emplace_back((std::istreambuf_iterator<char>(saved)),
                               std::istreambuf_iterator<char>());
      saved_heads.back().resize(12);
    }
    // The right arrow key from the last picture goes round to the first, the screenshot; keys
    // go to the viewer only when no field has the focus.
    (void)s.eval(d->window, "document.activeElement && document.activeElement.blur();");
    if (auto r = wait_until(s, d->window, "return document.activeElement === document.body;"); !r)
      return ADD_FAILURE() << r.error();
    d->key("Right");
    auto round = wait_until(s, d->window,
                            "const i = document.querySelector('#image-picture');"
                            "return i && i.complete && i.alt.startsWith('screenshot-') &&"
                            "  i.naturalWidth > 48 ? i.alt : null;");
    wrapped = round ? *round : round.error();

    // The screen-region item: one overlay over the monitor, undecorated and on top.
    if (auto r = pick_screenshot_item(s, d->window, 3); !r) return ADD_FAILURE() << r.error();
    overlay = wait_for_window_labelled(s, "screenshot-" + d->window + "-0");
    if (!overlay.empty()) {
      std::string ids = find_window("截图");
      std::string xid = ids.substr(0, ids.find('\n'));
      overlay_state = run_capture("DISPLAY=" + display_ + " xprop -id " + xid +
                                  " _NET_WM_STATE _MOTIF_WM_HINTS 2>&1");
      auto g = s.window_geometry(overlay);
      if (g)
        overlay += " " + std::to_string(int(g->inner_position.x)) + "," +
                   std::to_string(int(g->inner_position.y)) + " " +
                   std::to_string(int(g->inner_size.width)) + "x" +
                   std::to_string(int(g->inner_size.height));
      // A window manager that moves the overlay off its monitor: it is put back.
      run_capture("DISPLAY=" + display_ + " xdotool windowmove " + xid + " 200 150");
      poll_until(
          [&] {
            overlay_after_move = run_capture("DISPLAY=" + display_ + " xdotool getwindowgeometry " +
                                             xid + " | grep Position");
            return overlay_after_move.find("Position: 0,0") != std::string::npos;
          },
          kPatience);
    }
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(shot);
  EXPECT_TRUE(
      std::regex_match(shot->filename().string(), std::regex(R"(screenshot-\d{8}-\d{6}\.png)")));
  std::ifstream in(*shot, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto picture = decode_png(file);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, int(area.physical.width));
  EXPECT_EQ(picture->height, int(area.physical.height));
  int off = 0;
  for (int y = 0; y < picture->height; y += 7)
    for (int x = 0; x < picture->width; x += 7)
      off += !is_colour(picture->at(x, y), {0x33, 0x66, 0xcc});
  EXPECT_EQ(off, 0) << "pixels of another colour in the screenshot";
  EXPECT_EQ(bubble, "\"截图完成编辑\"");
  EXPECT_EQ(offered_first, "image/png");
  EXPECT_TRUE(clipboard_same);
  EXPECT_EQ(viewer_size,
            "\"" + std::to_string(picture->width) + "x" + std::to_string(picture->height) + "\"");
  EXPECT_EQ(viewer_pixel, "drawn");
  EXPECT_EQ(editor_pixel, "\"" + std::to_string(picture->width) + "," +
                              std::to_string(picture->height) + ",51,102,204\"");
  EXPECT_EQ(next_shown, (std::vector<std::string>{"\"zz-a.jpg\"", "\"zz-b.webp\""}));
  ASSERT_EQ(saved_status.size(), 2u);
  EXPECT_TRUE(
      std::regex_match(saved_status[0], std::regex(R"("已保存 \d\d:\d\d:\d\d · zz-a\.jpg")")))
      << saved_status[0];
  EXPECT_TRUE(
      std::regex_match(saved_status[1], std::regex(R"("已保存 \d\d:\d\d:\d\d · zz-b\.webp")")))
      << saved_status[1];
  EXPECT_EQ(saved_heads[0].substr(0, 3), "\xff\xd8\xff") << "not a JPEG";
  EXPECT_EQ(saved_heads[1].substr(0, 4), "RIFF");
  EXPECT_EQ(saved_heads[1].substr(8, 4), "WEBP");
  EXPECT_EQ(wrapped, "\"" + shot->filename().string() + "\"");
  EXPECT_EQ(overlay, "screenshot-win-1-0 0,0 1280x1024");
  EXPECT_NE(overlay_after_move.find("Position: 0,0"), std::string::npos) << overlay_after_move;
  EXPECT_NE(overlay_state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << overlay_state;
  // Motif hints: flags with MWM_HINTS_DECORATIONS, then decorations 0.
  EXPECT_NE(overlay_state.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"),
            std::string::npos)
      << overlay_state;
  (void)failure;
}

// Where the desktop composites nothing, the region overlays, picked from the function bar's
// "截图" menu, show the screen as it was beneath their 40 % black: over the tab's blue page the
// screen reads 0.6 of each pixel taken before the menu opened, not a dimmed plain window.
TEST_F(GuiTest, TheRegionOverlaysShowTheScreenAsItWasBeneathThem) {
  PageServer server({{"/blue.html", page("#3366cc")}});
  struct Row {
    int item;            // in the "截图" menu
    std::string prefix;  // of the overlay's window label
  };
  const std::vector<Row> rows = {{2, "page-region-"}, {3, "screenshot-"}};
  std::vector<std::string> shown;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver_at_address(s);
    if (!d) return;
    auto typed = type_and_load(s, *d, server.url("/blue.html"), "/blue.html");
    if (!typed) return;
    const auto& rect = typed->area;
    // The page's middle: its edges may lie beneath the chrome's own bars.
    const int left = int(rect.physical.x + rect.physical.width / 8);
    const int top = int(rect.physical.y + rect.physical.height / 8);
    const int right = int(rect.physical.x + rect.physical.width * 7 / 8);
    const int bottom = int(rect.physical.y + rect.physical.height * 7 / 8);
    const std::array<int, 3> blue = {0x33, 0x66, 0xcc};
    for (const auto& row : rows) {
      // The blue page on the screen, the pointer over it where it draws nothing of its own.
      run_capture(d->xdo() + "mousemove " + std::to_string((left + right) / 2) + " " +
                  std::to_string((top + bottom) / 2) + " 2>&1");
      std::optional<Picture> before;
      std::string failed;
      poll_until(
          [&] {
            auto screen = s.capture_screen({0, 0, 1280, 1024});
            if (!screen) failed = screen.error();
            if (!screen) return true;
            Picture p = picture_of(screen->width, screen->height, screen->rgba);
            if (is_colour(p.at(left, top), blue) && is_colour(p.at(right, bottom), blue))
              before = std::move(p);
            return before.has_value();
          },
          kPatience);
      if (!failed.empty()) return ADD_FAILURE() << failed;
      if (!before) return ADD_FAILURE() << "the blue page is not drawn";
      const std::string before_windows = top_level_windows(display_);
      if (auto r = press_element(s, display_, d->window, "#fb-screenshot"); !r)
        return ADD_FAILURE() << r.error();
      if (!wait_until([&] { return top_level_windows(display_) != before_windows; }, kPatience,
                      "the screenshot menu to open"))
        return;
      std::string keys;
      for (int i = 0; i < row.item; ++i) keys += " Down";
      run_capture(d->xdo() + "key" + keys + " Return 2>&1");
      const std::string overlay = wait_for_window_labelled(s, row.prefix);
      if (overlay.empty()) return ADD_FAILURE() << "no overlay " << row.prefix;
      double share = 0;
      (void)wait_for_screen(s, overlay, [&](const Picture& p) {
        auto g = s.window_geometry(overlay);
        if (!g || g->inner_size.width < 100) return false;
        const int ox = int(g->inner_position.x), oy = int(g->inner_position.y);
        std::size_t same = 0, counted = 0;
        for (int y = std::max(top, oy); y < std::min(bottom, oy + p.height); y += 3)
          for (int x = std::max(left, ox); x < std::min(right, ox + p.width); x += 3) {
            const auto was = before->at(x, y);
            ++counted;
            same += is_colour(p.at(x - ox, y - oy),
                              {was[0] * 6 / 10, was[1] * 6 / 10, was[2] * 6 / 10});
          }
        share = counted ? double(same) / double(counted) : 0;
        return share > 0.98;
      });
      shown.push_back(row.prefix + " " +
                      (share > 0.98 ? "shows the screen" : std::to_string(share)));
      // Escape leaves the overlay without a picture.
      run_capture(d->xdo() + "key Escape 2>&1");
      if (!wait_until([&] { return !s.has_window(overlay); }, 30s, overlay + " to close on Escape"))
        return;
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(shown, (std::vector<std::string>{"page-region- shows the screen",
                                             "screenshot- shows the screen"}));
}

// Photos turned by EXIF orientations 1 to 8, as JPEG (APP1), WebP (an EXIF chunk) and PNG (an
// eXIf chunk): the viewer draws each upright, the editor opens it upright, and 保存 without an edit
// writes the upright pixels. The stored picture is 40 × 30, white with a red square at its stored
// top-left corner, which the EXIF definitions put at a known corner of the upright picture.
TEST_F(GuiTest, PhotosTurnedByEveryExifOrientationShowEditAndSaveUpright) {
  const fs::path maker = dir_ / "orient.py";
  std::ofstream(maker) << R"PY(
import os, struct, subprocess, sys, zlib
out = sys.argv[1]
def tiff(o):
    return b'MM\0\x2a\0\0\0\x08\0\x01' + struct.pack('>HHIHH', 0x0112, 3, 1, o, 0) + b'\0\0\0\0'
base = os.path.join(out, 'base')
subprocess.check_call(['convert', '-size', '40x30', 'xc:white', '-fill', 'red', '-draw',
                       'rectangle 0,0 9,9', base + '.png'])
subprocess.check_call(['convert', base + '.png', '-quality', '95', base + '.jpg'])
subprocess.check_call(['convert', base + '.png', '-define', 'webp:lossless=true', base + '.webp'])
for o in range(1, 9):
    jpg = open(base + '.jpg', 'rb').read()
    body = b'Exif\0\0' + tiff(o)
    open(os.path.join(out, 'o%d.jpg' % o), 'wb').write(jpg[:2] + b'\xff\xe1' + struct.pack('>H', len(body) + 2) + body + jpg[2:])
    png = open(base + '.png', 'rb').read()
    data = tiff(o)
    chunk = struct.pack('>I', len(data)) + b'eXIf' + data + struct.pack('>I', zlib.crc32(b'eXIf' + data))
    open(os.path.join(out, 'o%d.png' % o), 'wb').write(png[:33] + chunk + png[33:])
    webp = open(base + '.webp', 'rb').read()
    assert webp[12:16] == b'VP8L'
    vp8x = b'VP8X' + struct.pack('<I', 10) + bytes([8, 0, 0, 0]) + (39).to_bytes(3, 'little') + (29).to_bytes(3, 'little')
    exif = b'EXIF' + struct.pack('<I', len(data)) + data + (b'\0' if len(data) % 2 else b'')
    body = b'WEBP' + vp8x + webp[12:] + exif
    open(os.path.join(out, 'o%d.webp' % o), 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
)PY";
  ASSERT_EQ(
      run_capture("python3 '" + maker.string() + "' '" + dir_.string() + "' 2>&1; printf %s $?"),
      "0");
  // Where the red square lands once upright, per orientation.
  const std::map<int, std::string> corner = {
      {1, "top-left"}, {2, "top-right"}, {3, "bottom-right"}, {4, "bottom-left"},
      {5, "top-left"}, {6, "top-right"}, {7, "bottom-right"}, {8, "bottom-left"}};
  // The corner of a w × h canvas or file whose pixel 3 in from each edge is red.
  const std::string corner_js =
      "const red = (x, y) => { const p = g.getImageData(x, y, 1, 1).data;"
      "  return p[0] > 200 && p[1] < 80 && p[2] < 80; };"
      "const w = c.width, h = c.height;"
      "const at = [[3, 3, 'top-left'], [w - 4, 3, 'top-right'], [w - 4, h - 4, 'bottom-right'],"
      "  [3, h - 4, 'bottom-left']].filter(([x, y]) => red(x, y)).map(a => a[2]);";
  std::map<std::string, std::string> seen;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s);
    if (!d) return;
    for (const char* format : {"jpg", "webp", "png"}) {
      for (int o = 1; o <= 8; ++o) {
        const std::string name = "o" + std::to_string(o) + "." + format;
        // Back from the editor window to the browser's address bar, as a user would.
        if (o != 1 || std::string_view(format) != "jpg") d->key("ctrl+l");
        if (auto r = d->address_focused(); !r) return ADD_FAILURE() << name << ": " << r.error();
        d->type((dir_ / name).string());
        // The viewer: the drawn box is portrait for 5 to 8 (turned a quarter), landscape else.
        auto shown = wait_until(s, d->window,
                                "const i = document.querySelector('#image-picture');"
                                "if (!i || i.alt !== '" +
                                    name +
                                    "' || !i.complete || !i.naturalWidth) return null;"
                                    "const r = i.getBoundingClientRect();"
                                    "return r.width > r.height ? 'landscape' : 'portrait';");
        seen[name + " viewer"] = shown ? *shown : shown.error();
        if (auto r = click(s, d->window, "#image-edit"); !r) return ADD_FAILURE() << r.error();
        auto opened = wait_until(s, "app-image-editor",
                                 "const t = document.querySelector('.ctlbar-title');"
                                 "const c = document.querySelector('#editor-canvas');"
                                 "if (!t || t.textContent !== '" +
                                     name +
                                     "' || !c || c.hidden || !c.width) return null;"
                                     "const g = c.getContext('2d');" +
                                     corner_js + "return w + 'x' + h + ' ' + at.join(',');");
        seen[name + " editor"] = opened ? *opened : opened.error();
        if (auto r = click(s, "app-image-editor", "#editor-save"); !r)
          return ADD_FAILURE() << r.error();
        auto saved = wait_until(s, "app-image-editor",
                                "const st = document.querySelector('#editor-status').textContent;"
                                "return st.includes('" +
                                    name +
                                    "') && (st.startsWith('已保存') || "
                                    "st.startsWith('保存失败')) ? st.slice(0, 3) : null;");
        seen[name + " saved"] = saved ? *saved : saved.error();
      }
    }
  });
  EXPECT_EQ(code, 0);
  for (const char* format : {"jpg", "webp", "png"}) {
    for (int o = 1; o <= 8; ++o) {
      const std::string name = "o" + std::to_string(o) + "." + format;
      SCOPED_TRACE(name);
      const bool turned = o >= 5;
      EXPECT_EQ(seen[name + " viewer"], turned ? "\"portrait\"" : "\"landscape\"");
      EXPECT_EQ(seen[name + " editor"],
                "\"" + std::string(turned ? "30x40 " : "40x30 ") + corner.at(o) + "\"");
      EXPECT_EQ(seen[name + " saved"], "\"已保存\"");
      // The saved file by its pixels alone: upright size, the square at its upright corner.
      const fs::path file = dir_ / name;
      const std::string size = run_capture("identify -format '%w %h' '" + file.string() + "'");
      EXPECT_EQ(size, turned ? "30 40" : "40 30");
      const int w = turned ? 30 : 40, h = turned ? 40 : 30;
      const std::map<std::string, std::pair<int, int>> at = {{"top-left", {3, 3}},
                                                             {"top-right", {w - 4, 3}},
                                                             {"bottom-right", {w - 4, h - 4}},
                                                             {"bottom-left", {3, h - 4}}};
      const auto [x, y] = at.at(corner.at(o));
      const std::string pixel =
          run_capture("convert '" + file.string() + "' -auto-orient -format '%[fx:p{" +
                      std::to_string(x) + "," + std::to_string(y) + "}.r > 0.8 && p{" +
                      std::to_string(x) + "," + std::to_string(y) + "}.g < 0.3]' info:");
      EXPECT_EQ(pixel, "1") << "no red at the " << corner.at(o) << " of the saved file";
    }
  }
}

// One-colour WebPs as Debian's tools write them open in the viewer and the editor and save: a
// large clear picture comes from img2webp and gif2webp as an animation of one 1 x 1 frame.
TEST_F(GuiTest, OneColourWebpsOfDebiansToolsShowEditAndSave) {
  struct Row {
    std::string name, make;
    int side;
    std::string pixel;  // the editor's centre pixel, r,g,b,a
  };
  const std::vector<Row> rows = {
      {"clear-img2webp.webp",
       "convert -size 2000x2000 xc:none png32:in.png && img2webp -lossless in.png -o", 2000,
       "0,0,0,0"},
      {"clear-gif2webp.webp", "convert -size 2000x2000 xc:none in.gif && gif2webp -quiet in.gif -o",
       2000, "0,0,0,0"},
      {"red-cwebp.webp", "convert -size 16x16 xc:red png32:in.png && cwebp -quiet -z 9 in.png -o",
       16, "255,0,0,255"},
  };
  for (const auto& row : rows)
    ASSERT_EQ(run_capture("cd '" + dir_.string() + "' && " + row.make + " '" + row.name +
                          "' >/dev/null 2>&1; printf %s $?"),
              "0")
        << row.make;
  std::map<std::string, std::string> seen;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s);
    if (!d) return;
    for (const auto& row : rows) {
      if (&row != &rows.front()) d->key("ctrl+l");
      if (auto r = d->address_focused(); !r) return ADD_FAILURE() << row.name << ": " << r.error();
      d->type((dir_ / row.name).string());
      auto shown = wait_until(s, d->window,
                              "const i = document.querySelector('#image-picture');"
                              "if (i && i.alt === '" +
                                  row.name +
                                  "' && i.complete && !i.naturalWidth)"
                                  "  return 'not drawn';"
                                  "return i && i.alt === '" +
                                  row.name +
                                  "' && i.complete ?"
                                  "  i.naturalWidth + 'x' + i.naturalHeight : null;");
      seen[row.name + " viewer"] = shown ? *shown : shown.error();
      if (auto r = click(s, d->window, "#image-edit"); !r) return ADD_FAILURE() << r.error();
      auto opened =
          wait_until(s, "app-image-editor",
                     "const t = document.querySelector('.ctlbar-title');"
                     "const c = document.querySelector('#editor-canvas');"
                     "const st = document.querySelector('#editor-status');"
                     "if (st && st.textContent.includes('失败')) return st.textContent;"
                     "if (!t || t.textContent !== '" +
                         row.name +
                         "' || !c || c.hidden || !c.width) return null;"
                         "const p = c.getContext('2d').getImageData(c.width >> 1,"
                         "  c.height >> 1, 1, 1).data;"
                         "return c.width + 'x' + c.height + ' ' + Array.from(p).join(',');");
      seen[row.name + " editor"] = opened ? *opened : opened.error();
      if (auto r = click(s, "app-image-editor", "#editor-save"); !r)
        return ADD_FAILURE() << r.error();
      auto saved = wait_until(s, "app-image-editor",
                              "const st = document.querySelector('#editor-status').textContent;"
                              "return st.includes('" +
                                  row.name +
                                  "') && (st.startsWith('已保存') || "
                                  "st.startsWith('保存失败')) ? st.slice(0, 3) : null;");
      seen[row.name + " saved"] = saved ? *saved : saved.error();
    }
  });
  EXPECT_EQ(code, 0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string size = std::to_string(row.side) + "x" + std::to_string(row.side);
    EXPECT_EQ(seen[row.name + " viewer"], "\"" + size + "\"");
    EXPECT_EQ(seen[row.name + " editor"], "\"" + size + " " + row.pixel + "\"");
    EXPECT_EQ(seen[row.name + " saved"], "\"已保存\"");
  }
}
