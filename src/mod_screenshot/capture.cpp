/*
 * Takes screenshots as PNG bytes along two paths: a desktop rectangle is assembled from the
 * monitors it touches, and a tab is taken from a web view's snapshot. A tab without a web view of
 * its own is cut out of its window's chrome view, for which the tab's content bounds are turned
 * into physical pixels. The hotkey-like entry at the end finds the active tab, captures it, writes
 * a new file, then fills the clipboard and reports the outcome as one event. Decoded pictures are
 * released before freed memory is handed back to the system.
 */
#include "mod_screenshot/capture.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <limits>
#include <memory>
#include <vector>

#include "app/app_state.h"
#include "events/events.h"
#include "mod_clipboard/platform.h"
#include "mod_downloads/requests.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "tab/tabs.h"
#include "util/atomic_file.h"
#include "util/png.h"

namespace kes::mod_screenshot::capture {
namespace {

constexpr std::string_view kInvalidRegion = "选区无效";
constexpr auto kSnapshotPatience = std::chrono::seconds(15);

// Halves away from zero, saturated into 0..limit.
std::uint32_t round_clamped(double v, std::uint32_t limit) {
  const double r = std::round(v);
  // Written as a negated test so that NaN, for which every comparison is false, also gives 0 and
  // never reaches the cast.
  if (!(r > 0)) return 0;
  if (r >= double(limit)) return limit;
  return static_cast<std::uint32_t>(r);
}

// Turns the shell's callback into a blocking call of at most kSnapshotPatience. It must not run on
// a thread that the shell needs for delivering the answer, or the wait can only time out.
Result<std::string> snapshot_of(std::string_view webview) {
  // Shared with the callback, because an answer may arrive after the timeout has already ended
  // this function; the promise must still exist then.
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto future = answer->get_future();
  platform::shell().snapshot(
      webview, [answer](Result<std::string> png) { answer->set_value(std::move(png)); });
  if (future.wait_for(kSnapshotPatience) != std::future_status::ready)
    return fail("snapshot of " + std::string(webview) + " timed out");
  return future.get();
}

// The browser window whose tab list holds the tab.
std::optional<std::string> window_of_tab(app::AppState& state, std::string_view tab_id) {
  auto found = state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows)
      for (const auto& t : w.tabs)
        if (t.id == tab_id) return std::optional<std::string>(w.label);
    return std::optional<std::string>();
  });
  // A failed access to the window list counts as "no window holds this tab".
  return found ? *found : std::nullopt;
}

// The chrome's content region in the chrome web view's own physical pixels.
struct ChromeCut {
  std::string chrome;
  platform::ScreenArea area;  // on the desktop
  platform::Rect in_view;     // physical, relative to the chrome view's client area
};

// Fails unless the tab is in a window's list, that window's chrome view exists and the content
// bounds are known. The bounds are logical and the chrome rectangle is physical, so the bounds are
// scaled before the two are subtracted. With scale 1.5, bounds at (100, 80) become (150, 120); a
// chrome view placed at (0, 30) then gives in_view the origin (150, 90).
Result<ChromeCut> chrome_cut(app::AppState& state, std::string_view tab_id) {
  auto window = window_of_tab(state, tab_id);
  auto& shell = platform::shell();
  if (!window || !shell.has_webview(*window)) return fail("标签页 webview 不可用，无法截图");
  auto chrome = shell.webview_screen_rect(*window);
  if (!chrome) return fail(chrome.error());
  auto bounds = app::tab_content_bounds(state, *window);
  if (!bounds) return fail("标签页 webview 不可用，无法截图");
  // The content region is placed on the desktop; the chrome view lies below whatever the window
  // draws above it (its menu bar), so the cut is measured from the view's own place.
  const double s = chrome->scale_factor;
  platform::ScreenArea area{{bounds->x * s, bounds->y * s, bounds->width * s, bounds->height * s},
                            s};
  platform::Rect in_view{area.physical.x - chrome->physical.x, area.physical.y - chrome->physical.y,
                         area.physical.width, area.physical.height};
  return ChromeCut{*window, area, in_view};
}

