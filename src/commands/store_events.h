// The wrappers that hold their command's body: one store call, then a change event to every
// browser window. The event goes only after the store call succeeded and before the reply; a
// failed call replies with its error text and sends nothing. The owners bind their store calls
// here.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "commands/bind.h"
#include "json/json.h"
#include "util/result.h"

namespace kes::commands {

inline constexpr std::string_view kBookmarksChanged = "bookmarks://changed";
inline constexpr std::string_view kNotesChanged = "notes://changed";
inline constexpr std::string_view kTodosChanged = "todos://changed";

// Delivers a change event to every browser window. Until the shell installs its own, events go to
// every window (events::emit_all).
using ChangeNotifier = std::function<void(std::string_view event, const json::Value& payload)>;
ChangeNotifier set_change_notifier(ChangeNotifier notifier);
// Sends one change event through the installed notifier, for bodies that announce changes
// themselves.
void notify_change(std::string_view event, const json::Value& payload);

using Id = std::int64_t;

Result<void> bind_bookmark_delete(std::function<Result<void>(Id id)> store_delete);
// `move_to` answers the bookmark's former parent; the event carries {"parents": [former, new]}.
Result<void> bind_bookmark_move(
    std::function<Result<Id>(Id id, Id parent_id, Id position)> move_to);
Result<void> bind_note_delete(std::function<Result<void>(Id id)> store_delete);
Result<void> bind_note_asset_delete(
    std::function<Result<void>(Id asset_id, Id note_id)> store_delete_asset);
Result<void> bind_todo_delete(std::function<Result<void>(Id id)> store_delete);
Result<void> bind_todo_move(std::function<Result<void>(Id id, Id position)> store_move_to);
// `store_toggle` answers the changed to-do as its reply text (see reply_of).
Result<void> bind_todo_toggle(std::function<Reply(Id id)> store_toggle);

}  // namespace kes::commands
