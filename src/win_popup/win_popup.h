// Auxiliary windows that belong to a browser window (their host): the label scheme that the front
// end reads its view from, the lookup of a host's popup of one kind, and the permission
// popup's place. Centring a freshly built window over its host is win::center_on_host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::win_popup {

inline constexpr std::string_view kDownloadsPopup = "popup-downloads";
inline constexpr std::string_view kPasswordPopup = "popup-password";
inline constexpr std::string_view kVaultUnlockPopup = "popup-vault-unlock";
inline constexpr std::string_view kPermissionPopup = "popup-permission";
inline constexpr std::string_view kToastPopup = "popup-toast";
inline constexpr std::string_view kNotificationPopup = "popup-notification";

// "{kind}-{n}-{host}" with the next number of the shared label counter.
Result<std::string> popup_label(app::AppState& state, std::string_view kind, std::string_view host);
// Whether `label` names a popup of `kind` over `host` (prefix "{kind}-", suffix "-{host}").
bool is_popup_of(std::string_view label, std::string_view kind, std::string_view host);

// The first open window (in the shell's order) that is a popup of `kind` over `host`.
std::optional<std::string> find_popup(app::AppState& state, std::string_view kind,
                                      std::string_view host);

// The window's inner height in logical pixels; 0 for a label no window has.
double host_inner_height(app::AppState& state, std::string_view label);

// Keeps the host's permission popup 10 inside the corner of the host's content area.
void place_permission_popup(app::AppState& state, std::string_view host);

}  // namespace kes::win_popup
