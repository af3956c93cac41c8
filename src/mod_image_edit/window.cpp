/*
 * Hands a picture's path to the image editor through a slot in the application state and brings
 * the editor's window up. The request is parked before the window opens, so a page that starts at
 * once already finds it. An editor that was there beforehand is told by an event to come and fetch
 * it.
 */
#include "mod_image_edit/window.h"

#include "app/app_state.h"
#include "events/events.h"
#include "platform/shell.h"
#include "tab/tabs.h"
#include "win/tool_windows.h"

namespace kes::mod_image_edit::window {

void set_image_edit_payload(app::AppState& state, std::string_view path) {
  kes::ignore(state.image_edit_payload.put(records::ImageEditPayload{std::string(path)}),
              "only a poisoned lock fails, and the state is past help then");
}

void open_image_editor_window(app::AppState& state) {
  const win::ToolWindowSpec spec{std::string(kEditorLabel), "图片编辑", {900, 640}, {640, 420}};
  (void)win::open_tool_window(state, spec);
}

std::optional<records::ImageEditPayload> take_image_edit_payload(app::AppState& state) {
  auto taken = state.image_edit_payload.take();
  // A failed lock and an empty slot look the same to the caller.
  return taken ? std::move(*taken) : std::nullopt;
}

void image_edit_open(app::AppState& state, std::string_view path) {
  // Asked before opening, since afterwards a new window exists too.
  const bool existed = platform::shell().has_window(kEditorLabel);
  set_image_edit_payload(state, path);
  open_image_editor_window(state);
  if (existed)
    events::emit("image-editor://open", events::Target::window(std::string(kEditorLabel)),
                 json::Value());
}

}  // namespace kes::mod_image_edit::window
