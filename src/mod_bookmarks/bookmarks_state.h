// The bookmark store's part of the application state: its open connection. The part rests on the
// settings (the folder new stars go to) and the data root the store's file lives under, which the
// application state shares with every other part.
#pragma once

#include <optional>

#include "db/db.h"
#include "settings/state.h"
#include "util/guarded.h"

namespace kes::mod_bookmarks {

// The base is virtual: the application state is built on several such parts, and they all share
// its one settings record and data root.
struct BookmarksState : virtual settings::SettingsState {
  // The open bookmarks.db; empty until init has opened the bookmark store.
  Guarded<std::optional<db::Connection>> bookmarks_db;
};

}  // namespace kes::mod_bookmarks