// The PNG of a rectangle of a decoded picture, its rows handed to the encoder in place.
Result<std::string> cut_png(const png::RgbaImage& from, std::uint32_t x0, std::uint32_t y0,
                            std::uint32_t width, std::uint32_t height) {
  return png::encode_rows(width, height, [&](std::uint32_t row, std::uint8_t*) {
    // Widened to size_t before multiplying, so large pictures don't overflow 32 bits. Row 2 of a
    // cut at x0 = 10, y0 = 5 from a picture 100 wide starts at byte (7 * 100 + 10) * 4 = 2840. The
    // picture must outlive the encoding.
    return from.rgba.data() + ((std::size_t(y0) + row) * from.width + x0) * 4;
  });
}

// Big pictures are freed the moment they are done; glibc may keep the pages in its arenas
// (a worker thread's above all), so they go back to the system at once.
void return_freed_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

std::string local_time_name() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  const std::size_t n = std::strftime(text, sizeof text, "screenshot-%Y%m%d-%H%M%S.png", &local);
  return std::string(text, n);
}

// Creates the file (never over an existing one: two captures in one second get two names).
Result<std::filesystem::path> write_new_file(const std::filesystem::path& folder,
                                             std::string_view png) {
  const std::string name = local_time_name();
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto path = mod_downloads::requests::unique_file_path(folder, name);
    if (!path) return fail(std::move(path).error());
    // O_EXCL makes creation the real test for a free name: if another writer takes the name after
    // unique_file_path chose it, EEXIST leads to a fresh name, up to 8 times.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return fail("保存截图失败: " + os_error_text(errno));
    std::size_t done = 0;
    while (done < png.size()) {
      // write may take only part of the data or be interrupted by a signal, so the loop goes on
      // from the bytes already accepted.
      ssize_t n = ::write(fd, png.data() + done, png.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Kept before close, which may overwrite errno.
        const int err = errno;
        ::close(fd);
        return fail("保存截图失败: " + os_error_text(err));
      }
      done += std::size_t(n);
    }
    // Some file systems report a delayed write error only at close, so success is claimed only
    // after it.
    if (::close(fd) != 0) return fail("保存截图失败: " + os_error_text(errno));
    return std::move(*path);
  }
  return fail("保存截图失败: " + os_error_text(EEXIST));
}

}  // namespace

