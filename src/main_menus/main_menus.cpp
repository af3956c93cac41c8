/*
 * Builds the application's menu bar from the shared state and hands it to the platform shell. Each
 * build starts from nothing: it copies the shortcut map, reads the function-bar setting and the
 * recently closed tabs, and assembles the submenus in display order. Some items carry accelerators
 * written here, others look theirs up in the shortcut map by item id. Building also has a side
 * effect, since it stores the list of closed tabs behind the numbered menu entries. A rebuild does
 * nothing until the install function has set its flag in the state.
 */
#include "main_menus/main_menus.h"

#include <algorithm>
#include <utility>

#include "app/app_state.h"
#include "platform/shell.h"
#include "settings/accelerator.h"
#include "settings/settings.h"
#include "tab/tabs.h"
#include "util/unicode.h"

namespace kes::main_menus {
namespace {

using platform::MenuItem;

// Counted in UTF-8 characters, not bytes, and without the "…" that a cut label gains.
constexpr std::size_t kLabelLimit = 40;
constexpr std::size_t kClosedTabsShown = 10;

// UTF-8 continuation bytes have the form 10xxxxxx, so skipping them counts characters: "é" is C3
// A9 and counts once.
bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Fixed accelerators are set only with accelerators on, except quit's.
enum class Fixed { WithAccelerators, Always };

MenuItem fixed_item(std::string id, std::string label, std::string_view accelerator,
                    bool with_accelerators, Fixed when = Fixed::WithAccelerators) {
  std::optional<platform::KeyChord> chord;
  // With accelerators off, an item still gets its chord if it was made with Always; the others are
  // built with none.
  if (with_accelerators || when == Fixed::Always) chord = chord_of_text(accelerator);
  return MenuItem::action(std::move(id), std::move(label), std::move(chord));
}

MenuItem plain(std::string id, std::string label) {
  return MenuItem::action(std::move(id), std::move(label));
}

MenuItem minimize_item() {
  MenuItem m;
  m.kind = platform::MenuItemKind::Minimize;
  m.text = "最小化";
  return m;
}

MenuItem check_item(std::string id, std::string label, bool checked) {
  MenuItem m = plain(std::move(id), std::move(label));
  m.kind = platform::MenuItemKind::Check;
  m.checked = checked;
  return m;
}

json::Value shortcut_copy(app::AppState& state) {
  // Copied so that no lock of the shared state is held across the shell's round trip to the
  // main thread.
  auto copy = state.shortcuts.with([](json::Value& map) { return map; });
  // If the lock fails, an empty object stands in, so the menu is still built, with the
  // shortcut-driven items showing no chord.
  return copy ? std::move(*copy) : json::Value(json::Object{});
}

// The closed tabs of the last active browser window, newest first, at most ten.
std::vector<app::ClosedTab> closed_tabs_shown(app::AppState& state) {
  // Two layers to test: the outer one is empty when the lock fails, the inner one when no window
  // has been active yet.
  auto last = state.last_active_window.with([](std::optional<std::string>& l) { return l; });
  if (!last || !*last) return {};
  const std::string label = **last;
  auto open = state.windows.with([&](std::vector<app::WindowTabs>& windows) {
    return std::any_of(windows.begin(), windows.end(),
                       [&](const app::WindowTabs& w) { return w.label == label; });
  });
  // The remembered label can outlive its window, so it counts only while a window with that label
  // is still in the list.
  if (!open || !*open) return {};
  std::vector<app::ClosedTab> stored = app::closed_tabs(state, label);  // oldest first
  std::vector<app::ClosedTab> shown;
  // Walking backwards turns oldest-first into newest-first: with 12 stored tabs, indexes 11 down
  // to 2 are shown and the two oldest are left out.
  for (auto it = stored.rbegin(); it != stored.rend() && shown.size() < kClosedTabsShown; ++it)
    shown.push_back(*it);
  return shown;
}

MenuItem closed_tabs_submenu(app::AppState& state) {
  std::vector<app::ClosedTab> shown = closed_tabs_shown(state);
  // The number in a "closed-tab-N" id is an index into this saved list. Both come from the same
  // snapshot, so saving and numbering must keep the same order; reading the tabs a second time
  // could make an id point at another tab.
  kes::ignore(state.menu_closed_tabs.with([&](std::vector<app::ClosedTab>& list) { list = shown; }),
              "only a poisoned lock fails, and the state is past help then");
  std::vector<MenuItem> children;
  if (shown.empty()) {
    MenuItem empty = plain("closed-empty", "无最近关闭的标签页");
    // A disabled placeholder keeps the submenu from being empty.
    empty.enabled = false;
    children.push_back(std::move(empty));
  }
  for (std::size_t i = 0; i < shown.size(); ++i)
    children.push_back(
        plain("closed-tab-" + std::to_string(i), ellipsize(shown[i].title, shown[i].url)));
  return MenuItem::submenu("最近关闭的标签页", std::move(children));
}

// Falls back to true when the lock fails, the same default that is passed for the setting.
bool func_bar_shown(app::AppState& state) {
  auto shown = state.settings.with(
      [](json::Value& map) { return settings::get_bool(map, "funcbar.show", true); });
  return shown ? *shown : true;
}

}  // namespace

// Makes a one-line label from the title, or from the URL when the title is blank. If both are
// blank the result is empty.
std::string ellipsize(std::string_view title, std::string_view url) {
  // The cut below relies on well-formed UTF-8, so the text is converted before any characters are
  // counted.
  std::string text = lossy_utf8(trim_white_space(title));
  if (text.empty()) text = lossy_utf8(trim_white_space(url));
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // Reached at the first byte of the 41st character, so the cut never splits one. A text of
    // exactly 40 characters leaves the loop and is returned whole, without "…".
    if (count == kLabelLimit) return text.substr(0, i) + "…";
    ++count;
  }
  return text;
}

