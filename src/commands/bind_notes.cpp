// The note commands: the editor window and its request slot, and the notes store. A save or a
// deletion that succeeds tells every browser window with notes://changed after the store has
// released its lock; the save sends it from here, the deletions through the shared wrappers.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "commands/store_events.h"
#include "mod_notes/store.h"
#include "mod_notes/window.h"

namespace kes::commands {

Result<void> bind_notes() {
  using app::app_state;
  namespace store = mod_notes::store;
  namespace window = mod_notes::window;
  KES_TRY(bind<cmd::note_open_editor>([](const CallContext&, cmd::note_open_editor::Args a) {
    window::open_note_editor(app_state(), a.req);
    return reply_null();
  }));
  KES_TRY(bind<cmd::note_take_payload>([](const CallContext&, cmd::note_take_payload::Args) {
    return reply_of(window::take_note_payload(app_state()));
  }));
  KES_TRY(bind<cmd::note_list>([](const CallContext&, cmd::note_list::Args a) {
    return reply_of(store::list(app_state(), a.page, a.q));
  }));
  KES_TRY(bind<cmd::note_load>([](const CallContext&, cmd::note_load::Args a) {
    return reply_of(store::load(app_state(), a.id));
  }));
  KES_TRY(bind<cmd::note_save>([](const CallContext&, cmd::note_save::Args a) {
    auto saved = store::save(app_state(), a.req);
    if (saved) notify_change(kNotesChanged, json::Value());
    return reply_of(std::move(saved));
  }));
  KES_TRY(bind_note_delete([](Id id) { return store::delete_note(app_state(), id); }));
  KES_TRY(bind<cmd::note_asset_list>([](const CallContext&, cmd::note_asset_list::Args a) {
    return reply_of(store::list_assets(app_state(), a.noteId));
  }));
  KES_TRY(bind_note_asset_delete(
      [](Id asset_id, Id note_id) { return store::delete_asset(app_state(), asset_id, note_id); }));
  KES_TRY(bind<cmd::note_asset_get>([](const CallContext&, cmd::note_asset_get::Args a) {
    return reply_of(store::get_asset(app_state(), a.id));
  }));
  return {};
}

}  // namespace kes::commands