// The region is in desktop pixels and may start at negative coordinates or span monitors. A failed
// capture of one monitor fails the whole call; parts that no monitor covers come out as
// transparent black.
Result<std::string> capture_region(std::int32_t x, std::int32_t y, std::uint32_t width,
                                   std::uint32_t height) {
  if (width == 0 || height == 0) return fail(std::string(kInvalidRegion));
  // The product is taken in 64 bits; 65536 * 65536 would wrap to 0 in 32 bits and pass the limit.
  if (std::uint64_t(width) * height > kMaxRegionPixels) return fail(std::string(kInvalidRegion));
  auto& shell = platform::shell();
  const auto monitors = shell.monitors();
  const std::int64_t right = std::int64_t(x) + width;
  const std::int64_t bottom = std::int64_t(y) + height;
  // Each monitor's share of the region as the screen gave it; the PNG is written from these rows
  // directly, so the whole region is never held a second time.
  struct Piece {
    std::size_t left = 0, top = 0, rows = 0, cols = 0;  // within the region
    platform::RgbaImage pixels;
  };
  std::vector<Piece> pieces;
  for (const auto& m : monitors) {
    // Overlap is computed in signed 64 bits, since x + width can exceed the int32 range. For x =
    // -100 and width = 300 with monitors at -1920..0 and 0..1920, the pieces get left = 0 with 100
    // columns and left = 100 with 200 columns.
    const std::int64_t mx = std::llround(m.physical.x), my = std::llround(m.physical.y);
    const std::int64_t mw = std::llround(m.physical.width), mh = std::llround(m.physical.height);
    const std::int64_t left = std::max<std::int64_t>(x, mx);
    const std::int64_t cut_right = std::min<std::int64_t>(mx + mw, right);
    if (cut_right <= left) continue;
    const std::int64_t top = std::max<std::int64_t>(y, my);
    const std::int64_t cut_bottom = std::min<std::int64_t>(my + mh, bottom);
    if (cut_bottom <= top) continue;
    auto piece = shell.capture_screen(
        {double(left), double(top), double(cut_right - left), double(cut_bottom - top)});
    if (!piece) return fail(std::move(piece).error());
    // A toolkit may answer a pixel more or less at fractional scales: use what overlaps.
    Piece p;
    p.left = std::size_t(left - x);
    p.top = std::size_t(top - y);
    p.rows = std::min<std::int64_t>(piece->height, cut_bottom - top);
    p.cols = std::min<std::int64_t>(piece->width, cut_right - left);
    p.pixels = std::move(*piece);
    pieces.push_back(std::move(p));
  }
  if (pieces.empty()) return fail("选区不在任何屏幕范围内");
  const std::size_t stride = std::size_t(width) * 4;
  // Called for one output row at a time. A piece spanning the full width is passed on without
  // copying; otherwise the row is put together in scratch from the pieces that reach it.
  auto png = png::encode_rows(width, height, [&](std::uint32_t row, std::uint8_t* scratch) {
    const std::uint8_t* whole = nullptr;
    bool cleared = false;
    for (const auto& p : pieces) {
      if (row < p.top || row >= p.top + p.rows) continue;
      // The source stride is the captured picture's own width, which may be larger than p.cols.
      const auto* from = reinterpret_cast<const std::uint8_t*>(p.pixels.rgba.data()) +
                         (row - p.top) * std::size_t(p.pixels.width) * 4;
      if (p.left == 0 && p.cols == width) {
        whole = from;
        break;
      }
      // Cleared once per row, before the first copy: gaps must not show old scratch bytes, and a
      // second clear would wipe the piece already copied.
      if (!cleared) std::fill_n(scratch, stride, std::uint8_t(0));
      cleared = true;
      std::copy_n(from, p.cols * 4, scratch + p.left * 4);
    }
    if (whole) return whole;
    if (!cleared) std::fill_n(scratch, stride, std::uint8_t(0));
    return const_cast<const std::uint8_t*>(scratch);
  });
  // The pixel buffers must be gone before the trim, or there would be nothing to give back.
  pieces.clear();
  return_freed_memory();
  return png;
}

// Cuts a region given in logical units out of an existing snapshot. Without a window area, or with
// an unusable scale factor, the scale is 1.
Result<std::string> crop_snapshot(std::string_view png, std::int32_t x, std::int32_t y,
                                  std::uint32_t width, std::uint32_t height,
                                  const std::optional<platform::ScreenArea>& window) {
  if (width == 0 || height == 0) return fail(std::string(kInvalidRegion));
  auto snapshot = png::decode_rgba(png);
  if (!snapshot) return fail("解码快照失败: " + snapshot.error());
  const std::uint32_t W = snapshot->width, H = snapshot->height;
  const double s = window && window->scale_factor > 0 && std::isfinite(window->scale_factor)
                       ? window->scale_factor
                       : 1.0;
  const double logical_width = window ? window->physical.width / s : 0;
  // The ratio is measured from the snapshot's real width, not taken from the scale factor, as a
  // snapshot may come at another resolution. A window 3000 physical pixels wide at scale 2 is 1500
  // logical; a snapshot 3000 wide gives r = 2, so x = 10 starts at pixel 20, while one 1500 wide
  // gives r = 1.
  const double r = logical_width > 0 ? W / logical_width : s;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint32_t x0 = std::min(round_clamped(x * r, kMax), W);
  const std::uint32_t y0 = std::min(round_clamped(y * r, kMax), H);
  // x0 is at most W, so the subtraction can't wrap; a region reaching past the edge is shortened
  // to what is left.
  const std::uint32_t cut_w = std::min(W - x0, round_clamped(width * r, kMax));
  const std::uint32_t cut_h = std::min(H - y0, round_clamped(height * r, kMax));
  auto cut = cut_png(*snapshot, x0, y0, cut_w, cut_h);
  // Assigning an empty vector releases the storage, where clear() would keep its capacity and
  // leave the trim little to return.
  snapshot->rgba = std::vector<std::uint8_t>();
  return_freed_memory();
  return cut;
}

