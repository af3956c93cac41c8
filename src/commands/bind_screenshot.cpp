// The region screenshot commands of the overlay pages: confirming reads the pixels, saves and
// tells the browser window; cancelling removes the overlays.
#include "app/app_state.h"
#include "commands/bind.h"
#include "commands/bind_modules.h"
#include "mod_screenshot/region.h"

namespace kes::commands {

// Binds a capture and a cancel command for each of two targets: a browser window, found by winId,
// and a tab, found by tabId. The rectangle goes to the region module exactly as the page sent it,
// with no clamping or scaling here, and the module's result becomes the reply.
Result<void> bind_screenshot() {
  using app::app_state;
  namespace region = mod_screenshot::region;
  KES_TRY(bind<cmd::screenshot_region_capture>(
      [](const CallContext& ctx, cmd::screenshot_region_capture::Args a) {
        // The overlay is identified by the calling web view's label, taken from the context rather
        // than from the arguments.
        return reply_of(region::region_capture(app_state(), ctx.webview_label, a.winId, a.x, a.y,
                                               a.width, a.height));
      }));
  KES_TRY(bind<cmd::screenshot_page_region>([](const CallContext&,
                                               cmd::screenshot_page_region::Args a) {
    return reply_of(region::page_region_capture(app_state(), a.tabId, a.x, a.y, a.width, a.height));
  }));
  KES_TRY(bind<cmd::screenshot_region_cancel>(
      [](const CallContext&, cmd::screenshot_region_cancel::Args a) {
        return reply_of(region::close_overlays(app_state(), a.winId));
      }));
  KES_TRY(bind<cmd::screenshot_page_region_cancel>(
      [](const CallContext&, cmd::screenshot_page_region_cancel::Args a) {
        return reply_of(region::close_page_overlays(app_state(), a.tabId));
      }));
  return {};
}

}  // namespace kes::commands
