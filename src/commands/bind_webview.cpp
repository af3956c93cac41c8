// Page reports from tab web views. They always reply null: a page never learns what its report
// changed.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "webview/reports.h"
#include "webview/webview.h"

namespace kes::commands {

Result<void> bind_webview() {
  using app::app_state;
  // The calling web view's label is the tab id.
  KES_TRY(bind<cmd::page_report_href>([](const CallContext& call, cmd::page_report_href::Args a) {
    webview::report_href_hint(call.webview_label, a.href);
    return reply_null();
  }));
  KES_TRY(bind<cmd::page_report_find>([](const CallContext& call, cmd::page_report_find::Args a) {
    webview::report_find_count(call.webview_label, a.current, a.total);
    return reply_null();
  }));
  KES_TRY(bind<cmd::page_report_nav>([](const CallContext& call, cmd::page_report_nav::Args a) {
    webview::report_nav(app_state(), call.webview_label, a.url);
    return reply_null();
  }));
  KES_TRY(bind<cmd::page_report_meta>([](const CallContext& call, cmd::page_report_meta::Args a) {
    webview::report_meta(app_state(), call.webview_label, a.title, a.favicon,
                         std::move(a.faviconData));
    return reply_null();
  }));
  return {};
}

}  // namespace kes::commands
