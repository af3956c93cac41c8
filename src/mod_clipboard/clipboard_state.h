// The clipboard history store's part of the application state: its open connection. The part rests
// on the data root the store's file lives under, which the application state shares with every
// other part.
#pragma once

#include <optional>

#include "data/state.h"
#include "db/db.h"
#include "util/guarded.h"

namespace kes::mod_clipboard {

// The base is virtual: the application state is built on several such parts, and they all share
// its one data root.
struct ClipboardState : virtual data::DataState {
  // The open clipboard.db; empty until init has opened the clipboard store.
  Guarded<std::optional<db::Connection>> clipboard_db;
};

}  // namespace kes::mod_clipboard