std::optional<platform::KeyChord> chord_of_text(std::string_view text) {
  auto parsed = accel::parse(text);
  // Text that fails to parse and text that parses to no accelerator both give no chord, so a bad
  // shortcut costs the item its key but not its place in the menu.
  if (!parsed || !*parsed) return std::nullopt;
  const accel::Accelerator& a = **parsed;
  platform::KeyChord chord;
  chord.keysym = a.keysym;
  // The parser and the shell have separate modifier constants, so each bit is translated by name
  // rather than copied as a mask.
  if (a.modifiers & accel::kControl) chord.modifiers |= platform::kControl;
  if (a.modifiers & accel::kShift) chord.modifiers |= platform::kShift;
  if (a.modifiers & accel::kAlt) chord.modifiers |= platform::kAlt;
  if (a.modifiers & accel::kSuper) chord.modifiers |= platform::kSuper;
  return chord;
}

MenuItem menu_item_with_shortcut(std::string id, std::string label, const json::Value& shortcuts,
                                 bool with_accelerators) {
  std::optional<platform::KeyChord> chord;
  if (with_accelerators && shortcuts.is_object()) {
    // The id doubles as the key in the shortcut map, so renaming an item here also detaches it
    // from its shortcut. The lookup has to come before the id is moved into the item.
    const json::Value* text = shortcuts.find(id);
    if (text && text->is_string()) chord = chord_of_text(text->as_string());
  }
  return MenuItem::action(std::move(id), std::move(label), std::move(chord));
}

