// The menu, toast and dialog commands: the pop-up menus and toasts the pages anchor to their
// elements, the dialogs they open and the path picker.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "context_menus/context_menus.h"
#include "runtime/runtime.h"
#include "win_toast/dialog_commands.h"
#include "win_toast/win_toast.h"

namespace kes::commands {

Result<void> bind_menus() {
  using app::app_state;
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
