/*
 * Builds the tab, application and screenshot popup menus and hands them to the platform shell
 * together with a position. anchor_request picks the menu from the request's rid, and each opener
 * checks that the window exists before it builds items. The application menu also draws on two
 * replaceable sources of recent entries, kept behind one mutex, and stores the resulting targets
 * in the application state under the same positions its item ids carry. A missing window, a
 * missing tab id or an unknown rid comes back as a failed result.
 */
#include "context_menus/context_menus.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "app/app_state.h"
#include "main_menus/main_menus.h"
#include "platform/shell.h"
#include "tab/tab.h"
#include "win_popup/win_popup.h"

namespace kes::context_menus {
namespace {

using platform::MenuItem;

constexpr std::string_view kNoWindow = "窗口不存在";

// The mutex guards both sources; they are read through copy_source and replaced through the two
// setters, all of which take it.
struct Sources {
  std::mutex mutex;
  RecentSource history;
  RecentSource bookmarks;
};
// A function-local static is created on first use, and the language makes that creation
// thread-safe, so a setter may run before anything else here.
Sources& sources() {
  static Sources s;
  return s;
}

// Returns a copy so that the source is called after the lock is released. A source that takes
// long, or that replaces a source itself, then neither blocks nor deadlocks on this mutex.
RecentSource copy_source(RecentSource Sources::*which) {
  std::lock_guard lock(sources().mutex);
  return sources().*which;
}

// Parallel lists: labels[i] and urls[i] describe the same entry, and both always have the same
// length.
struct Recent {
  std::vector<std::string> labels;
  std::vector<std::string> urls;
};

// An unset source and a failing one both give empty lists, so the menu still opens, only without
// recent entries.
Recent read_recent(app::AppState& state, RecentSource Sources::*which) {
  Recent out;
  RecentSource source = copy_source(which);
  if (!source) return out;
  auto entries = source(state);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (out.urls.size() == kRecentLimit) break;
    out.labels.push_back(main_menus::ellipsize(e.title, e.url));
    // A refused target is stored as an empty string rather than skipped, which keeps the later
    // positions in step with their labels.
    out.urls.push_back(recent_target(e.url));
  }
  return out;
}

// A missing payload, a payload that is no object, an absent key and a value of another type all
// give nullopt, leaving the fallback to the caller.
std::optional<double> payload_number(const std::optional<json::Value>& payload,
                                     std::string_view key) {
  if (!payload || !payload->is_object()) return std::nullopt;
  const json::Value* v = payload->find(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->as_f64();
}

// A disabled item serves as a heading inside a submenu and cannot be chosen.
MenuItem caption(std::string id, std::string label) {
  MenuItem m = MenuItem::action(std::move(id), std::move(label));
  m.enabled = false;
  return m;
}

// The menus under a button open from its bottom-right corner, 20 to the left and 15 below.
platform::Point below_button(const records::AnchorRect& rect, double dx, double dy,
                             double correction) {
  // With x 100, w 30, y 10, h 20 and no offsets or correction, the menu opens at (110, 45). The
  // correction moves it vertically only.
  return {rect.x + rect.w + dx - 20, rect.y + rect.h + dy + 15 + correction};
}

json::Value shortcut_copy(app::AppState& state) {
  // Copied and released before the shell builds the menu on the main thread, which may need the
  // map meanwhile.
  auto copy = state.shortcuts.with([](json::Value& map) { return map; });
  // If the map cannot be read, an empty object stands in and the menu is built all the same.
  return copy ? std::move(*copy) : json::Value(json::Object{});
}

}  // namespace

// Hands back the source it replaces, so a caller can put it back later. An empty source is allowed
// and switches the recent history off.
RecentSource set_recent_history_source(RecentSource source) {
  std::lock_guard lock(sources().mutex);
  return std::exchange(sources().history, std::move(source));
}

RecentSource set_recent_bookmark_source(RecentSource source) {
  std::lock_guard lock(sources().mutex);
  return std::exchange(sources().bookmarks, std::move(source));
}

// Gives the height by which the window exceeds the page's reported innerH, to be added to a menu's
// y. A window of 800 with innerH 760 gives 40; innerH 820 would give -20 and is raised to 0.
// Without a payload, or without a numeric innerH, the result is 0.
double popup_position(app::AppState& state, std::string_view window_label,
                      const std::optional<json::Value>& payload) {
  if (!payload) return 0;
  const double window_height = win_popup::host_inner_height(state, window_label);
  double inner = payload_number(payload, "innerH").value_or(window_height);
  return std::max(window_height - inner, 0.0);
}

std::string recent_target(std::string_view url) {
  // Trimmed and stripped of tabs and line breaks as a URL parser does, so no spelling of the
  // scheme slips through.
  std::string text;
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  // The cast matters where char is signed: the first byte of a non-ASCII character would be
  // negative there and count as a blank.
  std::size_t first = 0;
  while (first < text.size() && static_cast<unsigned char>(text[first]) <= 0x20) ++first;
  std::string_view rest = std::string_view(text).substr(first);
  constexpr std::string_view kScript = "javascript:";
  // std::equal reads as many characters from rest as kScript has, so a shorter text must not reach
  // it.
  if (rest.size() >= kScript.size()) {
    bool same = std::equal(kScript.begin(), kScript.end(), rest.begin(), [](char a, char b) {
      return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    });
    if (same) return {};
  }
  return std::string(url);
}

// Unlike the other two menus, this one cannot open without a payload: it needs a non-empty string
// under tabId, which becomes the tail of every item id that acts on the tab.
Result<void> open_tab_menu(app::AppState& state, std::string_view window_label,
                           const records::AnchorRect& rect, double dx, double dy,
                           const std::optional<json::Value>& payload) {
  const json::Value* tab_value = payload && payload->is_object() ? payload->find("tabId") : nullptr;
  if (!tab_value || !tab_value->is_string() || tab_value->as_string().empty())
    return fail("缺少 tabId");
  const std::string tab = tab_value->as_string();
  tab::MutePinState flags = tab::tab_mute_pin_state(state, window_label, tab);
  auto& shell = platform::shell();
  if (!shell.has_window(window_label)) return fail(std::string(kNoWindow));
  // Pin and mute keep one id whatever the tab's state; only the label shows which way the choice
  // will go.
  std::vector<MenuItem> items = {
      MenuItem::action("tab-ctx-new-tab", "新建标签页"),
      MenuItem::action("tab-ctx-reload-" + tab, "刷新"),
      MenuItem::action("tab-ctx-reload-hard-" + tab, "强制刷新"),
      MenuItem::action("tab-ctx-copy-url-" + tab, "复制 URL"),
      MenuItem::separator(),
      MenuItem::action("tab-ctx-pin-" + tab, flags.pinned ? "取消固定标签页" : "固定标签页"),
      MenuItem::action("tab-ctx-mute-" + tab, flags.muted ? "取消静音标签页" : "静音标签页"),
      MenuItem::separator(),
      MenuItem::action("tab-ctx-close-" + tab, "关闭"),
      MenuItem::action("tab-ctx-close-others-" + tab, "关闭其他标签页"),
      MenuItem::action("tab-ctx-close-right-" + tab, "关闭右侧标签页"),
  };
  // The tab menu opens at the rectangle's top-left corner plus the offsets, not below it as the
  // button menus do.
  platform::Point at{rect.x + dx, rect.y + dy + popup_position(state, window_label, payload)};
  return shell.popup_menu(window_label, std::move(items), at);
}

// Each recent list is read once, and that single reading feeds both the stored targets and the
// labels. Reading again for the labels could pair a label with another entry's address if the
// source changed in between.
Result<void> open_app_menu(app::AppState& state, std::string_view window_label,
                           const records::AnchorRect& rect, double dx, double dy,
                           const std::optional<json::Value>& payload) {
  Recent history = read_recent(state, &Sources::history);
  Recent bookmarks = read_recent(state, &Sources::bookmarks);
  // Replaces the targets of the previously opened menu. This happens before the window check, so
  // they change even when the call then fails.
  kes::ignore(state.recent_menu_items.with([&](app::RecentMenuItems& items) {
    items.history = history.urls;
    items.bookmarks = bookmarks.urls;
  }),
              "only a poisoned lock fails, and the state is past help then");
  auto& shell = platform::shell();
  if (!shell.has_window(window_label)) return fail(std::string(kNoWindow));

  const json::Value shortcuts = shortcut_copy(state);
  auto shortcut = [&](std::string id, std::string label) {
    return main_menus::menu_item_with_shortcut(std::move(id), std::move(label), shortcuts, true);
  };
  std::vector<MenuItem> bookmark_items = {MenuItem::action("bookmark-sidebar", "显示书签侧栏"),
                                          MenuItem::separator(),
                                          caption("bm-label", "最近用到的书签")};
  // The id carries the position in the stored list: the third bookmark is "recent-bookmark-2" and
  // belongs to recent_menu_items.bookmarks[2].
  for (std::size_t i = 0; i < bookmarks.labels.size(); ++i)
    bookmark_items.push_back(
        MenuItem::action("recent-bookmark-" + std::to_string(i), bookmarks.labels[i]));
  // The heading's text names ten entries, while kRecentLimit sets how many are listed; a change to
  // the limit must reach the label too. The heading stays when the list is empty.
  std::vector<MenuItem> history_items = {MenuItem::action("history-sidebar", "显示历史侧栏"),
                                         MenuItem::action("history-clear", "清除历史记录..."),
                                         MenuItem::separator(),
                                         caption("hs-label", "最近10条历史")};
  for (std::size_t i = 0; i < history.labels.size(); ++i)
    history_items.push_back(
        MenuItem::action("recent-history-" + std::to_string(i), history.labels[i]));

  std::vector<MenuItem> items = {
      shortcut("new_tab", "新建标签页"),
      shortcut("new_window", "新建窗口"),
      MenuItem::separator(),
      MenuItem::submenu("书签", std::move(bookmark_items)),
      MenuItem::submenu("历史", std::move(history_items)),
      MenuItem::action("downloads", "下载"),
      MenuItem::action("password-manager", "密码"),
      MenuItem::separator(),
      shortcut("find", "在页面中查找..."),
      MenuItem::separator(),
      MenuItem::submenu("工具", {MenuItem::action("ruler", "像素尺"), shortcut("memo", "随手记")}),
      MenuItem::separator(),
      shortcut("settings", "设置"),
      MenuItem::separator(),
      MenuItem::action("help", "帮助"),
  };
  return shell.popup_menu(window_label, std::move(items),
                          below_button(rect, dx, dy, popup_position(state, window_label, payload)));
}

// The items are fixed; the state and the payload matter only for the vertical correction.
Result<void> open_screenshot_menu(app::AppState& state, std::string_view window_label,
                                  const records::AnchorRect& rect, double dx, double dy,
                                  const std::optional<json::Value>& payload) {
  auto& shell = platform::shell();
  if (!shell.has_window(window_label)) return fail(std::string(kNoWindow));
  std::vector<MenuItem> items = {
      MenuItem::action("screenshot-webview", "截取网页可视区域"),
      MenuItem::action("screenshot-page-region", "截取网页选定区域"),
      MenuItem::separator(),
      MenuItem::action("screenshot-region", "截取屏幕选定区域"),
      MenuItem::separator(),
      MenuItem::action("screenshot-browse-folder", "浏览截屏文件夹"),
      MenuItem::action("screenshot-open-folder", "打开截屏文件夹"),
  };
  return shell.popup_menu(window_label, std::move(items),
                          below_button(rect, dx, dy, popup_position(state, window_label, payload)));
}

// The rid must match exactly, case included. The opener's result is passed on unchanged, and an
// unknown rid is named in the error.
Result<void> anchor_request(app::AppState& state, const records::AnchorRequest& request) {
  const auto& r = request;
  if (r.rid == "opentabmenu")
    return open_tab_menu(state, r.winId, r.rect, r.adjust.dx, r.adjust.dy, r.payload);
  if (r.rid == "opencontextmenu")
    return open_app_menu(state, r.winId, r.rect, r.adjust.dx, r.adjust.dy, r.payload);
  if (r.rid == "openscreenshotmenu")
    return open_screenshot_menu(state, r.winId, r.rect, r.adjust.dx, r.adjust.dy, r.payload);
  return fail("未知请求类型 rid: " + r.rid);
}

}  // namespace kes::context_menus
