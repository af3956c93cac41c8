// The bookmark commands. Every change that succeeds tells every browser window with
// bookmarks://changed after the store has released its lock; a failure sends nothing.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "commands/store_events.h"
#include "json/json.h"
#include "mod_bookmarks/bookmark_files.h"
#include "mod_bookmarks/dialogs.h"
#include "mod_bookmarks/link_check.h"
#include "mod_bookmarks/store.h"
#include "settings/settings.h"

namespace kes::commands {

namespace {

namespace store = mod_bookmarks::store;

template <class T>
Reply announce_change(Result<T> outcome) {
  if (outcome) notify_change(kBookmarksChanged, json::Value());
  return reply_of(std::move(outcome));
}

// The copy of a payload slot, null when nothing was stored; the slot keeps its value.
Reply payload_copy(app::PayloadSlot<json::Value>& slot) {
  auto copy = slot.copy();
  if (!copy) return fail(std::move(copy).error());
  return json::write(*copy ? **copy : json::Value());
}

// The folder the star popup proposes next time. Saved without settings://changed: nothing on
// screen shows the value.
Result<void> remember_folder(app::AppState& state, std::int64_t folder_id) {
  auto changed = state.settings.with([&](json::Value& map) {
    if (!map.is_object()) map = json::Value(json::Object{});
    map.as_object().set("bookmarks.last_parent", json::Value(std::to_string(folder_id)));
    return map;
  });
  if (!changed) return fail(std::move(changed).error());
  return settings::save_settings(state, *changed);
}

// The page chose the file; only that file is read or replaced. No event follows an import: the
// page reloads its own view.
Result<std::int64_t> import_from(app::AppState& state, const std::string& path) {
  auto text = mod_bookmarks::files::read_text(path);
  if (!text) return fail(std::move(text).error());
  auto count = store::import_file(state, *text);
  if (!count) return fail(std::move(count).error());
  return static_cast<std::int64_t>(*count);
}

Result<void> export_to(Result<std::string> text, const std::string& path) {
  if (!text) return fail(std::move(text).error());
  return mod_bookmarks::files::write_text(path, *text);
}

}  // namespace

Result<void> bind_bookmarks() {
  using app::app_state;
  KES_TRY(bind<cmd::bookmark_list>([](const CallContext&, cmd::bookmark_list::Args a) {
    return reply_of(store::list_children(app_state(), a.parentId));
  }));
  KES_TRY(
      bind<cmd::bookmark_find_by_url>([](const CallContext&, cmd::bookmark_find_by_url::Args a) {
        return reply_of(store::find_by_url(app_state(), a.url));
      }));
  KES_TRY(bind<cmd::bookmark_find_by_keyword>(
      [](const CallContext&, cmd::bookmark_find_by_keyword::Args a) {
        return reply_of(store::find_by_keyword(app_state(), a.keyword));
      }));
  KES_TRY(bind<cmd::bookmark_create>([](const CallContext&, cmd::bookmark_create::Args a) {
    store::NewBookmark node;
    node.parent_id = a.parentId;
    node.title = std::move(a.title);
    node.url = std::move(a.url);
    node.tags = std::move(a.tags);
    node.keyword = std::move(a.keyword);
    node.favicon = std::move(a.favicon);
    node.favicon_data = std::move(a.faviconData);
    return announce_change(store::create(app_state(), node));
  }));
  KES_TRY(bind<cmd::bookmark_update>([](const CallContext&, cmd::bookmark_update::Args a) {
    return announce_change(
        store::update(app_state(), a.id, a.title, a.url, a.tags, a.keyword, a.note));
  }));
  KES_TRY(bind_bookmark_delete([](Id id) { return store::delete_node(app_state(), id); }));
  KES_TRY(bind<cmd::bookmark_delete_many>(
      [](const CallContext&, cmd::bookmark_delete_many::Args a) -> Reply {
        auto reports = store::delete_many(app_state(), a.ids);
        if (!reports) return fail(std::move(reports).error());
        bool any_deleted = false;
        for (const auto& r : *reports) any_deleted = any_deleted || r.ok;
        if (any_deleted) notify_change(kBookmarksChanged, json::Value());
        return reply_of(*reports);
      }));
  KES_TRY(bind_bookmark_move([](Id id, Id parent_id, Id position) {
    return store::move_to(app_state(), id, parent_id, position);
  }));
  // A task, not the main thread: a keyword that matches 50,000 bookmarks reads for most of a
  // second. The manager asks for one page of hits at a time.
  KES_TRY(bind<cmd::bookmark_search>([](const CallContext&, cmd::bookmark_search::Args a) {
    return reply_of(store::search(app_state(), a.keyword, {a.offset.value_or(0), a.limit}));
  }));
  KES_TRY(bind<cmd::bookmark_dup_scan>([](const CallContext&, cmd::bookmark_dup_scan::Args a) {
    return reply_of(store::dup_scan(app_state(), a.options));
  }));
  KES_TRY(bind<cmd::bookmark_empty_scan>([](const CallContext&, cmd::bookmark_empty_scan::Args a) {
    return reply_of(store::empty_scan(app_state(), a.scopeParent));
  }));
  KES_TRY(bind<cmd::bookmark_remember_folder>(
      [](const CallContext&, cmd::bookmark_remember_folder::Args a) {
        return reply_of(remember_folder(app_state(), a.folderId));
      }));
  KES_TRY(bind<cmd::get_bookmark_edit_payload>(
      [](const CallContext&, cmd::get_bookmark_edit_payload::Args) {
        return payload_copy(app_state().bookmark_edit_payload);
      }));
  KES_TRY(bind<cmd::get_bookmark_star_payload>(
      [](const CallContext&, cmd::get_bookmark_star_payload::Args) {
        return payload_copy(app_state().bookmark_star_payload);
      }));
  KES_TRY(bind<cmd::bookmark_import>([](const CallContext&, cmd::bookmark_import::Args a) {
    return reply_of(import_from(app_state(), a.path));
  }));
  KES_TRY(bind<cmd::bookmark_export>([](const CallContext&, cmd::bookmark_export::Args a) {
    return reply_of(export_to(store::export_html(app_state()), a.path));
  }));
  KES_TRY(
      bind<cmd::bookmark_export_json>([](const CallContext&, cmd::bookmark_export_json::Args a) {
        return reply_of(export_to(store::export_json(app_state()), a.path));
      }));
  KES_TRY(bind<cmd::bookmark_link_check_start>([](const CallContext&,
                                                  cmd::bookmark_link_check_start::Args a) {
    // Replies once the run thread is going; the outcome arrives as linkcheck:// events.
    return reply_of(mod_bookmarks::linkcheck::start(app_state(), std::move(a.winId), a.options));
  }));
  KES_TRY(bind<cmd::bookmark_link_check_cancel>(
      [](const CallContext&, cmd::bookmark_link_check_cancel::Args) {
        return reply_of(mod_bookmarks::linkcheck::cancel(app_state()));
      }));
  KES_TRY(bind<cmd::bookmark_link_check_cache_load>(
      [](const CallContext&, cmd::bookmark_link_check_cache_load::Args a) {
        return reply_of(mod_bookmarks::linkcheck::load_cache(app_state(), a.options));
      }));
  KES_TRY(bind<cmd::bookmark_link_check_cache_clear>(
      [](const CallContext&, cmd::bookmark_link_check_cache_clear::Args) {
        return reply_of(store::linkcheck_cache_clear(app_state()));
      }));
  KES_TRY(bind<cmd::bookmark_star_edit>([](const CallContext&, cmd::bookmark_star_edit::Args a) {
    // Null whatever happened: the popup either opens or the press is quietly dropped.
    mod_bookmarks::dialogs::open_star_popup(app_state(), a.winId);
    return reply_null();
  }));
  return {};
}

}  // namespace kes::commands
