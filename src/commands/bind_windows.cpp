// Browser-window commands: new windows, closing, and the popups placed over a window.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "platform/shell.h"
#include "sysinfo/sysinfo.h"
#include "win/win.h"
#include "win_dialog/win_dialog.h"
#include "win_notification/win_notification.h"

namespace kes::commands {

using app::app_state;

// Binding stops at the first error, which is returned to the caller. Most handlers ignore the call
// context and work only from their arguments and the application state; the notification payload
// is the exception, since it depends on which window asks.
Result<void> bind_windows() {
  KES_TRY(bind<cmd::open_win>([](const CallContext&, cmd::open_win::Args a) {
    return reply_of(win::create_window_with_url(app_state(), a.url));
  }));
  KES_TRY(bind<cmd::close_window>([](const CallContext&, cmd::close_window::Args a) {
    return reply_of(win::close_window_command(app_state(), a.winId));
  }));
  KES_TRY(bind<cmd::get_open_filepath_payload>(
      [](const CallContext&, cmd::get_open_filepath_payload::Args) {
        return reply_of(win_dialog::open_filepath_payload(app_state()));
      }));
  KES_TRY(bind<cmd::open_folder_via_dialog>(
      [](const CallContext&, cmd::open_folder_via_dialog::Args a) {
        return reply_of(win_dialog::open_folder_via_dialog(app_state(), a.path));
      }));
  KES_TRY(
      bind<cmd::open_in_file_manager>([](const CallContext&, cmd::open_in_file_manager::Args a) {
        return reply_of(win_dialog::open_in_file_manager(app_state(), a.path));
      }));
  KES_TRY(bind<cmd::open_filepath_via_dialog>(
      [](const CallContext&, cmd::open_filepath_via_dialog::Args a) {
        // Unlike the two commands before it, this one goes to the win module, since the path ends
        // up in a tab.
        return reply_of(win::open_path_in_tab(app_state(), a.path));
      }));
  KES_TRY(bind<cmd::open_notification_popup>(
      [](const CallContext&, cmd::open_notification_popup::Args a) {
        // winId is an argument because the caller names the window the notification belongs to; it
        // need not be the calling one.
        return reply_of(win_notification::open_notification(app_state(), a.winId, a.options));
      }));
  KES_TRY(bind<cmd::notification_set_height>(
      [](const CallContext&, cmd::notification_set_height::Args a) {
        // The height setter's outcome is not reported, so the caller gets null in every case.
        win_notification::set_notification_height(app_state(), a.label, a.height);
        return reply_null();
      }));
  KES_TRY(bind<cmd::get_notification_payload>(
      [](const CallContext& c, cmd::get_notification_payload::Args) {
        // The command takes no arguments: the window label recorded in the call selects the
        // payload, so a popup needs no id to ask for its own.
        return reply_of(win_notification::notification_payload(app_state(), c.window_label));
      }));
  KES_TRY(bind<cmd::get_toast_payload>([](const CallContext&, cmd::get_toast_payload::Args) {
    // No label is passed, so the answer does not depend on which window asks.
    return reply_of(win_notification::toast_payload(app_state()));
  }));
  KES_TRY(bind<cmd::sys_info>([](const CallContext&, cmd::sys_info::Args) {
    // The engine version is asked of the shell on each call, not kept from start-up.
    return reply_of(sysinfo::gather({}, platform::shell().web_engine_version()));
  }));
  return {};
}

}  // namespace kes::commands
