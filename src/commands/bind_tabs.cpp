// Tab commands: creation, activation, closing, reordering, the closed-tab memory, the layout the
// chrome page reports, zoom, mute, pin, stop, pages asking for new tabs, and new browser windows.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "lib/windows.h"
#include "mod_downloads/requests.h"
#include "tab/tab.h"
#include "tab/tabs.h"
#include "webview/new_window.h"
#include "win/win.h"

namespace kes::commands {
namespace {

using app::app_state;

// Routes the chrome page's tab commands to the app, tab and download modules, in groups that
// bind_tabs() registers in order. Most commands name a window and a tab, and hold no state of
// their own between calls. Those whose body yields a result pass it on as the reply, so errors
// reach the page; the others run their action and answer null, which tells the page only that the
// command was handled. A page asking for a new window is instead identified by its calling web
// view.
Result<void> bind_tab_lifecycle() {
  KES_TRY(bind<cmd::create_tab>([](const CallContext&, cmd::create_tab::Args a) {
    // A missing active flag means true, so a plain request opens the tab in front; only an
    // explicit false asks for a background tab.
    return reply_of(app::create_tab(app_state(), a.winId, a.url, a.active.value_or(true)));
  }));
  // The download list's command: its body is the tab's download answer.
  KES_TRY(bind<cmd::download_confirm>([](const CallContext&, cmd::download_confirm::Args a) {
    return reply_of(
        mod_downloads::requests::confirm_download(app_state(), a.id, a.url, std::move(a.path)));
  }));
  KES_TRY(bind<cmd::list_tabs>([](const CallContext&, cmd::list_tabs::Args a) {
    return reply_of(app::window_tabs(app_state(), a.winId));
  }));
  KES_TRY(bind<cmd::get_active_tab>([](const CallContext&, cmd::get_active_tab::Args a) {
    return reply_of(app::active_tab_id(app_state(), a.winId));
  }));
  KES_TRY(bind<cmd::set_active_tab>([](const CallContext&, cmd::set_active_tab::Args a) {
    return reply_of(app::activate_tab(app_state(), a.winId, a.id));
  }));
  KES_TRY(bind<cmd::close_tab>([](const CallContext&, cmd::close_tab::Args a) {
    return reply_of(app::close_tab_in_window(app_state(), a.winId, a.id));
  }));
  KES_TRY(bind<cmd::close_other_tabs>([](const CallContext&, cmd::close_other_tabs::Args a) {
    // This call reports no outcome, so the page gets null whatever was closed and has to learn the
    // new tab list in another way.
    app::close_tabs_except(app_state(), a.winId, a.id);
    return reply_null();
  }));
  KES_TRY(bind<cmd::close_tabs_to_right>([](const CallContext&, cmd::close_tabs_to_right::Args a) {
    app::close_tabs_right_of(app_state(), a.winId, a.id);
    return reply_null();
  }));
  KES_TRY(bind<cmd::reorder_tabs>([](const CallContext&, cmd::reorder_tabs::Args a) {
    app::reorder_window_tabs(app_state(), a.winId, a.orderedIds);
    return reply_null();
  }));
  KES_TRY(bind<cmd::list_closed_tabs>([](const CallContext&, cmd::list_closed_tabs::Args a) {
    return reply_of(app::closed_tabs(app_state(), a.winId));
  }));
  KES_TRY(bind<cmd::reopen_closed_tab>([](const CallContext&, cmd::reopen_closed_tab::Args a) {
    return reply_of(app::reopen_last_closed_tab(app_state(), a.winId));
  }));
  return {};
}

// The page reports measurements and asks for layout through separate commands. The update command
// carries only a window id, so it relies on what the window already holds rather than on numbers
// sent with it.
Result<void> bind_tab_geometry() {
  KES_TRY(bind<cmd::set_content_rect>([](const CallContext&, cmd::set_content_rect::Args a) {
    app::set_content_rect(app_state(), a.winId, a.left, a.top, a.width, a.height, a.inset);
    return reply_null();
  }));
  KES_TRY(
      bind<cmd::set_address_bar_rect>([](const CallContext&, cmd::set_address_bar_rect::Args a) {
        app::set_address_bar_rect(app_state(), a.winId, a.right, a.bottom);
        return reply_null();
      }));
  KES_TRY(bind<cmd::update_tab_geometry>([](const CallContext&, cmd::update_tab_geometry::Args a) {
    app::layout_window_tabs(app_state(), a.winId);
    return reply_null();
  }));
  return {};
}

// These actions take both the window and the tab id and answer null, so the reply does not confirm
// that the zoom, mute, pin or stop took effect.
Result<void> bind_tab_page_state() {
  KES_TRY(bind<cmd::tab_zoom>([](const CallContext&, cmd::tab_zoom::Args a) {
    tab::zoom_tab(app_state(), a.winId, a.id, a.action);
    return reply_null();
  }));
  KES_TRY(bind<cmd::tab_set_zoom>([](const CallContext&, cmd::tab_set_zoom::Args a) {
    tab::set_tab_zoom(app_state(), a.winId, a.id, a.zoom);
    return reply_null();
  }));
  KES_TRY(bind<cmd::tab_set_muted>([](const CallContext&, cmd::tab_set_muted::Args a) {
    tab::set_tab_muted(app_state(), a.winId, a.id, a.muted);
    return reply_null();
  }));
  KES_TRY(bind<cmd::tab_set_pinned>([](const CallContext&, cmd::tab_set_pinned::Args a) {
    tab::set_tab_pinned(app_state(), a.winId, a.id, a.pinned);
    return reply_null();
  }));
  KES_TRY(bind<cmd::tab_stop>([](const CallContext&, cmd::tab_stop::Args a) {
    tab::stop_tab(app_state(), a.winId, a.id);
    return reply_null();
  }));
  return {};
}

// Binds the page's request for a new window, the one-time pick-up of a waiting address, and the
// creation of a browser window.
Result<void> bind_windows_and_pages() {
  // The calling web view's label is the tab id; the page cannot name another tab.
  KES_TRY(bind<cmd::page_new_window>([](const CallContext& call, cmd::page_new_window::Args a) {
    return reply_of(webview::page_new_window(app_state(), call.webview_label, a.url, a.win));
  }));
  KES_TRY(
      bind<cmd::take_pending_win_url>([](const CallContext&, cmd::take_pending_win_url::Args a) {
        // Search and removal happen inside one with() call, so they act on the list as a single
        // step. Splitting them would let two callers find the same entry.
        auto url = app_state().pending_win_urls.with(
            [&](std::vector<app::PendingWinUrl>& pending) -> std::optional<std::string> {
              for (auto it = pending.begin(); it != pending.end(); ++it) {
                // The first entry with this label wins. With (w1, A), (w2, B), (w2, C) waiting, w2
                // gets B and the list keeps (w1, A), (w2, C); asking again gives C, and a third
                // time nothing.
                if (it->label != a.winId) continue;
                // The address is moved out before the erase, which destroys the entry and
                // invalidates the iterator; the immediate return keeps the loop from advancing it.
                std::string address = std::move(it->url);
                pending.erase(it);
                return address;
              }
              return std::nullopt;
            });
        return reply_of(url);
      }));
  KES_TRY(bind<cmd::create_window>([](const CallContext&, cmd::create_window::Args) {
    return reply_of(win::create_browser_window(app_state()));
  }));
  return {};
}

}  // namespace

// A group that fails stops the later ones from being bound, and its error is returned unchanged.
Result<void> bind_tabs() {
  KES_TRY(bind_tab_lifecycle());
  KES_TRY(bind_tab_geometry());
  KES_TRY(bind_tab_page_state());
  KES_TRY(bind_windows_and_pages());
  return {};
}

}  // namespace kes::commands
