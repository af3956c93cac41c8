// The password items of the 工具 menu: "设置主密码…" opens the unlock popup over the last active
// browser window; "导入密码…" and "导出密码…" open about:passwords and ask it for the import or
// export wizard (AppState.password_wizard_pending, then tab://password-wizard).
#pragma once

#include <string_view>

#include "app/app_state.h"

namespace kes::mod_passwords::menu {

inline constexpr std::string_view kWizardEvent = "tab://password-wizard";

// On the main thread; ids other than password-setup, password-import and password-export do
// nothing, and so does every id while no browser window has been active.
void on_menu_event(app::AppState& state, std::string_view id);

}  // namespace kes::mod_passwords::menu
