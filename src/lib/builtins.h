// The shell's own commands, "plugin:<module>|<command>": window self-management and queries, web
// views, the dialogs, the opener, app facts, events, paths, and the images, menus and tray icons
// a page holds as resources. Internal to kes_lib; the bridge runs them after the access check.
#pragma once

#include <optional>
#include <string_view>

#include "context/access.h"
#include "platform/shell.h"

namespace kes::lib {

// Runs a built-in command and replies; false for a name that is no built-in command.
bool handle_builtin(platform::Shell& shell, const context::CommandAccessTable& table,
                    const platform::BridgeCall& call, const platform::ReplyFn& reply);

// Lets the shell's windows take their pages' resources (images, menus, tray icons) with them
// and routes tray clicks; once per shell, before its first built-in command.
void watch_builtin_resources(platform::Shell& shell);

// A pick of an item of a menu that a page built (popped up, window menu bar or tray): emits
// menu://item to the page's window. False for every other menu id.
bool take_builtin_menu_pick(std::string_view id);

// kImagePixelsPath + an image's resource id answers that image's RGBA rows (X-Image-Width and
// X-Image-Height say its size) to the web view that holds it, and 404 to every other: a large
// picture goes to its page as one body instead of a JSON array of its bytes.
inline constexpr std::string_view kImagePixelsPath = "/image-pixels/";
std::optional<platform::SchemeResponse> serve_builtin_image_pixels(
    const platform::SchemeRequest& request);

}  // namespace kes::lib
