/*
 * Builds the start-up windows through the platform shell and leaves the first browser window to
 * the windows module. The wizard's payload is stored in the application state before its window
 * exists, and the page fetches it from there through get_data_root_wizard_payload. The payload's
 * mode decides both the title and what closing the window does.
 */
#include "lib/windows.h"

#include "app/app_state.h"
#include "lib/setup.h"
#include "logger/logger.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "webview/webview.h"
#include "win/win.h"

namespace kes::lib {
namespace {

// Sizes are in logical units, so the centring below has to divide the monitor's physical pixels by
// its scale.
constexpr double kWizardWidth = 520;
constexpr double kWizardHeight = 300;

// A missing mode, one that is not a string and an unknown one all count as start-up, where closing
// the wizard quits.
bool is_menu_change(const json::Value& payload) {
  const json::Value* mode = payload.find("mode");
  return mode && mode->is_string() && mode->as_string() == "menu-change";
}

}  // namespace

// The window is invisible, unfocused and kept off the taskbar, so the user gets no sign of it.
Result<void> create_bootstrap_window(app::AppState&) {
  platform::WindowSpec spec;
  spec.label = std::string(kBootstrapLabel);
  spec.url = "about:blank";
  spec.title = std::string(kProductName);
  spec.inner_size = {320, 200};
  spec.visible = false;
  spec.focused = false;
  spec.skip_taskbar = true;
  return platform::shell().create_window(std::move(spec));
}

std::string wizard_title(const json::Value& payload) {
  return is_menu_change(payload) ? "更改数据根文件夹" : "数据存储位置";
}

Result<void> open_data_root_wizard(app::AppState& state, json::Value payload) {
  auto& shell = platform::shell();
  // Mode and title must be read before the payload is moved into the state.
  bool change_mode = is_menu_change(payload);
  std::string title = wizard_title(payload);
  // Storing comes before the window is created, since its page may ask for the payload as soon as
  // it loads. A failure here returns with an already open wizard untouched.
  KES_TRY(state.data_root_wizard_payload.put(std::move(payload)));
  // A second request replaces the open wizard instead of focusing it.
  if (shell.has_window(kWizardLabel))
    kes::ignore(shell.destroy_window(kWizardLabel), "a window already gone needs no destroying");

  platform::WindowSpec spec;
  spec.label = std::string(kWizardLabel);
  spec.url = std::string(kAppIndexUrl);
  spec.title = title;
  spec.inner_size = {kWizardWidth, kWizardHeight};
  // Stays hidden until it has been placed, so it does not appear in one spot and jump to another.
  spec.visible = false;
  if (auto text_auto =
          state.settings.with([](json::Value& map) { return webview::text_auto_script(map); }))
    spec.init_scripts.push_back(std::move(*text_auto));
  KES_TRY(shell.create_window(std::move(spec)));

  if (auto monitor = shell.window_monitor(kWizardLabel)) {
    // A scale of zero or less is taken as 1, which keeps the divisions below valid.
    double scale = monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    // A monitor 2560 x 1440 physical pixels at scale 2 with its origin at 0 is 1280 x 720 logical:
    // x = (1280 - 520) / 2 = 380 and y = (720 - 300) / 2 = 210. The origin is added for monitors
    // that do not start at 0.
    double x = (monitor->physical.width / scale - kWizardWidth) / 2 + monitor->physical.x / scale;
    double y = (monitor->physical.height / scale - kWizardHeight) / 2 + monitor->physical.y / scale;
    kes::ignore(shell.set_window_position(kWizardLabel, {x, y}),
                "the window may have closed meanwhile");
  }
  kes::ignore(shell.show_window(kWizardLabel), "the window may have closed meanwhile");
  kes::ignore(shell.focus_window(kWizardLabel), "the window may have closed meanwhile");
  return shell.set_window_event_handler(kWizardLabel,
                                        [change_mode](const platform::WindowEvent& e) {
                                          if (e.kind != platform::WindowEventKind::CloseRequested)
                                            return platform::CloseResponse::Close;
                                          if (change_mode) return platform::CloseResponse::Close;
                                          // At start-up there is no browser window to go back to:
                                          // closing the wizard quits.
                                          win::quit_app(app::app_state());
                                          return platform::CloseResponse::Close;
                                        });
}

Result<void> create_first_window(app::AppState& state) {
  return win::create_first_window(state);
}

}  // namespace kes::lib
