#include "records/note.h"

#include "records/row.h"

namespace kes::records {

Result<NoteOpenReq> read_note_open_req_arg(const json::CallArgs& args, std::string_view command) {
  return json::arg<NoteOpenReq>(args, command, "req");
}

Result<NoteSaveReq> read_note_save_req_arg(const json::CallArgs& args, std::string_view command) {
  return json::arg<NoteSaveReq>(args, command, "req");
}

Result<NoteSummary> note_summary_from_row(const db::Statement& row) {
  using S = NoteSummary;
  return Columns<&S::id, &S::title, &S::url, &S::tags, &S::keywords, &S::updatedAt>::read(row);
}

Result<Note> note_from_row(const db::Statement& row) {
  using N = Note;
  return Columns<&N::id, &N::url, &N::title, &N::note, &N::keywords, &N::tags, &N::meta,
                 &N::createdAt, &N::updatedAt>::read(row);
}

Result<NoteAsset> note_asset_from_row(const db::Statement& row) {
  using A = NoteAsset;
  return Columns<&A::id, &A::name, &A::mime, &A::size>::read(row);
}

}  // namespace kes::records
