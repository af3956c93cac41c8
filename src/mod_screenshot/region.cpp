/*
 * Puts transparent selection windows over the monitors or over one tab's page, then turns the
 * confirmed rectangle into a saved picture. The two kinds differ in their source: a screen region
 * is read from the desktop, so its overlays must be gone from view first, while a page region is
 * cut from the page's own rendering. Window labels tie the steps together, since they carry the
 * browser window and monitor index, or the tab, from opening to capture and removal. On a desktop
 * without compositing, a mutex-guarded map keyed by the same labels holds the picture each
 * overlay's page asks for.
 */
#include "mod_screenshot/region.h"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app_state.h"
#include "events/events.h"
#include "mod_screenshot/capture.h"
#include "platform/shell.h"
#include "tab/tabs.h"
#include "util/png.h"
#include "win/win.h"

namespace kes::mod_screenshot::region {
namespace {

// Upper bound on the wait for hiding, so a busy main thread delays a capture but cannot block it
// for good.
constexpr auto kUnmapPatience = std::chrono::seconds(1);
// Time for the desktop to repaint what the overlays covered; hiding a window does not mean the
// screen already shows what was beneath it.
constexpr auto kSettlePause = std::chrono::milliseconds(150);

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Works on its own list of labels, so callers can destroy windows while walking the result.
std::vector<std::string> labels_with_prefix(std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& label : platform::shell().window_labels())
    if (starts_with(label, prefix)) out.push_back(std::move(label));
  return out;
}

platform::WindowSpec overlay_spec(std::string label, platform::Point at, platform::Size size) {
  platform::WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::string(win::kAppPageUrl);
  spec.title = std::string(kOverlayTitle);
  spec.position = at;
  spec.inner_size = size;
  // Created hidden, so the event handler can be attached before the window is shown.
  spec.visible = false;
  spec.decorations = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.shadow = false;
  spec.resizable = false;
  return spec;
}

// Every division by a monitor's scale goes through here: zero, negative, infinite and NaN scales
// all count as 1.
double usable_scale(double s) {
  return s > 0 && std::isfinite(s) ? s : 1.0;
}

// Rounds halves away from zero and clamps first, because converting a double outside the target
// range is undefined behaviour.
std::int32_t to_i32(double v) {
  const double r = std::round(v);
  if (r <= double(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= double(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::uint32_t to_u32(double v) {
  const double r = std::round(v);
  // Written as a negation so that NaN gives 0 too, along with zero and negative sizes.
  if (!(r > 0)) return 0;
  if (r >= double(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Reads the monitor index from an overlay label: for win_id "main", "screenshot-main-2" gives 2. A
// foreign prefix, an empty tail or any character that is not a digit gives nothing, and
// to_physical then falls back to searching by position.
std::optional<std::size_t> overlay_index(std::string_view caller, std::string_view win_id) {
  const std::string prefix = overlay_prefix(win_id);
  if (!starts_with(caller, prefix)) return std::nullopt;
  std::string_view digits = caller.substr(prefix.size());
  // Six digits keep the index at 999999 or less, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 6) return std::nullopt;
  std::size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + std::size_t(c - '0');
  }
  return n;
}

// What each open overlay lies over, for its page to draw (see serve_overlay_backdrop).
struct Backdrop {
  platform::RgbaImage picture;
  platform::Point origin;  // physical
};
// Guards `backdrops`, which is written when overlays open or are destroyed and read while requests
// are answered.
std::mutex backdrops_mutex;
std::map<std::string, Backdrop, std::less<>> backdrops;

// An empty `backdrop` removes the entry. Removing a label that has none does nothing, so the
// failure paths call this without checking whether a picture was stored.
void keep_backdrop(const std::string& label, std::optional<Backdrop> backdrop) {
  std::lock_guard lock(backdrops_mutex);
  if (backdrop)
    backdrops[label] = std::move(*backdrop);
  else
    backdrops.erase(label);
}

// The picture goes with its window, however the window goes.
void forget_backdrop_when_destroyed(const std::string& label) {
  kes::ignore(platform::shell().set_window_event_handler(
                  label,
                  [label](const platform::WindowEvent& event) {
                    if (event.kind == platform::WindowEventKind::Destroyed)
                      keep_backdrop(label, std::nullopt);
                    return platform::CloseResponse::Close;
                  }),
              "the window may have closed meanwhile");
}

// Hides the overlays on the main thread and waits until they are off the screen, or 1 s.
void hide_and_wait(const std::vector<std::string>& labels) {
  // Shared with the posted task, which may run after the wait has timed out and this function has
  // returned; the labels are copied into it for the same reason.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto posted = platform::shell().post([labels, done] {
    for (const auto& label : labels)
      kes::ignore(platform::shell().hide_window(label), "the window may have closed meanwhile");
    done->set_value();
  });
  // If posting failed nothing will fulfil the promise, so the wait is skipped. The caller goes on
  // after a timeout as well.
  if (posted) (void)finished.wait_for(kUnmapPatience);
}

}  // namespace

std::string overlay_prefix(std::string_view win_id) {
  return "screenshot-" + std::string(win_id) + "-";
}

std::string page_overlay_label(std::string_view tab_id) {
  return "page-region-" + std::string(tab_id);
}

// Overlay n belongs to monitors[n], and to_physical relies on that index later. A monitor whose
// overlay is still open is skipped, so calling this again fills only the gaps. A failure leaves
// the overlays opened before it in place.
void open_region_overlays(app::AppState&, std::string_view win_id) {
  auto& shell = platform::shell();
  const auto monitors = shell.monitors();
  for (std::size_t n = 0; n < monitors.size(); ++n) {
    const std::string label = overlay_prefix(win_id) + std::to_string(n);
    if (shell.has_window(label)) continue;
    const auto& m = monitors[n];
    const double s = usable_scale(m.scale_factor);
    // Windows are placed in logical units: a 3840x2160 monitor at physical x 1920 with scale 1.5
    // gets an overlay at x 1280, sized 2560x1440.
    auto spec = overlay_spec(label, {m.physical.x / s, m.physical.y / s},
                             {m.physical.width / s, m.physical.height / s});
    // Read before the overlay exists: the selection shows the screen it selects from, and the
    // overlay's page finds the picture with its first request.
    if (!shell.screen_composited())
      if (auto pixels = shell.capture_screen(m.physical))
        keep_backdrop(label, Backdrop{std::move(*pixels), {m.physical.x, m.physical.y}});
    if (!shell.create_window(std::move(spec))) {
      // No window exists, so no Destroyed event will come to drop the picture.
      keep_backdrop(label, std::nullopt);
      return;
    }
    forget_backdrop_when_destroyed(label);
    if (!shell.show_window(label)) return;
    // Only the first overlay takes the keyboard; focusing each in turn would leave it on the last
    // monitor.
    if (n == 0 && !shell.focus_window(label)) return;
  }
}

void open_page_region_overlay(app::AppState& state, std::string_view tab_id) {
  auto& shell = platform::shell();
  const std::string label = page_overlay_label(tab_id);
  if (shell.has_window(label)) return;
  auto area = capture::tab_screen_area(state, tab_id);
  if (!area) return;
  const double s = usable_scale(area->scale_factor);
  const auto& r = area->physical;
  // Without a compositor the overlay shows the page as the capture will cut it.
  if (!shell.screen_composited()) {
    // A failed snapshot or decode is not fatal: the overlay still opens, only without a backdrop.
    if (auto png = capture::capture_window_area(state, tab_id)) {
      if (auto pixels = png::decode_rgba(*png)) {
        platform::RgbaImage picture{pixels->width, pixels->height,
                                    std::string(pixels->rgba.begin(), pixels->rgba.end())};
        // The pixels have been copied into `picture`, so the decoder's buffer is emptied before
        // the picture is stored.
        pixels->rgba = {};
        keep_backdrop(label, Backdrop{std::move(picture), {r.x, r.y}});
      }
    }
  }
  if (!shell.create_window(overlay_spec(label, {r.x / s, r.y / s}, {r.width / s, r.height / s}))) {
    keep_backdrop(label, std::nullopt);
    return;
  }
  forget_backdrop_when_destroyed(label);
  if (!shell.show_window(label)) return;
  kes::ignore(shell.focus_window(label), "the window may have closed meanwhile");
}

std::optional<platform::SchemeResponse> serve_overlay_backdrop(
    const platform::SchemeRequest& request) {
  // Empty means the request is not for this function; a missing picture is answered with a 404
  // instead.
  if (request.path != kOverlayBackdropPath) return std::nullopt;
  platform::SchemeResponse res;
  res.headers.push_back({"Cache-Control", "no-store"});
  // A picture of the screen is for the overlay's own page alone.
  std::lock_guard lock(backdrops_mutex);
  // Looked up by the label of the web view that asks, not by anything in the path, so one overlay
  // cannot fetch another's picture.
  auto it = backdrops.find(request.webview_label);
  if (it == backdrops.end()) {
    res.status = 404;
    res.body = "not found";
    return res;
  }
  const Backdrop& b = it->second;
  res.mime = "application/octet-stream";
  res.headers.push_back({"X-Backdrop-Width", std::to_string(b.picture.width)});
  res.headers.push_back({"X-Backdrop-Height", std::to_string(b.picture.height)});
  // The origin may be negative, as for a monitor placed left of or above the desktop's origin;
  // rounding keeps the sign.
  res.headers.push_back({"X-Backdrop-Left", std::to_string(std::lround(b.origin.x))});
  res.headers.push_back({"X-Backdrop-Top", std::to_string(std::lround(b.origin.y))});
  // Copies the pixels while the lock is held. `b` points into the map, and the entry could be
  // erased as soon as the lock is released.
  res.body = b.picture.rgba;
  return res;
}

// Having no overlay open counts as success. The first failure ends the loop, so overlays after it
// stay open.
Result<void> close_overlays(app::AppState&, std::string_view win_id) {
  for (const auto& label : labels_with_prefix(overlay_prefix(win_id)))
    KES_TRY(platform::shell().destroy_window(label));
  return {};
}

Result<void> close_page_overlays(app::AppState&, std::string_view tab_id) {
  auto& shell = platform::shell();
  const std::string label = page_overlay_label(tab_id);
  if (!shell.has_window(label)) return {};
  return shell.destroy_window(label);
}

PhysicalRegion to_physical(const std::vector<platform::Monitor>& monitors,
                           std::string_view caller_label, std::string_view win_id, std::int32_t x,
                           std::int32_t y, std::uint32_t width, std::uint32_t height) {
  const platform::Monitor* monitor = nullptr;
  // The label decides before the position does, because logical rectangles can overlap when scales
  // differ. Monitor 0, 1920 wide at scale 1, covers 0 to 1920; monitor 1, at physical x 1920, 3840
  // wide at scale 2, covers 960 to 2880. A selection at x 1000 lies in both, and only the index
  // tells them apart.
  if (auto n = overlay_index(caller_label, win_id); n && *n < monitors.size())
    monitor = &monitors[*n];
  for (std::size_t i = 0; !monitor && i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    const double s = usable_scale(m.scale_factor);
    const auto& p = m.physical;
    // The right and bottom edges are excluded, so a point on the border of two adjoining monitors
    // of equal scale belongs to just one. Where rectangles overlap, the first in the list wins.
    if (x >= p.x / s && x < (p.x + p.width) / s && y >= p.y / s && y < (p.y + p.height) / s)
      monitor = &m;
  }
  if (!monitor) return {x, y, width, height};
  const double s = usable_scale(monitor->scale_factor);
  const auto& p = monitor->physical;
  // Only the offset inside the monitor is scaled, then added to its physical corner. With physical
  // x 1920 and scale 1.5 the logical left edge is 1280, so x 1380 becomes 1920 + 100 * 1.5 = 2070.
  // A width of 101 becomes 151.5, rounded to 152.
  return {to_i32(p.x + std::round((x - p.x / s) * s)), to_i32(p.y + std::round((y - p.y / s) * s)),
          to_u32(width * s), to_u32(height * s)};
}

// Blocks its thread while hiding and pausing. The overlays are only hidden at first and are
// destroyed once the picture has been read and saved, whether or not that worked.
Result<std::string> region_capture(app::AppState& state, std::string_view caller_label,
                                   std::string_view win_id, std::int32_t x, std::int32_t y,
                                   std::uint32_t width, std::uint32_t height) {
  auto& shell = platform::shell();
  const std::string prefix = overlay_prefix(win_id);
  hide_and_wait(labels_with_prefix(prefix));
  std::this_thread::sleep_for(kSettlePause);
  const auto region = to_physical(shell.monitors(), caller_label, win_id, x, y, width, height);
  auto png = capture::capture_region(region.x, region.y, region.width, region.height);
  // A failed capture is kept as the outcome instead of being returned here, so the overlays are
  // still destroyed and the browser window still hears of it.
  Result<std::string> outcome = png ? capture::save_screenshot(state, std::move(*png))
                                    : Result<std::string>(fail(png.error()));
  // The labels are listed afresh, since overlays may have closed during the capture.
  for (const auto& label : labels_with_prefix(prefix))
    kes::ignore(shell.destroy_window(label), "a window already gone needs no destroying");
  if (outcome)
    events::emit("tab://screenshot-saved", events::Target::window(std::string(win_id)),
                 json::Value(*outcome));
  else
    events::emit("tab://screenshot-failed", events::Target::window(std::string(win_id)),
                 json::Value(outcome.error()));
  return outcome;
}

Result<std::string> page_region_capture(app::AppState& state, std::string_view tab_id,
                                        std::int32_t x, std::int32_t y, std::uint32_t width,
                                        std::uint32_t height) {
  // Matches active tabs only: a tab in the background of its window is treated like one that
  // belongs to no window, and its overlay stays open.
  auto window = state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows)
      if (w.active && *w.active == tab_id) return std::optional<std::string>(w.label);
    return std::optional<std::string>();
  });
  if (!window) return fail(std::move(window).error());
  if (!*window) return fail("标签页 " + std::string(tab_id) + " 不属于任何窗口");
  // No wait follows, because the picture comes from the page's rendering, where the overlay never
  // appears.
  kes::ignore(close_page_overlays(state, tab_id), "overlays already gone need no closing");
  auto& shell = platform::shell();
  // Either view will do: the tab's own, or the browser window's chrome, from which a tab without
  // its own view is cut.
  if (!shell.has_webview(tab_id) && !shell.has_webview(**window))
    return fail("标签页窗口不存在: " + std::string(tab_id));
  auto area = capture::tab_screen_area(state, tab_id);
  auto snapshot = capture::capture_window_area(state, tab_id);
  if (!snapshot) return fail(std::move(snapshot).error());
  // A missing area does not stop the capture; the cut then assumes scale 1.
  auto cut = capture::crop_snapshot(*snapshot, x, y, width, height,
                                    area ? std::optional(*area) : std::nullopt);
  if (!cut) return fail(std::move(cut).error());
  auto outcome = capture::save_screenshot(state, std::move(*cut));
  if (outcome)
    events::emit("tab://screenshot-saved", events::Target::window(std::string(**window)),
                 json::Value(*outcome));
  else
    events::emit("tab://screenshot-failed", events::Target::window(std::string(**window)),
                 json::Value(outcome.error()));
  return outcome;
}

}  // namespace kes::mod_screenshot::region
