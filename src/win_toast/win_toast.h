// Toasts: a short message in a click-through bubble that points at an element of a page. Each
// request opens a new popup-toast-<n>-<host> window beside the element; its page takes the content
// from the one toast slot (get_toast_payload) and closes itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "platform/types.h"
#include "records/tab.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::win_toast {

// Where a toast of size (w, h) goes for an element rectangle of a page, in screen-logical
// pixels: `origin` is the host's inner position, `offset` the page's viewport correction. The
// arrow ("top", "left", "right", anything else bottom) says which side of the bubble points at
// the element. Not clamped.
platform::Point toast_corner(const records::AnchorRect& rect, std::string_view arrow, double w,
                             double h, platform::Point origin, double offset, double dx, double dy);

// Stores the payload's toast object in the slot and opens its window over `host`.
Result<void> open_toast(app::AppState& state, std::string_view host,
                        const records::AnchorRect& rect, double dx, double dy,
                        const std::optional<json::Value>& payload);

}  // namespace kes::win_toast
