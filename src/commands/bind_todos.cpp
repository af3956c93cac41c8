// The to-do commands. Every change that succeeds tells every browser window with todos://changed
// once the store has released its lock; create and update send it from here, toggle, delete and
// move through the shared wrappers.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "commands/store_events.h"
#include "json/json.h"
#include "mod_todos/store.h"

namespace kes::commands {

namespace {

Reply announce_change(Result<records::TodoItem> outcome) {
  if (outcome) notify_change(kTodosChanged, json::Value());
  return reply_of(std::move(outcome));
}

}  // namespace

Result<void> bind_todos() {
  using app::app_state;
  namespace store = mod_todos::store;
  KES_TRY(bind<cmd::todo_list>(
      [](const CallContext&, cmd::todo_list::Args) { return reply_of(store::list(app_state())); }));
  KES_TRY(bind<cmd::todo_create>([](const CallContext&, cmd::todo_create::Args a) {
    return announce_change(store::create(app_state(), a.note, a.priority, a.dueAt));
  }));
  KES_TRY(bind<cmd::todo_update>([](const CallContext&, cmd::todo_update::Args a) {
    return announce_change(store::update(app_state(), a.id, a.note, a.priority, a.dueAt));
  }));
  KES_TRY(bind_todo_toggle([](Id id) { return reply_of(store::toggle(app_state(), id)); }));
  KES_TRY(bind_todo_delete([](Id id) { return store::delete_item(app_state(), id); }));
  KES_TRY(
      bind_todo_move([](Id id, Id position) { return store::move_to(app_state(), id, position); }));
  return {};
}

}  // namespace kes::commands
