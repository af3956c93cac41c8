/*
 * Builds, shows and positions the popups that sit over a browser window. A request to unlock is
 * posted to the main thread, where the host's existing popup is reused or a new one is created.
 * Placement looks up the popup's label and the host's content area afresh each time, so the same
 * functions serve the first showing and the placers that install_placers registers for later
 * moves.
 */
#include "mod_passwords/popup.h"

#include <mutex>
#include <utility>

#include "platform/shell.h"
#include "tab/tabs.h"
#include "webview/webview.h"
#include "win/win.h"
#include "win_popup/geometry.h"
#include "win_popup/win_popup.h"

namespace kes::mod_passwords::popup {

namespace {

void place_popup_of(app::AppState& state, std::string_view kind, std::string_view host) {
  auto label = win_popup::find_popup(state, kind, host);
  if (!label) return;
  auto& shell = platform::shell();
  // A label from find_popup is not enough, since the window behind it may be gone; the shell is
  // asked as well.
  if (!shell.has_window(*label)) return;
  auto bounds = app::tab_content_bounds(state, host);
  if (!bounds) return;
  kes::ignore(shell.set_window_position(
                  *label, win_popup::geometry::permission_popup_place({bounds->x, bounds->y})),
              "the window may have closed meanwhile");
}

// On the main thread.
void show_unlock_popup(app::AppState& state, const std::string& host) {
  auto& shell = platform::shell();
  // Reuse needs both a known label and a live window; if either is lacking, a fresh popup is built
  // under a label from popup_label.
  if (auto open = win_popup::find_popup(state, win_popup::kVaultUnlockPopup, host);
      open && shell.has_window(*open)) {
    kes::ignore(shell.show_window(*open), "the window may have closed meanwhile");
    kes::ignore(shell.focus_window(*open), "the window may have closed meanwhile");
    place_vault_unlock_popup(state, host);
    return;
  }
  auto label = win_popup::popup_label(state, win_popup::kVaultUnlockPopup, host);
  if (!label) return;
  platform::WindowSpec spec = password_popup_spec(state, *label, kUnlockTitle, kUnlockSize);
  if (!shell.create_window(std::move(spec))) return;
  // The window was created hidden, so it is moved first and shown afterwards; the other way round
  // it would appear at a default position and then jump.
  place_vault_unlock_popup(state, host);
  kes::ignore(shell.show_window(*label), "the window may have closed meanwhile");
  kes::ignore(shell.focus_window(*label), "the window may have closed meanwhile");
}

}  // namespace

platform::WindowSpec password_popup_spec(app::AppState& state, std::string label,
                                         std::string_view title, platform::Size size) {
  platform::WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::string(win::kAppPageUrl);
  spec.title = std::string(title);
  spec.inner_size = size;
  spec.visible = false;
  spec.focused = false;
  spec.resizable = false;
  spec.decorations = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  spec.menu_bar = false;
  auto script = state.settings.with(
      [](const json::Value& settings) { return webview::text_auto_script(settings); });
  // Without a script, because the settings could not be read or the script not made, the popup
  // still opens.
  if (script) spec.init_scripts.push_back(std::move(*script));
  return spec;
}

void open_vault_unlock_popup(app::AppState& state, std::string_view host) {
  // The host is copied into the task because the caller's view may be gone by the time it runs;
  // state is held by reference and must outlive the loop.
  kes::ignore(platform::shell().post(
                  [&state, host = std::string(host)] { show_unlock_popup(state, host); }),
              "posting fails only once the loop has ended, when nothing is left to do");
}

void place_vault_unlock_popup(app::AppState& state, std::string_view host) {
  place_popup_of(state, win_popup::kVaultUnlockPopup, host);
}

void place_password_popup(app::AppState& state, std::string_view host) {
  place_popup_of(state, win_popup::kPasswordPopup, host);
}

void install_placers() {
  static std::once_flag once;
  // Registering twice would add each placer a second time. The placers receive only a host, so
  // they fetch the state from app::app_state().
  std::call_once(once, [] {
    win::add_popup_placer(
        [](std::string_view host) { place_vault_unlock_popup(app::app_state(), host); });
    win::add_popup_placer(
        [](std::string_view host) { place_password_popup(app::app_state(), host); });
  });
}

}  // namespace kes::mod_passwords::popup
