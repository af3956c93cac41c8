// Building browser windows: mode, size and place from the settings and the windows already open,
// and the event handler that keeps a window's tabs, popups and the cascade origin following it.
#include <mutex>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "tab/tabs.h"
#include "win/keys.h"
#include "win/win.h"
#include "win_popup/geometry.h"

namespace kes::win {
namespace {

namespace geo = win_popup::geometry;

constexpr double kFallbackWidth = 1300;
constexpr double kFallbackHeight = 800;
constexpr platform::Size kMinimumInner{600, 400};

std::mutex& script_mutex() {
  static std::mutex m;
  return m;
}
MainFrameScript& main_frame_script() {
  static MainFrameScript s;
  return s;
}

// The window settings copied in one go, so that they belong together and the lock is not held
// while the window is built. The sizes start with the fallbacks, which remain if the settings lock
// fails.
struct Configured {
  std::string mode;
  std::string startup_mode;
  double width = kFallbackWidth;
  double height = kFallbackHeight;
};

Configured read_settings(app::AppState& state) {
  Configured c;
  kes::ignore(state.settings.with([&](json::Value& map) {
    c.mode = std::string(settings::win_new_mode(map));
    c.startup_mode = std::string(settings::win_startup_mode(map));
    c.width = settings::get_number(map, "win.new.width", kFallbackWidth);
    c.height = settings::get_number(map, "win.new.height", kFallbackHeight);
  }),
              "only a poisoned lock fails, and the state is past help then");
  return c;
}

// "last" follows the maximized state of the window that last had the focus, while it is open.
std::string resolve_mode(app::AppState& state, const Configured& c) {
  // Any mode other than "last" is used as it stands; the lookup below matters for "last" alone.
  if (c.mode != "last") return c.mode;
  auto last = last_active_window(state);
  auto& shell = platform::shell();
  if (last && shell.has_window(*last)) {
    if (auto g = shell.window_geometry(*last)) return g->maximized ? "maximized" : "normal";
  }
  // Reached when no window was last active, when it has closed or when its geometry cannot be
  // read.
  return c.startup_mode;
}

std::size_t table_size(app::AppState& state) {
  auto n = state.windows.with([](std::vector<app::WindowTabs>& w) { return w.size(); });
  return n ? *n : 0;
}

// The new window's outer size; a window whose size cannot be read is taken by its inner size.
platform::Size outer_size_of(std::string_view label, platform::Size inner) {
  auto g = platform::shell().window_geometry(label);
  // Written as "not greater than zero" so that NaN is caught along with zero and negative sizes.
  if (!g || !(g->outer_size.width > 0) || !(g->outer_size.height > 0)) return inner;
  return g->outer_size;
}

// With windows in the table the new one is offset from the cascade origin, kept to the monitor's
// work area if there is a monitor; otherwise it is centred. It runs after the window is created,
// because the outer size including the frame is read from the window itself.
void place(app::AppState& state, std::string_view label, platform::Size inner,
           const std::optional<platform::Monitor>& monitor) {
  auto& shell = platform::shell();
  platform::Point origin{0, 0};
  if (table_size(state) > 0) {
    std::optional<platform::Rect> work;
    // The monitor reports physical pixels; the scale factor turns them into the logical units used
    // for positions.
    if (monitor) work = geo::to_logical(monitor->work_area, monitor->scale_factor);
    origin = geo::cascade_from(cascade_origin(), outer_size_of(label, inner), work);
    kes::ignore(shell.set_window_position(label, origin), "the window may have closed meanwhile");
  } else if (monitor) {
    origin = geo::centre_on_monitor(monitor->physical, monitor->scale_factor,
                                    outer_size_of(label, inner));
    kes::ignore(shell.set_window_position(label, origin), "the window may have closed meanwhile");
  }
  // The chosen place becomes the origin for the next window, so windows opened one after another
  // step along and do not pile up.
  set_cascade_origin(origin);
}

}  // namespace

// Falls back to the first monitor when none is marked primary, and gives nothing only when the
// list is empty.
std::optional<platform::Monitor> primary_monitor() {
  auto monitors = platform::shell().monitors();
  for (auto& m : monitors)
    if (m.primary) return m;
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

MainFrameScript set_main_frame_script(MainFrameScript script) {
  std::lock_guard lock(script_mutex());
  return std::exchange(main_frame_script(), std::move(script));
}

// Settles mode and size first, creates the window hidden, places it, then shows and focuses it,
// and last attaches the key and event handlers. Placing has to follow creation, and showing has to
// follow placing, or the user would see the window jump.
Result<void> build_browser_window(app::AppState& state, std::string_view label) {
  Configured configured = read_settings(state);
  std::string mode = resolve_mode(state, configured);
  // Only the exact word "maximized" has an effect; any other mode gives a normal window.
  bool maximized = mode == "maximized";
  auto monitor = primary_monitor();
  platform::Size inner{configured.width, configured.height};
  // A maximized window keeps the configured size unfitted, since it fills the screen anyway.
  if (!maximized && monitor)
    inner = geo::fit_to_monitor(inner, monitor->physical, monitor->scale_factor);

  platform::WindowSpec spec;
  spec.label = std::string(label);
  spec.url = std::string(kAppPageUrl);
  spec.title = "Kestrova";
  spec.inner_size = inner;
  spec.min_size = kMinimumInner;
  // Stays hidden until it has its place; show_window below makes it visible.
  spec.visible = false;
  spec.maximized = maximized;
  spec.menu_bar = true;
  MainFrameScript script;
  {
    std::lock_guard lock(script_mutex());
    script = main_frame_script();
  }
  if (script) {
    std::string source = script(state);
    if (!source.empty()) spec.init_scripts.push_back(std::move(source));
  }
  auto& shell = platform::shell();
  KES_TRY(shell.create_window(std::move(spec)));

  // A maximized window has no place to choose, and the cascade origin is left as it was.
  if (!maximized) place(state, label, inner, monitor);
  kes::ignore(shell.show_window(label), "the window may have closed meanwhile");
  kes::ignore(shell.focus_window(label), "the window may have closed meanwhile");
  // The handlers below keep this pointer, so the state must outlive the window. The label is
  // copied into them because the caller's view may not last.
  app::AppState* held = &state;
  KES_TRY(shell.set_key_interceptor(
      label, [held, window = std::string(label)](const platform::KeyChord& chord,
                                                 std::string_view focused) {
        return intercept_window_key(*held, window, chord, focused);
      }));
  return shell.set_window_event_handler(
      label, [held, window = std::string(label)](const platform::WindowEvent& e) {
        return on_browser_window_event(*held, window, e);
      });
}

// Moving and resizing are handled alike: tabs are laid out again, the origin is remembered and the
// popups are placed anew. The answer is Close for every event, so a close request is never held
// back here.
platform::CloseResponse on_browser_window_event(app::AppState& state, std::string_view label,
                                                const platform::WindowEvent& event) {
  switch (event.kind) {
    case platform::WindowEventKind::Moved:
    case platform::WindowEventKind::Resized:
      app::layout_window_tabs(state, label);
      remember_window_origin(state, label);
      place_popups(label);
      break;
    case platform::WindowEventKind::CloseRequested:
      forget_browser_window(state, label);
      break;
    case platform::WindowEventKind::Focused:
      remember_window_origin(state, label);
      // The settings window does not count as last used, so "last" mode and the closed-tab menu
      // keep referring to a browser window.
      if (label != kSettingsWindowLabel) {
        auto changed = state.last_active_window.with([&](std::optional<std::string>& last) {
          // exchange stores the new label and returns the old one: going from "a" to "b" refreshes
          // the menu, focusing "b" again does not. With no label stored yet, the first focus
          // counts as a change.
          return std::exchange(last, std::string(label)) != label;
        });
        // The closed-tab menu lists the tabs of the window last used.
        if (changed && *changed)
          kes::ignore(settings::refresh_menu(),
                      "the menu only mirrors the state; it catches up on the next change");
      }
      break;
    default:
      break;
  }
  return platform::CloseResponse::Close;
}

}  // namespace kes::win
