// The vault's popups over a browser window (their host): the window settings both share, and the
// unlock popup that asks for the master password. Window work runs on the main thread, posted
// there after every lock is released.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "platform/types.h"
#include "records/password.h"

namespace kes::mod_passwords::popup {

inline constexpr std::string_view kUnlockTitle = "密码库解锁";
inline constexpr platform::Size kUnlockSize{320, 240};
inline constexpr std::string_view kSaveTitle = "保存密码";
inline constexpr platform::Size kSaveSize{300, 200};
inline constexpr std::string_view kSaveRequestEvent = "tab://password-save-request";

// Decorated, not resizable, above other windows, out of the taskbar, hidden until placed, no menu
// bar, the front end's page (win::kAppPageUrl) with the text-auto script of the current settings.
platform::WindowSpec password_popup_spec(app::AppState& state, std::string label,
                                         std::string_view title, platform::Size size);

// Opens the host's unlock popup ("popup-vault-unlock-<n>-<host>"), or shows, focuses and
// re-places the one already open.
void open_vault_unlock_popup(app::AppState& state, std::string_view host);
// 10 inside the corner of the host's tab-content area, never below 0; a host without that area
// or without an unlock popup changes nothing.
void place_vault_unlock_popup(app::AppState& state, std::string_view host);

// On the main thread: keeps `request` as the save popup's payload, then shows, re-places and
// tells the host's open save popup ("popup-password-<n>-<host>"), or builds one.
void open_save_popup(app::AppState& state, const records::PasswordSaveRequest& request);
void place_password_popup(app::AppState& state, std::string_view host);
// A save popup went: its payload is taken (the lock released first), then its tab's capture is
// discarded.
void on_save_popup_closed(app::AppState& state);
// A copy of the payload; the slot keeps it.
std::optional<records::PasswordSaveRequest> read_popup_payload(app::AppState& state);
// The wizard step the password menu asked for; the slot is empty afterwards.
std::optional<std::string> take_wizard_pending(app::AppState& state);

// Registers the placers that keep the popups over their moving hosts; later calls do nothing.
void install_placers();

}  // namespace kes::mod_passwords::popup
