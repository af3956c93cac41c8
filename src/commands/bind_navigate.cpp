// Tab navigation from the chrome page: typed addresses, back, forward, reload and find in page.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "platform/shell.h"
#include "tab/navigate.h"
#include "tab/tab.h"
#include "webview/webview.h"

namespace kes::commands {

// Binds the tab commands one after another and returns the first registration error, so a command
// after a failed one is not bound. Navigation, back, forward and reload turn the tab module's
// result into the reply, so its failure reaches the page. The find commands only send a script to
// the tab and answer null, so a null there says nothing about matches.
Result<void> bind_navigation() {
  using app::app_state;
  KES_TRY(bind<cmd::tab_navigate>([](const CallContext&, cmd::tab_navigate::Args a) {
    return reply_of(
        tab::navigate_tab(app_state(), a.winId, a.id, a.url, a.scheme, tab::RecordVisit::Yes));
  }));
  KES_TRY(bind<cmd::tab_go_back>([](const CallContext&, cmd::tab_go_back::Args a) {
    return reply_of(tab::go_back(app_state(), a.id));
  }));
  KES_TRY(bind<cmd::tab_go_forward>([](const CallContext&, cmd::tab_go_forward::Args a) {
    return reply_of(tab::go_forward(app_state(), a.id));
  }));
  KES_TRY(bind<cmd::tab_reload>([](const CallContext&, cmd::tab_reload::Args a) {
    // Only a true hard flag picks ReloadKind::Hard; false gives Normal.
    return reply_of(tab::reload_tab(app_state(), a.id,
                                    a.hard ? tab::ReloadKind::Hard : tab::ReloadKind::Normal));
  }));
  // The find commands address the web view by its label, whichever window holds it.
  KES_TRY(bind<cmd::tab_find_start>([](const CallContext&, cmd::tab_find_start::Args a) {
    tab::eval_in_tab(a.id, webview::find_script(a.query));
    return reply_null();
  }));
  KES_TRY(bind<cmd::tab_find_next>([](const CallContext&, cmd::tab_find_next::Args a) {
    // The guard makes this do nothing where window.__kesfind is undefined, as in a document loaded
    // since the last find; without it the call would throw inside the page.
    tab::eval_in_tab(a.id, "window.__kesfind && window.__kesfind.next();");
    return reply_null();
  }));
  KES_TRY(bind<cmd::tab_find_prev>([](const CallContext&, cmd::tab_find_prev::Args a) {
    tab::eval_in_tab(a.id, "window.__kesfind && window.__kesfind.prev();");
    return reply_null();
  }));
  KES_TRY(bind<cmd::tab_find_clear>([](const CallContext&, cmd::tab_find_clear::Args a) {
    tab::eval_in_tab(a.id, "window.__kesfind && window.__kesfind.clear();");
    return reply_null();
  }));
  return {};
}

}  // namespace kes::commands
