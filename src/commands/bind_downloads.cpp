// The download list's commands and the downloads popup's toggle.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "mod_downloads/popup.h"
#include "mod_downloads/store.h"

namespace kes::commands {

// Connects the page's download commands to the download store and the popup. Each handler makes
// one call with the shared app state and turns its result straight into the reply, so a failure
// reaches the page as well.
Result<void> bind_downloads() {
  using app::app_state;
  namespace store = mod_downloads::store;
  KES_TRY(bind<cmd::download_list>([](const CallContext&, cmd::download_list::Args) {
    return reply_of(store::list(app_state()));
  }));
  KES_TRY(bind<cmd::download_clear>([](const CallContext&, cmd::download_clear::Args) {
    // This handler sends no event itself; the caller learns of the clearing from the reply.
    return reply_of(store::clear(app_state()));
  }));
  KES_TRY(
      bind<cmd::download_popup_toggle>([](const CallContext&, cmd::download_popup_toggle::Args a) {
        return reply_of(mod_downloads::popup::toggle_popup(app_state(), a.winId));
      }));
  return {};
}

}  // namespace kes::commands
