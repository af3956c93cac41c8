// The bookmark edit dialog and the star popup under the address bar: each leaves a payload in
// AppState for its page and opens its window (hidden, placed, then shown and focused). Window work
// runs on the main thread, posted there once every state lock is released.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "platform/types.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_bookmarks::dialogs {

inline constexpr std::string_view kStarPopupLabel = "popup-bookmark-star";
inline constexpr std::string_view kStarPopupTitle = "编辑书签";
inline constexpr double kWindowWidth = 440;
inline constexpr double kWindowHeight = 490;

// "新建文件夹", "新建书签", "编辑文件夹" or "编辑书签" by the payload's `mode` and `kind`.
std::string edit_dialog_title(const json::Value& payload);

// The open_dialog kind "bookmark_edit": keeps the payload (replacing the last one), opens
// "dialog-<n>" centred over the focused browser window. Fails with a poisoned lock's text or the
// shell's window-creation error.
Result<void> open_edit_dialog(app::AppState& state, json::Value payload);

// Makes sure the active tab of `window_label` is bookmarked, leaves the star payload and opens
// the one star popup under that window's address bar. Store failures end it silently.
void open_star_popup(app::AppState& state, std::string_view window_label);

// The star popup's screen-logical position: its top-right corner on the address bar's
// bottom-right corner, never negative. `popup_width` is 440 when unknown.
platform::Point star_popup_position(platform::Point host_inner, double inset, double anchor_right,
                                    double anchor_bottom, std::optional<double> popup_width);

// What the dialogs take from the windows and page subsystems. Either may be left empty: no
// page script, or the shell's own placement.
struct Seams {
  std::function<std::string(const json::Value& settings)> text_auto_script;
  std::function<void(app::AppState&, std::string_view label)> center_on_host;
};
Seams set_seams(Seams seams);

}  // namespace kes::mod_bookmarks::dialogs

namespace kes::mod_bookmarks {
// The menu item add_bookmark (Ctrl+D): the star popup of the focused browser window, if any.
void menu_add_bookmark(app::AppState& state);
}  // namespace kes::mod_bookmarks
