#include "win/ruler.h"

#include <string>

#include "platform/shell.h"
#include "win/win.h"
#include "win_popup/geometry.h"

namespace kes::win {
namespace {

constexpr platform::Size kRulerSize{800, 600};
constexpr platform::Size kRulerMinimum{200, 150};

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
  if (!shell.create_window(std::move(spec))) return;
  if (auto monitor = primary_monitor()) {
    if (auto geometry = shell.window_geometry(label)) {
      (void)shell.set_window_position(
          label, win_popup::geometry::centre_on_monitor(monitor->physical, monitor->scale_factor,
                                                        geometry->outer_size));
    }
    // Without a compositor the see-through ruler shows the monitor as it was when it opened.
    platform::backdrop_from_screen(shell, label, monitor->physical);
  }
  (void)shell.show_window(label);
  (void)shell.focus_window(label);
}

}  // namespace kes::win
