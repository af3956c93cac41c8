// Notification popups: small windows over a browser window (their host) that show a message and
// close themselves. Several stack per host and corner; the popup page fetches its payload, reports
// its real height, and the host hears when one closes.
#pragma once

#include <string_view>

#include "json/json.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::win_notification {

// Opens a notification over `host` with the page's options (message required; id, position,
// offset, anchor and innerH optional; every other key passes through to the payload).
Result<void> open_notification(app::AppState& state, std::string_view host,
                               const json::Value& options);
// The popup page's measured height: the window takes it, a bottom-aligned one keeping its bottom
// edge. Unknown labels change nothing.
void set_notification_height(app::AppState& state, std::string_view label, double height);
// A copy of the payload of the calling notification window, or null.
json::Value notification_payload(app::AppState& state, std::string_view window_label);
// A copy of the toast slot, or null.
json::Value toast_payload(app::AppState& state);
// Native callers (on the main thread): {title, message, type}; errors are dropped.
void notify_on_main_thread(app::AppState& state, std::string_view host, std::string_view title,
                           std::string_view message, std::string_view type);
// From any thread: posts a notification {title, message, type} into the window; errors are
// dropped.
void show_message_notification(app::AppState& state, std::string_view window_label,
                               std::string_view title, std::string_view message,
                               std::string_view type);

}  // namespace kes::win_notification
