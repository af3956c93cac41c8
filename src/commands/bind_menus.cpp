// The menu, toast and dialog commands: the pop-up menus and toasts the pages anchor to their
// elements, the dialogs they open and the path picker. The application menu's recent lists are the
// history and bookmark stores'.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "context_menus/context_menus.h"
#include "mod_bookmarks/dialogs.h"
#include "mod_bookmarks/store.h"
#include "mod_history/store.h"
#include "runtime/runtime.h"
#include "win_toast/dialog_commands.h"
#include "win_toast/win_toast.h"

namespace kes::commands {

namespace {

Result<std::vector<context_menus::RecentEntry>> recent_history(app::AppState& state) {
  auto entries = mod_history::store::list(state);
  if (!entries) return fail(std::move(entries).error());
  std::vector<context_menus::RecentEntry> out;
  for (auto& e : *entries) out.push_back({std::move(e.title), std::move(e.url)});
  return out;
}

Result<std::vector<context_menus::RecentEntry>> recent_bookmarks(app::AppState& state) {
  auto bookmarks = mod_bookmarks::store::recent(state);
  if (!bookmarks) return fail(std::move(bookmarks).error());
  std::vector<context_menus::RecentEntry> out;
  for (auto& b : *bookmarks) out.push_back({std::move(b.title), std::move(b.url)});
  return out;
}

}  // namespace

Result<void> bind_menus() {
  using app::app_state;
  context_menus::set_recent_history_source(recent_history);
  context_menus::set_recent_bookmark_source(recent_bookmarks);
  KES_TRY(win_toast::set_dialog_opener("bookmark_edit", mod_bookmarks::dialogs::open_edit_dialog));
  KES_TRY(bind<cmd::anchor_request>([](const CallContext&, cmd::anchor_request::Args a) {
    return reply_of(context_menus::anchor_request(app_state(), a.req));
  }));
  KES_TRY(bind<cmd::open_toast_popup>([](const CallContext&, cmd::open_toast_popup::Args a) {
    const auto& r = a.req;
    return reply_of(
        win_toast::open_toast(app_state(), r.winId, r.rect, r.adjust.dx, r.adjust.dy, r.payload));
  }));
  KES_TRY(bind<cmd::open_dialog>([](const CallContext&, cmd::open_dialog::Args a) {
    return reply_of(win_toast::open_dialog(app_state(), a.kind, std::move(a.payload)));
  }));
  // The modal picker waits on the blocking pool, never on a worker of the runtime.
  KES_TRY(
      bind_deferred<cmd::pick_path>([](const CallContext&, cmd::pick_path::Args a, ReplyFn reply) {
        auto shared = std::make_shared<ReplyFn>(std::move(reply));
        runtime::spawn_blocking([hint = std::move(a.hint), shared] {
          auto chosen = win_toast::pick_path(hint);
          if (!chosen)
            (*shared)(fail("文件选择对话框失败: " + chosen.error()));
          else
            (*shared)(reply_of(std::move(*chosen)));
        });
      }));
  return {};
}

}  // namespace kes::commands
