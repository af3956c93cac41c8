// The page-source commands: the captures, the page's report (a tab web view's label is its tab
// id), the reader commands, and the cache's part of the log cleanup.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "mod_view_source/cache.h"
#include "mod_view_source/reader.h"
#include "mod_view_source/view.h"

namespace kes::commands {

// KES_TRY leaves at the first failed binding, so the commands below it stay unbound and the caller
// gets that error. Each handler calls app_state() when its command runs, not while binding.
Result<void> bind_view_source() {
  using app::app_state;
  namespace vs = mod_view_source;
  KES_TRY(bind<cmd::tab_view_source>([](const CallContext&, cmd::tab_view_source::Args a) {
    return reply_of(vs::request_page_source(app_state(), a.winId, a.id));
  }));
  KES_TRY(bind<cmd::tab_view_dom_source>([](const CallContext&, cmd::tab_view_dom_source::Args a) {
    return reply_of(vs::request_dom_source(app_state(), a.winId, a.id));
  }));
  // The tab comes from the arguments here, not from the calling web view, so the caller can ask
  // for a tab other than itself.
  KES_TRY(
      bind<cmd::view_source_fetch_url>([](const CallContext&, cmd::view_source_fetch_url::Args a) {
        return reply_of(vs::refetch_source(app_state(), a.tabId, a.url));
      }));
  KES_TRY(
      bind<cmd::page_report_source>([](const CallContext& call, cmd::page_report_source::Args a) {
        // The tab is taken from the call's own label and not from the page's arguments, so a page
        // can report only under its own label. A missing failed flag counts as false. The strings
        // can be moved because the handler owns its Args by value.
        vs::accept_page_source(app_state(), call.webview_label,
                               {std::move(a.url), std::move(a.html), a.failed.value_or(false),
                                std::move(a.reason), std::move(a.token)});
        // Null goes back whatever became of the report.
        return reply_null();
      }));
  KES_TRY(bind<cmd::view_source_meta>([](const CallContext&, cmd::view_source_meta::Args a) {
    return reply_of(vs::source_meta(app_state(), a.tabId));
  }));
  KES_TRY(bind<cmd::view_source_line_offset>(
      [](const CallContext&, cmd::view_source_line_offset::Args a) {
        // The number arrives wrapped in json::Usize, and .value takes out the plain integer.
        return reply_of(vs::line_offset(app_state(), a.tabId, a.line.value));
      }));
  KES_TRY(bind<cmd::view_source_slice>([](const CallContext&, cmd::view_source_slice::Args a) {
    return reply_of(vs::source_slice(app_state(), a.tabId, a.byteStart.value, a.byteLen.value));
  }));
  KES_TRY(bind<cmd::view_source_save>([](const CallContext&, cmd::view_source_save::Args a) {
    return reply_of(vs::save_copy(app_state(), a.tabId, a.path));
  }));
  return {};
}

}  // namespace kes::commands
