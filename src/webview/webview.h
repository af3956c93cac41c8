// Reports that page scripts in tab web views send back to the chrome of the tab's window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace kes::webview {

// Names the browser window whose tab list holds the tab, if any. The window-and-tab model
// installs it; until then no tab is known and reports are dropped.
using TabWindowFinder = std::function<std::optional<std::string>(std::string_view tab_id)>;
void set_tab_window_finder(TabWindowFinder finder);

// The hovered link of a tab (empty when the pointer left the link): `tab://href-hint`
// {id, href} to the tab's window. A tab that no window holds is ignored; never fails.
void report_href_hint(std::string_view tab_id, std::string_view href);

// The page scripts of every tab web view of a browser window, in their order and frame scope.
std::vector<platform::InitScript> tab_page_scripts(std::string_view window_label);

// Whether page content of a tab showing `opener_url` may open `target` in a new tab: absolute
// http: and https: addresses, exactly "about:blank", and file: addresses from a file:// page.
bool page_may_open(std::string_view target, std::string_view opener_url);

inline constexpr std::string_view kNewTabNeedsUserText = "页面请求被拒绝：新标签页需要用户操作";
inline constexpr std::string_view kAddressRefusedText = "页面请求被拒绝：网页不能打开此地址";

}  // namespace kes::webview