std::vector<MenuItem> menu_bar_items(app::AppState& state, bool with_accelerators) {
  // One copy serves the whole bar, so all items reflect the same state of the map.
  const json::Value shortcuts = shortcut_copy(state);
  const bool on = with_accelerators;
  auto shortcut = [&](std::string id, std::string label) {
    return menu_item_with_shortcut(std::move(id), std::move(label), shortcuts, on);
  };
  std::vector<MenuItem> bar;
  bar.push_back(MenuItem::submenu(
      "文件", {fixed_item("open-file-folder", "浏览文件/文件夹…", "Ctrl+O", on),
               plain("open-folder", "打开文件夹..."),
               fixed_item("save-page", "保存页面…", "Ctrl+Alt+S", on),
               fixed_item("print", "打印…", "Ctrl+P", on), MenuItem::separator(),
               plain("open-data-folder", "浏览当前数据文件夹…"),
               plain("open-data-root-folder", "打开当前数据文件夹"),
               plain("change-data-root", "更改数据根文件夹…"),
               plain("fix-default-data-env", "修复默认数据环境"), MenuItem::separator(),
               fixed_item("quit", "退出", "Ctrl+Q", on, Fixed::Always)}));
  bar.push_back(MenuItem::submenu(
      "书签", {shortcut("add_bookmark", "收藏当前页"), plain("bookmark-manager", "书签管理器"),
               MenuItem::separator(), plain("import-html", "导入HTML书签…"),
               plain("export-html", "导出HTML书签…"), MenuItem::separator(),
               plain("import-json", "导入JSON书签…"), plain("export-json", "导出JSON书签…")}));
  bar.push_back(MenuItem::submenu(
      "历史", {plain("history-manager", "历史记录管理"), plain("history-clear", "清除历史记录…"),
               MenuItem::separator(), plain("history-search", "搜索历史记录…"),
               MenuItem::separator(), closed_tabs_submenu(state)}));
  bar.push_back(MenuItem::submenu(
      "窗口", {shortcut("new_tab", "新建标签页"), shortcut("new_window", "新建窗口"),
               shortcut("close_tab", "关闭标签页"), shortcut("close_win", "关闭窗口")}));
  bar.push_back(MenuItem::submenu(
      "查看", {minimize_item(), fixed_item("maximize", "最大化", "Ctrl+Up", on),
               fixed_item("restore", "还原", "Ctrl+Down", on), MenuItem::separator(),
               shortcut("reload", "刷新"), shortcut("reload_hard", "强制刷新"),
               MenuItem::separator(), shortcut("zoom_in", "放大页面"),
               shortcut("zoom_out", "缩小页面"), shortcut("zoom_reset", "实际大小"),
               MenuItem::separator(), shortcut("view_source", "查看源代码"), MenuItem::separator(),
               plain("fullscreen", "全屏模式"), MenuItem::separator(),
               check_item("toggle-func-bar", "显示功能栏", func_bar_shown(state))}));
  bar.push_back(MenuItem::submenu(
      "工具",
      {plain("downloads", "下载管理"), MenuItem::separator(), plain("password-manager", "密码管理"),
       plain("password-import", "导入密码…"), plain("password-export", "导出密码…"),
       plain("password-setup", "设置主密码…"), MenuItem::separator(),
       fixed_item("toggle-devtools", "开发者工具", "Ctrl+Shift+I", on), plain("huddle", "边看边聊"),
       plain("ruler", "像素尺"), shortcut("memo", "随手记")}));
  bar.push_back(MenuItem::submenu(
      "帮助",
      {shortcut("settings", "设置…"), MenuItem::separator(), shortcut("product-site", "产品官网"),
       plain("report-bugs", "报告问题…"), shortcut("about", "关于 Kestrova")}));
  return bar;
}

Result<void> build_app_menu(app::AppState& state, bool with_accelerators) {
  return platform::shell().set_menu_bar(menu_bar_items(state, with_accelerators));
}

Result<void> install_app_menu(app::AppState& state) {
  // Set before the build, so even if this build returns an error, later rebuilds are no longer
  // skipped.
  state.app_menu_installed = true;
  return build_app_menu(state, true);
}

Result<void> rebuild_app_menu(app::AppState& state, settings::Accelerators accelerators) {
  // Before installation this is a successful no-op, so callers need not check whether the menu
  // exists yet.
  if (!state.app_menu_installed) return {};
  return build_app_menu(state, accelerators == settings::Accelerators::On);
}

}  // namespace kes::main_menus
