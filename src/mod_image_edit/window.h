// The image editor's tool window (app-image-editor) and the single-use slot through which the
// page that opened it hands over the picture's path.
#pragma once

#include <optional>
#include <string_view>

#include "records/image.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_image_edit::window {

inline constexpr std::string_view kEditorLabel = "app-image-editor";

// Replaces whatever request waits in the slot.
void set_image_edit_payload(app::AppState& state, std::string_view path);
// Builds app-image-editor ("图片编辑", 900 x 640, at least 640 x 420) over the focused browser
// window, or shows and focuses the one that exists. A failed build is silent.
void open_image_editor_window(app::AppState& state);
// Empties the slot; none when nothing waits (the request is handed out once).
std::optional<records::ImageEditPayload> take_image_edit_payload(app::AppState& state);

// image_edit_open: parks the request, brings the window up, and tells an editor that was open
// already with "image-editor://open" (a new one takes the request when it starts).
void image_edit_open(app::AppState& state, std::string_view path);

}  // namespace kes::mod_image_edit::window
