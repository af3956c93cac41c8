// What the page scripts of a tab report about its page, applied to the tab model: in-page
// navigation, title and icon. Reports find their tab by the calling web view's label (the tab id);
// a web view that is no tab of any window changes nothing. None of them fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kes::app {
class AppState;
}

namespace kes::webview {

// An in-page navigation to `url`: counted only when `url` is the web view's current address
// (both compared as serialised URLs); its display form becomes a "pagepush" visit unless it
// repeats the tab's newest history entry.
void report_nav(app::AppState& state, std::string_view tab_id, std::string_view url);

// The page's title and icon. A page-source tab keeps both; a file:// page keeps its icon. An icon
// address other than http:, https: or data:image/ counts as none; icon data that is no
// "data:image/" URL or is longer than kMaxIconDataChars counts as absent.
void report_meta(app::AppState& state, std::string_view tab_id, std::string_view title,
                 std::string_view favicon, std::optional<std::string> favicon_data);

inline constexpr std::size_t kMaxIconDataChars = 700000;

// The history side panel with its search field focused, in the active browser window.
void open_history_search(app::AppState& state);

}  // namespace kes::webview
