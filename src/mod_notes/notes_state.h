// The notes store's part of the application state: its open connection. The part rests on the
// data root the store's file lives under, which the application state shares with every other
// part.
#pragma once

#include <optional>

#include "data/state.h"
#include "db/db.h"
#include "util/guarded.h"

namespace kes::mod_notes {

// The base is virtual: the application state is built on several such parts, and they all share
// its one data root.
struct NotesState : virtual data::DataState {
  // The open notes.db; empty until init has opened the notes store.
  Guarded<std::optional<db::Connection>> notes_db;
};

}  // namespace kes::mod_notes
