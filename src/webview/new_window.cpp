/*
 * Opens a tab on behalf of a page after three checks, each of which ends the request with its own
 * error text. The calling tab's window and address are copied out under the windows lock, and the
 * checks and the tab creation then run on that copy with the lock released.
 */
#include "webview/new_window.h"

#include <optional>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "tab/tabs.h"
#include "webview/webview.h"

namespace kes::webview {

Result<void> page_new_window(app::AppState& state, std::string_view caller_tab,
                             std::string_view url, std::string_view win) {
  struct Caller {
    std::string window;
    std::string url;
  };
  std::optional<Caller> caller;
  kes::ignore(state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    for (const auto& w : windows)
      for (const auto& t : w.tabs)
        if (t.id == caller_tab) {
          caller = Caller{w.label, t.url};
          return;
        }
  }),
              "only a poisoned lock fails, and the state is past help then");
  if (!caller || caller->window != win) {
    return fail("页面请求被拒绝：来源标签 " + std::string(caller_tab) + " 不属于窗口 " +
                std::string(win));
  }
  if (!page_may_open(url, caller->url)) return fail(std::string(kAddressRefusedText));
  // Taking the activation uses it up, so it comes last: a request refused for its window or
  // address leaves the user's press available.
  if (!platform::shell().take_user_activation(caller_tab))
    return fail(std::string(kNewTabNeedsUserText));
  auto tab = app::create_tab(state, caller->window, url, true);
  if (!tab) return fail(std::move(tab).error());
  return {};
}

}  // namespace kes::webview
