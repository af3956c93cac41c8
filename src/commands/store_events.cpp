#include "commands/store_events.h"

#include <mutex>
#include <utility>

#include "events/events.h"

namespace kes::commands {

namespace {

std::mutex& notifier_mutex() {
  static std::mutex m;
  return m;
}
// Hold notifier_mutex() while using the returned reference.
ChangeNotifier& current_notifier() {
  static ChangeNotifier n;
  return n;
}

void notify(std::string_view event, const json::Value& payload) {
  // The notifier is copied under the lock and called after it is released. Calling it inside would
  // deadlock if it called notify_change or set_change_notifier, as the mutex is not recursive. A
  // notifier just replaced may therefore still receive an event already under way.
  ChangeNotifier n;
  {
    std::lock_guard lock(notifier_mutex());
    n = current_notifier();
  }
  if (n)
    n(event, payload);
  else
    events::emit_all(event, payload);
}

// The reply comes after the event, so a page that reloads on the event sees the change.
Reply notify_on_success(Result<void> outcome, std::string_view event) {
  if (!outcome) return fail(std::move(outcome).error());
  notify(event, json::Value());
  return reply_null();
}

}  // namespace

void notify_change(std::string_view event, const json::Value& payload) {
  notify(event, payload);
}

// Hands back the previous notifier so the caller can restore it later. Passing an empty function
// returns to events::emit_all.
ChangeNotifier set_change_notifier(ChangeNotifier notifier) {
  std::lock_guard lock(notifier_mutex());
  return std::exchange(current_notifier(), std::move(notifier));
}

Result<void> bind_bookmark_delete(std::function<Result<void>(Id)> store_delete) {
  return bind<cmd::bookmark_delete>(
      [f = std::move(store_delete)](const CallContext&, cmd::bookmark_delete::Args a) {
        return notify_on_success(f(a.id), kBookmarksChanged);
      });
}

Result<void> bind_bookmark_move(std::function<Result<Id>(Id, Id, Id)> move_to) {
  return bind<cmd::bookmark_move>(
      [f = std::move(move_to)](const CallContext&, cmd::bookmark_move::Args a) -> Reply {
        // The event names two parents: the id move_to returns, then the requested parentId. A
        // result of 3 with parentId 7 gives parents [3, 7]; a move that yields 3 and 3 gives [3,
        // 3], with no merging of duplicates.
        auto former = f(a.id, a.parentId, a.position);
        if (!former) return fail(std::move(former).error());
        json::Object payload;
        payload.set("parents", json::Array{json::Value(*former), json::Value(a.parentId)});
        notify(kBookmarksChanged, json::Value(std::move(payload)));
        return reply_null();
      });
}

Result<void> bind_note_delete(std::function<Result<void>(Id)> store_delete) {
  return bind<cmd::note_delete>(
      [f = std::move(store_delete)](const CallContext&, cmd::note_delete::Args a) {
        return notify_on_success(f(a.id), kNotesChanged);
      });
}

Result<void> bind_note_asset_delete(std::function<Result<void>(Id, Id)> store_delete_asset) {
  return bind<cmd::note_asset_delete>(
      [f = std::move(store_delete_asset)](const CallContext&, cmd::note_asset_delete::Args a) {
        // The asset id goes first and the note id second. Both are Id, so the compiler would not
        // notice a swap.
        return notify_on_success(f(a.assetId, a.noteId), kNotesChanged);
      });
}

Result<void> bind_todo_delete(std::function<Result<void>(Id)> store_delete) {
  return bind<cmd::todo_delete>(
      [f = std::move(store_delete)](const CallContext&, cmd::todo_delete::Args a) {
        return notify_on_success(f(a.id), kTodosChanged);
      });
}

Result<void> bind_todo_move(std::function<Result<void>(Id, Id)> store_move_to) {
  return bind<cmd::todo_move>(
      [f = std::move(store_move_to)](const CallContext&, cmd::todo_move::Args a) {
        return notify_on_success(f(a.id, a.position), kTodosChanged);
      });
}

Result<void> bind_todo_toggle(std::function<Reply(Id)> store_toggle) {
  return bind<cmd::todo_toggle>(
      [f = std::move(store_toggle)](const CallContext&, cmd::todo_toggle::Args a) -> Reply {
        auto changed = f(a.id);
        if (changed) notify(kTodosChanged, json::Value());
        return changed;
      });
}

}  // namespace kes::commands
