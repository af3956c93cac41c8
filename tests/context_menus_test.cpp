#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context_menus/context_menus.h"
#include "lib/menu_events.h"
#include "lib/startup.h"
#include "tabs_fixture.h"

namespace kes {
namespace {

using platform::MenuItem;

std::vector<std::string> ids(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items)
    out.push_back(i.kind == platform::MenuItemKind::Separator ? "—" : i.id);
  return out;
}

class ContextMenus : public testing::TabsFixture {
 protected:
  void SetUp() override {
    TabsFixture::SetUp();
    win = window();  // inner height 800
    lib::install_startup(&start);
    (void)state.shortcuts.with([](json::Value& v) {
      v = *json::parse(R"({"new_tab":"Ctrl+N","new_window":"Shift+Ctrl+N","find":"Ctrl+F",
                           "memo":"Ctrl+Alt+M","settings":"Ctrl+,","reload":"Ctrl+R"})");
    });
  }
  void TearDown() override {
    context_menus::set_recent_history_source(nullptr);
    context_menus::set_recent_bookmark_source(nullptr);
    lib::install_startup(nullptr);
    TabsFixture::TearDown();
  }

  Result<void> request(const std::string& rid, records::AnchorRect rect, double dx,
                       std::optional<std::string> payload) {
    records::AnchorRequest r;
    r.winId = win;
    r.rid = rid;
    r.rect = rect;
    r.adjust = {dx, 0};
    if (payload) r.payload = *json::parse(*payload);
    return on_worker([&] { return context_menus::anchor_request(state, r); });
  }
  platform::HeadlessShell::PoppedMenu last_popup() {
    auto popups = shell.popped_menus();
    EXPECT_FALSE(popups.empty());
    return popups.empty() ? platform::HeadlessShell::PoppedMenu{} : popups.back();
  }

  lib::Startup start;
  std::string win;
};

TEST_F(ContextMenus, MenusArePlacedFromTheAnchorWithTheViewportCorrection) {
  records::Tab t = tab(win, "https://a.com/");
  std::string tab_payload = R"({"tabId":")" + t.id + R"(","innerH":)";
  struct Case {
    std::string rid;
    records::AnchorRect rect;
    double dx;
    std::optional<std::string> payload;
    platform::Point at;
  } cases[] = {
      {"opentabmenu", {100, 20, 1, 1}, 0, tab_payload + "800}", {100, 20}},
      {"opentabmenu", {100, 20, 1, 1}, 0, tab_payload + "776}", {100, 44}},
      // A page taller than its window shifts nothing.
      {"opentabmenu", {100, 20, 1, 1}, 0, tab_payload + "900}", {100, 20}},
      {"opentabmenu", {100, 20, 1, 1}, 0, R"({"tabId":")" + t.id + R"("})", {100, 20}},
      {"opencontextmenu", {900, 4, 32, 32}, -156, R"({"innerH":800})", {756, 51}},
      {"opencontextmenu", {900, 4, 32, 32}, 0, std::nullopt, {912, 51}},
      {"openscreenshotmenu", {600, 4, 32, 32}, -60, R"({"innerH":800})", {552, 51}},
      {"openscreenshotmenu", {600, 4, 32, 32}, -60, R"({"innerH":776})", {552, 75}},
      {"openscreenshotmenu", {600, 4, 32, 32}, -60, std::nullopt, {552, 51}},
  };
  for (const auto& c : cases) {
    auto r = request(c.rid, c.rect, c.dx, c.payload);
    ASSERT_TRUE(r) << c.rid << ": " << r.error();
    auto popup = last_popup();
    EXPECT_EQ(popup.window, win);
    EXPECT_EQ(popup.at, c.at) << c.rid << " " << c.payload.value_or("no payload");
  }
}

