#include "win/ruler.h"

#include <cmath>
#include <mutex>
#include <string>

#include "platform/shell.h"
#include "util/png.h"
#include "win/win.h"
#include "win_popup/geometry.h"

namespace kes::win {
namespace {

constexpr platform::Size kRulerSize{800, 600};
constexpr platform::Size kRulerMinimum{200, 150};

// The screen as the open ruler found it, as PNG; one ruler at a time, so one picture. The engine
// takes in a scheme's answer a few KiB at a time, so the raw pixels of a screen (several MiB)
// took it half a second; a desktop's PNG is some tens of KiB, made in some tens of ms.
struct Backdrop {
  std::string png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  platform::Point origin;
};
std::mutex backdrop_mutex;
std::optional<Backdrop> backdrop;
// The screen is being read for the open ruler.
bool backdrop_pending = false;

void keep_backdrop(std::optional<Backdrop> next, bool pending = false) {
  std::lock_guard lock(backdrop_mutex);
  backdrop = std::move(next);
  backdrop_pending = pending;
}

// The screen beneath where the ruler will stand; none where nothing can be read.
std::optional<Backdrop> read_backdrop(platform::Shell& shell, platform::Rect physical) {
  auto pixels = shell.capture_screen(physical);
  if (!pixels || pixels->width == 0 || pixels->height == 0) return std::nullopt;
  const auto* rgba = reinterpret_cast<const std::uint8_t*>(pixels->rgba.data());
  const std::size_t stride = std::size_t(pixels->width) * 4;
  auto png = png::encode_rows(pixels->width, pixels->height,
                              [&](std::uint32_t y, std::uint8_t*) { return rgba + y * stride; });
  if (!png) return std::nullopt;
  return Backdrop{std::move(*png), pixels->width, pixels->height, {physical.x, physical.y}};
}

platform::CloseResponse on_ruler_event(const platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::Moved:
      // The page reads its new place itself and shifts the picture it draws.
      platform::shell().emit(kRulerMovedEvent, kRulerLabel, "null");
      break;
    case platform::WindowEventKind::Destroyed:
      keep_backdrop(std::nullopt);
      break;
    default:
      break;
  }
  return platform::CloseResponse::Close;
}

}  // namespace

bool bring_forward(std::string_view label) {
  auto& shell = platform::shell();
  if (!shell.has_window(label)) return false;
  (void)shell.show_window(label);
  (void)shell.focus_window(label);
  return true;
}

void open_ruler_window(app::AppState&) {
  auto& shell = platform::shell();
  const std::string label(kRulerLabel);
  if (bring_forward(label)) return;
  const auto monitor = primary_monitor();
  // Where the desktop composites, the window shows what lies beneath it itself.
  const bool reads_backdrop = monitor && !shell.screen_composited();
  keep_backdrop(std::nullopt, reads_backdrop);
  platform::WindowSpec spec;
  spec.label = label;
  spec.url = std::string(kAppPageUrl);
  spec.title = "像素尺";
  spec.inner_size = kRulerSize;
  spec.min_size = kRulerMinimum;
  spec.resizable = true;
  spec.transparent = true;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  // Shown once it stands where it belongs.
  spec.visible = false;
  if (!shell.create_window(std::move(spec))) {
    keep_backdrop(std::nullopt);
    return;
  }
  (void)shell.set_window_event_handler(label, on_ruler_event);
  if (monitor) {
    if (auto geometry = shell.window_geometry(label)) {
      (void)shell.set_window_position(
          label, win_popup::geometry::centre_on_monitor(monitor->physical, monitor->scale_factor,
                                                        geometry->outer_size));
    }
  }
  (void)shell.show_window(label);
  // The screen is read once the window exists: it waits out of sight until its page has drawn,
  // which holds its first frame for the picture, so the page starts meanwhile. It takes the
  // keyboard only after: the window it comes from then shows as the user left it, not half
  // redrawn as it loses the focus.
  if (reads_backdrop) {
    keep_backdrop(read_backdrop(shell, monitor->physical));
    shell.emit(kRulerBackdropEvent, label, "null");
  }
  (void)shell.focus_window(label);
}

std::optional<platform::SchemeResponse> serve_ruler_backdrop(
    const platform::SchemeRequest& request) {
  if (request.path != kRulerBackdropPath) return std::nullopt;
  platform::SchemeResponse res;
  res.headers.push_back({"Cache-Control", "no-store"});
  // A picture of the screen is for the ruler's own page alone.
  std::lock_guard lock(backdrop_mutex);
  if (request.webview_label == kRulerLabel && backdrop_pending) {
    // Not read yet: the page asks again on kRulerBackdropEvent.
    res.status = 204;
    return res;
  }
  if (request.webview_label != kRulerLabel || !backdrop) {
    res.status = 404;
    res.body = "not found";
    return res;
  }
  res.mime = "image/png";
  res.headers.push_back({"X-Backdrop-Width", std::to_string(backdrop->width)});
  res.headers.push_back({"X-Backdrop-Height", std::to_string(backdrop->height)});
  res.headers.push_back({"X-Backdrop-Left", std::to_string(std::lround(backdrop->origin.x))});
  res.headers.push_back({"X-Backdrop-Top", std::to_string(std::lround(backdrop->origin.y))});
  res.body = backdrop->png;
  return res;
}

}  // namespace kes::win
