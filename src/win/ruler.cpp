#include "win/ruler.h"

#include <cmath>
#include <mutex>
#include <string>

#include "platform/shell.h"
#include "win/win.h"
#include "win_popup/geometry.h"

namespace kes::win {
namespace {

constexpr platform::Size kRulerSize{800, 600};
constexpr platform::Size kRulerMinimum{200, 150};

// The screen as the open ruler found it; one ruler at a time, so one picture.
struct Backdrop {
  platform::RgbaImage picture;
  platform::Point origin;
};
std::mutex backdrop_mutex;
std::optional<Backdrop> backdrop;

void keep_backdrop(std::optional<Backdrop> next) {
  std::lock_guard lock(backdrop_mutex);
  backdrop = std::move(next);
}

// The screen beneath where the ruler will stand, read before it exists, so that its page finds
// the picture with its first request. None where the desktop composites or nothing can be read.
std::optional<Backdrop> read_backdrop(platform::Shell& shell, platform::Rect physical) {
  if (shell.screen_composited()) return std::nullopt;
  auto pixels = shell.capture_screen(physical);
  if (!pixels) return std::nullopt;
  return Backdrop{std::move(*pixels), {physical.x, physical.y}};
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
  keep_backdrop(monitor ? read_backdrop(shell, monitor->physical) : std::nullopt);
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
  (void)shell.focus_window(label);
}

std::optional<platform::SchemeResponse> serve_ruler_backdrop(
    const platform::SchemeRequest& request) {
  if (request.path != kRulerBackdropPath) return std::nullopt;
  platform::SchemeResponse res;
  res.headers.push_back({"Cache-Control", "no-store"});
  // A picture of the screen is for the ruler's own page alone.
  std::lock_guard lock(backdrop_mutex);
  if (request.webview_label != kRulerLabel || !backdrop) {
    res.status = 404;
    res.body = "not found";
    return res;
  }
  res.mime = "application/octet-stream";
  res.headers.push_back({"X-Backdrop-Width", std::to_string(backdrop->picture.width)});
  res.headers.push_back({"X-Backdrop-Height", std::to_string(backdrop->picture.height)});
  res.headers.push_back({"X-Backdrop-Left", std::to_string(std::lround(backdrop->origin.x))});
  res.headers.push_back({"X-Backdrop-Top", std::to_string(std::lround(backdrop->origin.y))});
  res.body = backdrop->picture.rgba;
  return res;
}

}  // namespace kes::win
