// The native pop-up menus the chrome page asks for with anchor_request: the tab menu at the
// pointer, the application menu (with the recent history entries and bookmarks) and the
// screenshot menu under their buttons. Picks reach the same menu-event dispatch as the menu bar.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/types.h"
#include "records/tab.h"
#include "util/result.h"

namespace kes::app {
class AppState;
}

namespace kes::context_menus {

// One entry of a recent list as its store gives it.
struct RecentEntry {
  std::string title;
  std::string url;
};
inline constexpr std::size_t kRecentLimit = 10;

// Where the application menu's recent lists come from: the history and bookmark stores install
// theirs (newest first). An absent source or a failing one gives an empty list.
using RecentSource = std::function<Result<std::vector<RecentEntry>>(app::AppState&)>;
RecentSource set_recent_history_source(RecentSource source);
RecentSource set_recent_bookmark_source(RecentSource source);

// The vertical correction of a page's coordinates in its window: max(window inner height -
// payload innerH, 0); innerH defaults to the window's height, and there is none without payload.
double popup_position(app::AppState& state, std::string_view window_label,
                      const std::optional<json::Value>& payload);

// The URL a recent item opens: none for a javascript: address, which is listed but never run.
std::string recent_target(std::string_view url);

Result<void> open_tab_menu(app::AppState& state, std::string_view window_label,
                           const records::AnchorRect& rect, double dx, double dy,
                           const std::optional<json::Value>& payload);
Result<void> open_app_menu(app::AppState& state, std::string_view window_label,
                           const records::AnchorRect& rect, double dx, double dy,
                           const std::optional<json::Value>& payload);
Result<void> open_screenshot_menu(app::AppState& state, std::string_view window_label,
                                  const records::AnchorRect& rect, double dx, double dy,
                                  const std::optional<json::Value>& payload);

// The body of anchor_request: the menu named by `rid` (compared exactly), else
// "未知请求类型 rid: {rid}".
Result<void> anchor_request(app::AppState& state, const records::AnchorRequest& request);

}  // namespace kes::context_menus
