// Page reports from tab web views.
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "webview/webview.h"

namespace kes::commands {

Result<void> bind_webview() {
  // The calling web view's label is the tab id.
  KES_TRY(bind<cmd::page_report_href>([](const CallContext& call, cmd::page_report_href::Args a) {
    webview::report_href_hint(call.webview_label, a.href);
    return reply_of(json::Value());
  }));
  return {};
}

}  // namespace kes::commands