// Uses the same choice as capture_window_area, so the area reported matches what that function
// captures.
Result<platform::ScreenArea> tab_screen_area(app::AppState& state, std::string_view tab_id) {
  auto& shell = platform::shell();
  if (shell.has_webview(tab_id)) return shell.webview_screen_rect(tab_id);
  auto cut = chrome_cut(state, tab_id);
  if (!cut) return fail(std::move(cut).error());
  return cut->area;
}

Result<std::string> capture_window_area(app::AppState& state, std::string_view tab_id) {
  if (platform::shell().has_webview(tab_id)) return snapshot_of(tab_id);
  auto cut = chrome_cut(state, tab_id);
  if (!cut) return fail(std::move(cut).error());
  auto chrome = snapshot_of(cut->chrome);
  if (!chrome) return fail(std::move(chrome).error());
  auto pixels = png::decode_rgba(*chrome);
  if (!pixels) return fail("解码快照失败: " + pixels.error());
  const auto& b = cut->in_view;
  // The view rectangle is already in physical pixels and is applied without rescaling. Clamping to
  // the decoded size keeps cut_png inside the picture when rounding or a resize makes the two
  // differ; a cut left empty is refused below.
  const std::uint32_t x0 = std::min(round_clamped(b.x, pixels->width), pixels->width);
  const std::uint32_t y0 = std::min(round_clamped(b.y, pixels->height), pixels->height);
  const std::uint32_t w = std::min(pixels->width - x0, round_clamped(b.width, pixels->width));
  const std::uint32_t h = std::min(pixels->height - y0, round_clamped(b.height, pixels->height));
  if (w == 0 || h == 0) return fail(std::string(kInvalidRegion));
  auto png = cut_png(*pixels, x0, y0, w, h);
  pixels->rgba = std::vector<std::uint8_t>();
  return_freed_memory();
  return png;
}

// The file comes first and stays even if the clipboard fails; the error text then names its path,
// so the picture can still be found.
Result<std::string> save_screenshot(app::AppState& state, std::string png) {
  auto folder =
      state.settings.with([](json::Value& map) { return settings::screenshot_save_dir(map); });
  if (!folder) return fail(std::move(folder).error());
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return fail("创建截图目录失败: " + os_error_text(ec.value()));
  auto path = write_new_file(*folder, png);
  if (!path) return fail(std::move(path).error());
  std::string text = path->string();
  // The clipboard takes the file's own bytes: no second encoding, no decoding.
  auto copied = mod_clipboard::platform::write_png_to_clipboard(std::move(png));
  if (!copied) return fail("截图已保存到 " + text + "，但复制到剪贴板失败: " + copied.error());
  return text;
}

// Returns nothing: success and failure both reach the window as an event, carrying the saved path
// or the error text. The inner lambda gathers every early exit into one outcome, so exactly one
// event is emitted.
void capture_active_tab(app::AppState& state, std::string_view window_label) {
  const std::string label(window_label);
  auto outcome = [&]() -> Result<std::string> {
    auto tab =
        state.windows.with([&](std::vector<app::WindowTabs>& windows) -> Result<std::string> {
          for (const auto& w : windows) {
            if (w.label != label) continue;
            if (!w.active) return fail("当前没有激活的标签页，无法截图");
            // The tab id is copied out, so the access to state.windows has ended before the
            // capture, which can wait for seconds and may go through the same list again in
            // chrome_cut.
            return *w.active;
          }
          return fail("窗口不存在: " + label);
        });
    // Two layers of failure: the outer one is the access to the window list, the inner one is the
    // lambda's own answer (no such window, or no active tab).
    if (!tab) return fail(std::move(tab).error());
    if (!*tab) return fail(std::move(*tab).error());
    auto png = capture_window_area(state, **tab);
    if (!png) return fail(std::move(png).error());
    return save_screenshot(state, std::move(*png));
  }();
  if (outcome)
    events::emit("tab://screenshot-saved", events::Target::window(std::string(label)),
                 json::Value(*outcome));
  else
    events::emit("tab://screenshot-failed", events::Target::window(std::string(label)),
                 json::Value(outcome.error()));
}

}  // namespace kes::mod_screenshot::capture
