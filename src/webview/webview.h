// Reports that page scripts in tab web views send back to the chrome of the tab's window.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kes::webview {

// Names the browser window whose tab list holds the tab, if any. The window-and-tab model
// installs it; until then no tab is known and reports are dropped.
using TabWindowFinder = std::function<std::optional<std::string>(std::string_view tab_id)>;
void set_tab_window_finder(TabWindowFinder finder);

// The hovered link of a tab (empty when the pointer left the link): `tab://href-hint`
// {id, href} to the tab's window. A tab that no window holds is ignored; never fails.
void report_href_hint(std::string_view tab_id, std::string_view href);

}  // namespace kes::webview
