// What tab web views carry and report: the page scripts, the reports their scripts send back to
// the chrome of the tab's window, the navigation-loop guard of the page-load driver and the
// text-field switches (text-auto) with their re-application after a settings change.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/types.h"

namespace kes::app {
class AppState;
}

namespace kes::webview {

// Names the browser window whose tab list holds the tab, if any. The window-and-tab model
// installs it; until then no tab is known and reports are dropped.
using TabWindowFinder = std::function<std::optional<std::string>(std::string_view tab_id)>;
void set_tab_window_finder(TabWindowFinder finder);

// The hovered link of a tab (empty when the pointer left the link): `tab://href-hint`
// {id, href} to the tab's window. A tab that no window holds is ignored; never fails.
void report_href_hint(std::string_view tab_id, std::string_view href);
// A find report: `tab://find-count` {current, id, total} to the tab's window; never fails.
void report_find_count(std::string_view tab_id, std::uint64_t current, std::uint64_t total);

// ---- Page scripts ------------------------------------------------------------------------

// The page scripts of every tab web view of a browser window, in their order and frame scope:
// new-window shim (all frames), title and icon report (top), navigation report (top), link hint
// (all), text-auto (all) built from `text_auto`.
std::vector<platform::InitScript> tab_page_scripts(std::string_view window_label,
                                                   std::string text_auto);
// The same, with the text-auto script built from the settings of app::app_state().
std::vector<platform::InitScript> tab_page_scripts(std::string_view window_label);

// The text-auto script for a settings map (webview.text_auto.capitalize, .correct and
// .spellcheck as booleans, false when unset). The caller holds the settings lock.
std::string text_auto_script(const json::Value& settings);
// Runs the text-auto script of the current settings in every browser window's page, every tab
// web view, and the open dialog, password, vault-unlock, permission and data-root wizard pages.
// Failures are ignored.
void reapply_text_auto(app::AppState& state);

// The query as a JSON string literal: `"` and `\` escaped, \b \t \n \f \r, other characters
// below U+0020 as \u00xx; everything else unchanged.
std::string find_query_literal(std::string_view query);
// The find script for a query.
std::string find_script(std::string_view query);

// ---- Navigation-loop guard ---------------------------------------------------------------

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
// The guard's clock; an empty one restores the steady clock.
void set_nav_loop_clock(MonotonicClock clock);

inline constexpr std::uint32_t kNavLoopStarts = 15;
inline constexpr std::int64_t kNavLoopWindowSeconds = 5;

// Called by the page-load driver for every page-load start of a tab: true when this start is
// the 15th start of the same address in a row, each less than 5 seconds (at most 4 whole
// seconds) after the one before. The tab's record is dropped when a loop is found.
bool detect_nav_loop(app::AppState& state, std::string_view tab_id, std::string_view url);

// ---- New tabs from pages -----------------------------------------------------------------

// Whether page content of a tab showing `opener_url` may open `target` in a new tab: absolute
// http: and https: addresses, exactly "about:blank", and file: addresses from a file:// page.
bool page_may_open(std::string_view target, std::string_view opener_url);

inline constexpr std::string_view kNewTabNeedsUserText = "页面请求被拒绝：新标签页需要用户操作";
inline constexpr std::string_view kAddressRefusedText = "页面请求被拒绝：网页不能打开此地址";

}  // namespace kes::webview