TEST_F(ContextMenus, TheTabMenuNamesTheTabAndShowsItsPinAndMuteState) {
  records::Tab t = tab(win, "https://a.com/");
  ASSERT_TRUE(request("opentabmenu", {1, 1, 1, 1}, 0, R"({"tabId":")" + t.id + R"("})"));
  auto items = last_popup().items;
  const std::string& id = t.id;
  EXPECT_EQ(ids(items),
            (std::vector<std::string>{
                "tab-ctx-new-tab", "tab-ctx-reload-" + id, "tab-ctx-reload-hard-" + id,
                "tab-ctx-copy-url-" + id, "—", "tab-ctx-pin-" + id, "tab-ctx-mute-" + id, "—",
                "tab-ctx-close-" + id, "tab-ctx-close-others-" + id, "tab-ctx-close-right-" + id}));
  EXPECT_EQ(items[5].text, "固定标签页");
  EXPECT_EQ(items[6].text, "静音标签页");

  (void)state.windows.with([&](std::vector<app::WindowTabs>& ws) { ws[0].tabs[0].pinned = true; });
  ASSERT_TRUE(request("opentabmenu", {1, 1, 1, 1}, 0, R"({"tabId":")" + t.id + R"("})"));
  items = last_popup().items;
  EXPECT_EQ(items[5].text, "取消固定标签页");
  EXPECT_EQ(items[6].text, "静音标签页");

  (void)state.windows.with([&](std::vector<app::WindowTabs>& ws) {
    ws[0].tabs[0].pinned = false;
    ws[0].tabs[0].muted = true;
  });
  ASSERT_TRUE(request("opentabmenu", {1, 1, 1, 1}, 0, R"({"tabId":")" + t.id + R"("})"));
  items = last_popup().items;
  EXPECT_EQ(items[5].text, "固定标签页");
  EXPECT_EQ(items[6].text, "取消静音标签页");
  for (const auto& item : items) EXPECT_FALSE(item.accelerator);
}

