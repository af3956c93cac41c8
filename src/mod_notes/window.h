// The note editor and memo tool windows.
#pragma once

#include <optional>
#include <string_view>

#include "json/json.h"
#include "records/note.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::mod_notes::window {

inline constexpr std::string_view kMemoLabel = "app-memo";
inline constexpr std::string_view kNoteLabel = "app-note";
inline constexpr std::string_view kNoteOpenEvent = "note://open";

// Builds app-memo ("随手记", 480 x 360, at least 320 x 240) over the focused browser window, or
// shows and focuses the one that exists. Closing it, or quitting, keeps the page's unsaved text
// in the memo's "<name>.~" side file.
void open_memo_window(app::AppState& state);

// What the closing memo page left unsaved ({name, content, path}) goes to the side file of its
// folder, else of the month folder (under a fresh name when its own is unusable).
void save_unsaved_memo(app::AppState& state, const json::Value& unsaved);

// Builds app-note ("网页笔记", 760 x 560, at least 480 x 360) over the focused browser window, or
// shows and focuses the one that exists. Closing it, or quitting, stores the page's unsaved note.
void open_note_window(app::AppState& state);
// Parks a copy of the request for the editor page (replacing any request parked before).
Result<void> set_note_payload(app::AppState& state, const records::NoteOpenReq& req);
// The parked request, handed out once.
Result<std::optional<records::NoteOpenReq>> take_note_payload(app::AppState& state);
// note_open_editor: parks the request, opens the window and tells an editor that was open
// already with note://open (a new one takes the request when its page starts).
void open_note_editor(app::AppState& state, const records::NoteOpenReq& req);

// What the closing editor left unsaved (a NoteSaveReq) is stored; notes://changed follows.
void save_unsaved_note(app::AppState& state, const json::Value& unsaved);

}  // namespace kes::mod_notes::window
