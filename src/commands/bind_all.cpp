#include "commands/bind_all.h"

#include "commands/bind_modules.h"

namespace kes::commands {

Result<void> bind_all() {
  KES_TRY(bind_startup());
  KES_TRY(bind_settings());
  KES_TRY(bind_webview());
  KES_TRY(bind_url_pipeline());
  KES_TRY(bind_tabs());
  KES_TRY(bind_history());
  KES_TRY(bind_todos());
  KES_TRY(bind_memo());
  KES_TRY(bind_clipboard());
  KES_TRY(bind_notes());
  KES_TRY(bind_downloads());
  KES_TRY(bind_navigation());
  KES_TRY(bind_bookmarks());
  KES_TRY(bind_view_source());
  KES_TRY(bind_cert_info());
  KES_TRY(bind_windows());
  KES_TRY(bind_menus());
  KES_TRY(bind_passwords());
  KES_TRY(bind_bug_report());
  KES_TRY(bind_sqlite());
  KES_TRY(bind_archive());
  KES_TRY(bind_huddle());
  KES_TRY(bind_plugins());
  KES_TRY(bind_screenshot());
  KES_TRY(bind_images());
  return {};
}

}  // namespace kes::commands
