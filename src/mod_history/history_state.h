// The history store's part of the application state: its open connection. The part rests on the
// data root the store's file lives under, which the application state shares with every other
// part.
#pragma once

#include <optional>

#include "data/state.h"
#include "db/db.h"
#include "util/guarded.h"

namespace kes::mod_history {

// The base is virtual: the application state is built on several such parts, and they all share
// its one data root.
struct HistoryState : virtual data::DataState {
  // The open history.db; empty until init has opened the history store, never replaced after.
  Guarded<std::optional<db::Connection>> history_db;
};

}  // namespace kes::mod_history
