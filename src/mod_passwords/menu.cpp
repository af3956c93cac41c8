/*
 * Carries out a click on a password menu item for the last active window, provided that window is
 * in the window table and is a browser window. Set-up goes to the unlock popup; import and export
 * open about:passwords, leave the wanted step in a slot and then announce it with an event.
 */
#include "mod_passwords/menu.h"

#include "events/events.h"
#include "json/json.h"
#include "mod_passwords/popup.h"
#include "tab/tabs.h"
#include "win/win.h"

namespace kes::mod_passwords::menu {

void on_menu_event(app::AppState& state, std::string_view id) {
  auto last = win::last_active_window(state);
  if (!last) return;
  auto known = state.windows.with([&](const std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows)
      if (w.label == *last && app::is_browser_window_label(w.label)) return true;
    return false;
  });
  if (!known || !*known) return;
  if (id == "password-setup") {
    popup::open_vault_unlock_popup(state, *last);
    return;
  }
  std::string step;
  if (id == "password-import")
    step = "import";
  else if (id == "password-export")
    step = "export";
  else
    return;
  win::open_url_in_active_window(state, "about:passwords");
  // Stored before the event goes out: a page that is not listening yet can still fetch the step
  // through take_wizard_pending.
  kes::ignore(
      state.password_wizard_pending.with([&](std::optional<std::string>& slot) { slot = step; }),
      "only a poisoned lock fails, and the state is past help then");
  json::Object payload;
  payload.set("wizard", json::Value(step));
  events::emit(kWizardEvent, events::Target::window(std::string(*last)),
               json::Value(std::move(payload)));
}

}  // namespace kes::mod_passwords::menu