TEST_F(ContextMenus, RefusedRequestsSayWhyAndOpenNothing) {
  struct Case {
    std::string rid;
    std::string window;
    std::optional<std::string> payload;
    std::string error;
  } cases[] = {
      {"opentabmenu", win, std::nullopt, "缺少 tabId"},
      {"opentabmenu", win, R"({"innerH":800})", "缺少 tabId"},
      {"opentabmenu", win, R"({"tabId":5})", "缺少 tabId"},
      {"opentabmenu", win, R"({"tabId":""})", "缺少 tabId"},
      {"opentabmenu", "win-77", R"({"tabId":"tab-1"})", "窗口不存在"},
      {"opencontextmenu", "win-77", std::nullopt, "窗口不存在"},
      {"openscreenshotmenu", "win-77", std::nullopt, "窗口不存在"},
      {"OpenTabMenu", win, R"({"tabId":"tab-1"})", "未知请求类型 rid: OpenTabMenu"},
      {"", win, std::nullopt, "未知请求类型 rid: "},
  };
  for (const auto& c : cases) {
    records::AnchorRequest r;
    r.winId = c.window;
    r.rid = c.rid;
    if (c.payload) r.payload = *json::parse(*c.payload);
    auto result = on_worker([&] { return context_menus::anchor_request(state, r); });
    ASSERT_FALSE(result) << c.rid;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(shell.popped_menus().empty());
}

TEST_F(ContextMenus, TheAppMenuShowsShortcutsAndTheRecentEntriesAndAPickOpensTheStoredURL) {
  context_menus::set_recent_history_source([](app::AppState&) {
    std::vector<context_menus::RecentEntry> entries;
    for (int i = 0; i < 12; ++i)
      entries.push_back({"h" + std::to_string(i), "https://h.com/" + std::to_string(i)});
    entries[1] = {"  ", " https://blank.com/ "};
    return Result<std::vector<context_menus::RecentEntry>>(entries);
  });
  context_menus::set_recent_bookmark_source([](app::AppState&) {
    return Result<std::vector<context_menus::RecentEntry>>(std::vector<context_menus::RecentEntry>{
        {"run", " JavaScript:alert(1)"}, {"b", "https://b.com/"}});
  });
  ASSERT_TRUE(request("opencontextmenu", {900, 4, 32, 32}, -156, R"({"innerH":800})"));
  auto items = last_popup().items;
  EXPECT_EQ(ids(items), (std::vector<std::string>{"new_tab", "new_window", "—", "", "", "downloads",
                                                  "password-manager", "—", "find", "—", "", "—",
                                                  "settings", "—", "help"}));
  auto accel = [](const MenuItem& m) { return m.accelerator ? m.accelerator->keysym : "none"; };
  EXPECT_EQ(accel(items[0]), "n");
  EXPECT_EQ(accel(items[8]), "f");
  EXPECT_EQ(accel(items[12]), "comma");
  EXPECT_EQ(accel(items[14]), "none");
  EXPECT_EQ(accel(items[10].children[1]), "m");  // 工具 → 随手记

  const auto& bookmarks = items[3].children;
  EXPECT_EQ(ids(bookmarks), (std::vector<std::string>{"bookmark-sidebar", "—", "bm-label",
                                                      "recent-bookmark-0", "recent-bookmark-1"}));
  EXPECT_FALSE(bookmarks[2].enabled);
  const auto& history = items[4].children;
  ASSERT_EQ(history.size(), 4u + 10u);
  EXPECT_EQ(history[3].id, "hs-label");
  EXPECT_FALSE(history[3].enabled);
  EXPECT_EQ(history[4].id, "recent-history-0");
  EXPECT_EQ(history[5].text, "https://blank.com/");
  EXPECT_EQ(history.back().id, "recent-history-9");

  std::vector<std::string> opened;
  ASSERT_TRUE(start.bind_menu_routine("win::open_url_in_active_window",
                                      [&](std::string_view url) { opened.emplace_back(url); }));
  lib::handle_menu_event(state, "recent-history-2");
  lib::handle_menu_event(state, "recent-history-10");
  // A script address is listed but never run.
  lib::handle_menu_event(state, "recent-bookmark-0");
  lib::handle_menu_event(state, "recent-bookmark-1");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://h.com/2", "https://b.com/"}));
}

TEST_F(ContextMenus, WithoutSourcesOrWithFailingOnesTheSubmenusEndWithTheirCaptions) {
  for (bool failing : {false, true}) {
    if (failing) {
      context_menus::set_recent_history_source([](app::AppState&) {
        return Result<std::vector<context_menus::RecentEntry>>(fail("历史数据库未初始化"));
      });
    }
    (void)state.recent_menu_items.with([](app::RecentMenuItems& r) { r.history = {"stale"}; });
    ASSERT_TRUE(request("opencontextmenu", {0, 0, 1, 1}, 0, std::nullopt));
    auto items = last_popup().items;
    EXPECT_EQ(items[3].children.back().id, "bm-label");
    EXPECT_EQ(items[4].children.back().id, "hs-label");
    EXPECT_TRUE(state.recent_menu_items.with([](auto& r) { return r.history.empty(); }).value());
  }
}

TEST_F(ContextMenus, AShortcutTextThatIsNoAcceleratorLeavesTheAppMenuItemWithoutOne) {
  (void)state.shortcuts.with(
      [](json::Value& v) { v = *json::parse(R"({"new_tab":"Ctrl+Bogus+","find":""})"); });
  ASSERT_TRUE(request("opencontextmenu", {0, 0, 1, 1}, 0, std::nullopt));
  auto items = last_popup().items;
  EXPECT_FALSE(items[0].accelerator);
  EXPECT_FALSE(items[8].accelerator);
  EXPECT_FALSE(items[12].accelerator);  // no entry for settings
}

TEST_F(ContextMenus, TheRecentListsAreReplacedEvenWhenTheWindowIsGone) {
  context_menus::set_recent_history_source([](app::AppState&) {
    return Result<std::vector<context_menus::RecentEntry>>(
        std::vector<context_menus::RecentEntry>{{"a", "https://a/"}});
  });
  records::AnchorRequest r;
  r.winId = "win-99";
  r.rid = "opencontextmenu";
  auto result = on_worker([&] { return context_menus::anchor_request(state, r); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "窗口不存在");
  EXPECT_EQ(state.recent_menu_items.with([](auto& m) { return m.history; }).value(),
            std::vector<std::string>{"https://a/"});
}

TEST(RecentTarget, ScriptAddressesOpenNothing) {
  struct Case {
    std::string url, target;
  } cases[] = {{"https://a/", "https://a/"},
               {"javascript:alert(1)", ""},
               {"  JAVASCRIPT:x", ""},
               {"java\tscript:x", ""},
               {"\x01javascript:x", ""},
               {"javascriptx", "javascriptx"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(context_menus::recent_target(c.url), c.target) << c.url;
}

}  // namespace
}  // namespace kes
