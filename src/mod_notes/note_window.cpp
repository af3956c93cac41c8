/*
 * Opens the note editor, passes it the note to show through a slot in the application state, and
 * stores what it left unsaved on closing. A request is parked before the window opens, and an
 * editor that was already there is then sent an event to fetch it. On closing, the page's JSON
 * goes through the same store save as an ordinary request.
 */
#include "app/app_state.h"
#include "events/events.h"
#include "logger/logger.h"
#include "mod_notes/store.h"
#include "mod_notes/window.h"
#include "platform/shell.h"
#include "tab/tabs.h"
#include "win/tool_windows.h"

namespace kes::mod_notes::window {

void save_unsaved_note(app::AppState& state, const json::Value& unsaved) {
  auto req = json::read<records::NoteSaveReq>(unsaved);
  if (!req) {
    logger::log(logger::Level::Error, "[note] 关闭时的笔记无法读取: " + req.error());
    return;
  }
  auto saved = store::save(state, *req);
  if (!saved) {
    logger::log(logger::Level::Error, "[note] 关闭时保存失败: " + saved.error());
    return;
  }
  // Reached only after a successful save, so listeners reload a list that holds the note.
  app::emit_notes_changed(state);
}

void open_note_window(app::AppState& state) {
  const win::ToolWindowSpec spec{std::string(kNoteLabel), "网页笔记", {760, 560}, {480, 360}};
  // Attached once per built window; the captured pointer needs a state that outlives it.
  if (win::open_tool_window(state, spec) != win::ToolWindowOpened::Built) return;
  app::AppState* held = &state;
  win::keep_unsaved_on_close(
      kNoteLabel, [held](const json::Value& unsaved) { save_unsaved_note(*held, unsaved); });
}

Result<void> set_note_payload(app::AppState& state, const records::NoteOpenReq& req) {
  return state.note_payload.put(req);
}

Result<std::optional<records::NoteOpenReq>> take_note_payload(app::AppState& state) {
  return state.note_payload.take();
}

void open_note_editor(app::AppState& state, const records::NoteOpenReq& req) {
  // Must be read before open_note_window, after which the window exists either way.
  const bool existed = platform::shell().has_window(kNoteLabel);
  kes::ignore(set_note_payload(state, req), "the window opens empty and asks for its note");
  open_note_window(state);
  if (existed)
    events::emit(kNoteOpenEvent, events::Target::window(std::string(kNoteLabel)), json::Value());
}

}  // namespace kes::mod_notes::window
