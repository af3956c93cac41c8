/*
 * Checks the application menu by building it against a headless shell and inspecting the tree that
 * the shell was given. The MenuBar fixture installs that shell and an AppState, fills in the
 * default shortcuts and empty settings, and connects the settings code's rebuild hook to
 * main_menus. Tests then either change the state directly and call built(), or go through the
 * settings functions and expect the hook to have delivered a new bar. The label shortening is
 * tested on its own, without the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "json/json.h"
#include "main_menus/main_menus.h"
#include "platform/headless/headless_shell.h"
#include "settings/accelerator.h"
#include "settings/builtin_texts.h"
#include "settings/settings.h"
#include "support/file_helpers.h"
#include "tab/tabs.h"

namespace kes {
namespace {

namespace fs = std::filesystem;
using platform::MenuItem;

// A menu item's key in the toolkit's text form, e.g. "<Control><Shift>n".
std::string accel_text(const platform::KeyChord& chord) {
  return accel::Accelerator{chord.modifiers, chord.keysym}.toolkit_text();
}

// The stand-in's tree in the state file's terms (kind, id, text, accel, enabled, checked).
json::Value tree_json(const std::vector<MenuItem>& items) {
  // Indexed by the numeric value of MenuItemKind, so the order must match the enum, and a new kind
  // needs an entry here or the lookup runs past the end.
  static constexpr std::string_view kinds[] = {"action", "check", "separator", "submenu",
                                               "minimize"};
  json::Array out;
  for (const auto& item : items) {
    json::Object o;
    o.set("kind", json::Value(kinds[static_cast<int>(item.kind)]));
    o.set("id", json::Value(item.id));
    o.set("text", json::Value(item.text));
    o.set("accel", item.accelerator ? json::Value(accel_text(*item.accelerator)) : json::Value());
    o.set("enabled", json::Value(item.enabled));
    o.set("checked", json::Value(item.checked));
    // The key is left out when there are no children, so the fixture file must not list an empty
    // array.
    if (!item.children.empty()) o.set("children", tree_json(item.children));
    out.push_back(json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

// Depth-first search that looks inside submenus but never returns one. The pointer refers into
// `items`, so the caller must keep that vector alive while using it.
const MenuItem* find_item(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if (item.kind != platform::MenuItemKind::Submenu && item.id == id) return &item;
    if (const MenuItem* found = find_item(item.children, id)) return found;
  }
  return nullptr;
}

// Counterpart of find_item() for submenus, matched by their visible text; the same lifetime rule
// applies.
const MenuItem* find_submenu(const std::vector<MenuItem>& items, std::string_view text) {
  for (const auto& item : items) {
    if (item.kind == platform::MenuItemKind::Submenu && item.text == text) return &item;
    if (const MenuItem* found = find_submenu(item.children, text)) return found;
  }
  return nullptr;
}

// Ids of the items that carry an accelerator, depth first.
void accelerated_ids(const std::vector<MenuItem>& items, std::vector<std::string>& out) {
  for (const auto& item : items) {
    if (item.accelerator) out.push_back(item.id);
    accelerated_ids(item.children, out);
  }
}

class MenuBar : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::install_shell(&shell);
    app::install_app_state(&state);
    root = kes::test::fresh_test_dir("kes-menus");
    fs::create_directories(root / "1" / "user");
    (void)state.data_root.with([&](auto& r) { r = root; });
    set_shortcuts_map(*json::parse(settings::builtin::shortcuts_default()));
    (void)state.settings.with([](json::Value& v) { v = json::Value(json::Object{}); });
    // As the program's wiring installs it.
    settings::set_menu_rebuilder([this](settings::Accelerators accelerators) {
      return main_menus::rebuild_app_menu(state, accelerators);
    });
  }
  void TearDown() override {
    // The hook captures the fixture, so it has to go before the fixture does; the state and shell
    // pointers are cleared for the same reason.
    settings::set_menu_rebuilder(nullptr);
    app::install_app_state(nullptr);
    platform::install_shell(nullptr);
    // With an error code, a failed removal is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Replaces the whole map in the state without going through settings, so nothing is rebuilt
  // until the test asks for it.
  void set_shortcuts_map(json::Value map) {
    (void)state.shortcuts.with([&](json::Value& v) { v = std::move(map); });
  }
  // Changes one key in place, also without a rebuild; the stored settings must already be an
  // object, which SetUp ensures.
  void set_setting(const std::string& key, json::Value value) {
    (void)state.settings.with([&](json::Value& v) { v.as_object().set(key, std::move(value)); });
  }
  // A failed build is recorded as a test failure, but the bar that the shell holds at that moment
  // is still returned.
  std::vector<MenuItem> built(bool with_accelerators = true) {
    auto r = main_menus::build_app_menu(state, with_accelerators);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return shell.menu_bar();
  }
  // Gives nullopt both for an item without an accelerator and for an id that is not in the bar.
  std::optional<std::string> accel_of(const std::vector<MenuItem>& bar, std::string_view id) {
    const MenuItem* item = find_item(bar, id);
    if (!item || !item->accelerator) return std::nullopt;
    return accel_text(*item->accelerator);
  }
  // A browser window whose closed tabs are `count` entries, t0 the oldest.
  void window_with_closed_tabs(const std::string& label, int count) {
    (void)state.windows.with([&](std::vector<app::WindowTabs>& windows) {
      app::WindowTabs w;
      w.label = label;
      for (int i = 0; i < count; ++i)
        w.closed.push_back({"https://e.com/" + std::to_string(i), "t" + std::to_string(i),
                            static_cast<std::uint64_t>(i)});
      windows.push_back(std::move(w));
    });
  }

  platform::HeadlessShell shell;
  app::AppState state;
  fs::path root;
};

TEST_F(MenuBar, TheDefaultBarIsTheFixedTree) {
  std::ifstream in(fs::path(KES_SOURCE_DIR) / "tests/fixtures/main_menus/default_bar.json");
  std::stringstream golden;
  golden << in.rdbuf();
  auto expected = json::parse(golden.str());
  ASSERT_TRUE(expected) << expected.error();
  // Both trees go through the same pretty printer, so file formatting does not matter and a
  // mismatch shows up line by line.
  EXPECT_EQ(json::to_string(tree_json(built()), json::Layout::Pretty),
            json::to_string(*expected, json::Layout::Pretty));
}

TEST_F(MenuBar, ShortcutCaptureLeavesOnlyQuitsAcceleratorAndItsEndRestoresThem) {
  ASSERT_TRUE(main_menus::install_app_menu(state));
  std::vector<std::string> before;
  accelerated_ids(shell.menu_bar(), before);
  // Guards the last comparison, which would also pass if the bar had no accelerators at all.
  ASSERT_GT(before.size(), 10u);

  // Capture reaches the shell through the rebuild hook installed in SetUp; the test does not build
  // the bar itself.
  ASSERT_TRUE(settings::begin_shortcut_capture(state));
  std::vector<std::string> during;
  accelerated_ids(shell.menu_bar(), during);
  EXPECT_EQ(during, std::vector<std::string>{"quit"});
  EXPECT_EQ(accel_of(shell.menu_bar(), "quit"), "<Control>q");

  ASSERT_TRUE(settings::end_shortcut_capture(state));
  std::vector<std::string> after;
  accelerated_ids(shell.menu_bar(), after);
  EXPECT_EQ(after, before);
}

TEST_F(MenuBar, ABlankOrUnreadableShortcutLeavesItsItemWithoutOneAndFailsNothing) {
  auto map = *json::parse(settings::builtin::shortcuts_default());
  map.as_object().set("reload", json::Value(""));
  // A text that does not parse as a key costs only its own item the accelerator: the build
  // succeeds and reload_hard keeps its default.
  map.as_object().set("zoom_in", json::Value("Ctrl+Nonsense+Key"));
  map.as_object().set("about", json::Value("Alt+F1"));
  set_shortcuts_map(std::move(map));
  auto bar = built();
  EXPECT_EQ(accel_of(bar, "reload"), std::nullopt);
  EXPECT_EQ(accel_of(bar, "zoom_in"), std::nullopt);
  // Entries the user adds reach items that have no default.
  EXPECT_EQ(accel_of(bar, "about"), "<Alt>F1");
  EXPECT_EQ(accel_of(bar, "reload_hard"), "<Control><Shift>r");
}

TEST_F(MenuBar, TheFunctionBarCheckFollowsTheSetting) {
  struct Case {
    std::optional<json::Value> value;
    // Only a false value clears the check, whether stored as text or as a boolean. A missing or
    // unknown value counts as shown.
    bool checked;
  } cases[] = {{std::nullopt, true},
               {json::Value("false"), false},
               {json::Value("true"), true},
               {json::Value(false), false},
               {json::Value("nonsense"), true}};
  for (const auto& c : cases) {
    (void)state.settings.with([](json::Value& v) { v = json::Value(json::Object{}); });
    if (c.value) set_setting("funcbar.show", *c.value);
    auto bar = built();
    const MenuItem* item = find_item(bar, "toggle-func-bar");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->kind, platform::MenuItemKind::Check);
    EXPECT_EQ(item->checked, c.checked) << (c.value ? json::to_string(*c.value) : "missing");
  }
}

TEST_F(MenuBar, TheClosedTabSubmenuListsTheTenNewestOfTheLastActiveWindow) {
  // Twelve entries, t0 to t11, are two more than the submenu holds, so t0 and t1 must drop out.
  window_with_closed_tabs("win-1", 12);
  (void)state.last_active_window.with([](auto& l) { l = "win-1"; });
  auto bar = built();
  const MenuItem* sub = find_submenu(bar, "最近关闭的标签页");
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(sub->children.size(), 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(sub->children[i].id, "closed-tab-" + std::to_string(i));
    // Newest first: position 0 shows t11 and position 9 shows t2.
    EXPECT_EQ(sub->children[i].text, "t" + std::to_string(11 - i));
  }
  auto stored = *state.menu_closed_tabs.with([](auto& l) { return l; });
  ASSERT_EQ(stored.size(), 10u);
  EXPECT_EQ(stored.front().url, "https://e.com/11");
  // The snapshot has the same order as the submenu, so the number in an item's id is its index:
  // closed-tab-3 belongs to entry 3, t8.
  EXPECT_EQ(stored[3].url, "https://e.com/8");
  EXPECT_EQ(stored.back().url, "https://e.com/2");
}

TEST_F(MenuBar, WithoutAnOpenLastActiveWindowTheSubmenuSaysSoAndTheSnapshotEmpties) {
  window_with_closed_tabs("win-1", 3);
  (void)state.menu_closed_tabs.with([](auto& l) { l.push_back({"https://old/", "old", 1}); });
  // The label is first absent and then names a window that is not open. In neither case may the
  // three closed tabs of win-1 appear.
  for (std::optional<std::string> last :
       {std::optional<std::string>(), std::optional<std::string>("win-9")}) {
    (void)state.last_active_window.with([&](auto& l) { l = last; });
    auto bar = built();
    const MenuItem* sub = find_submenu(bar, "最近关闭的标签页");
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(sub->children.size(), 1u);
    EXPECT_EQ(sub->children[0].id, "closed-empty");
    EXPECT_EQ(sub->children[0].text, "无最近关闭的标签页");
    EXPECT_FALSE(sub->children[0].enabled);
    // The stale entry put in above must be gone, or the snapshot would no longer match the menu.
    EXPECT_TRUE(state.menu_closed_tabs.with([](auto& l) { return l.empty(); }).value());
  }
}

TEST(Ellipsize, LabelsComeFromTheTrimmedTitleOrTheURL) {
  const std::string cjk40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "字";
    return s;
  }();
  // The limit is 40 characters, not bytes: forty three-byte characters, 120 bytes, stay whole, and
  // a 41st is replaced by the ellipsis. Trimming also removes the wide space U+3000, and a title
  // that is blank after trimming gives way to the trimmed URL.
  struct Case {
    std::string title, url, label;
  } cases[] = {
      {"Example", "https://e.com/", "Example"},
      {"  \t ", " https://e.com/ ", "https://e.com/"},
      {"", "https://e.com/", "https://e.com/"},
      {"\u3000标题\u3000", "https://e.com/", "标题"},
      {cjk40, "u", cjk40},
      {cjk40 + "尾", "u", cjk40 + "…"},
      {std::string(41, 'a'), "u", std::string(40, 'a') + "…"},
      {std::string(40, 'a'), "u", std::string(40, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(main_menus::ellipsize(c.title, c.url), c.label) << c.title;
}

TEST_F(MenuBar, EachOfTheFourTriggersRebuildsTheBar) {
  ASSERT_TRUE(main_menus::install_app_menu(state));
  auto builds = [&] { return shell.calls_of("set_menu_bar").size(); };
  // Each step below expects ++n, so a trigger that rebuilds twice fails just like one that does
  // not rebuild.
  std::size_t n = builds();

  auto settings_map = json::Value(json::Object{});
  settings_map.as_object().set("funcbar.show", json::Value("false"));
  ASSERT_TRUE(settings::set_settings(state, settings_map));
  EXPECT_EQ(builds(), ++n);
  auto bar = shell.menu_bar();
  EXPECT_FALSE(find_item(bar, "toggle-func-bar")->checked);

  auto shortcuts = *json::parse(R"({"new_window": "Ctrl+Y"})");
  ASSERT_TRUE(settings::set_shortcuts(state, shortcuts));
  EXPECT_EQ(builds(), ++n);
  EXPECT_EQ(accel_of(shell.menu_bar(), "new_window"), "<Control>y");
  // The new map replaces the old one and is not merged with the defaults, so new_tab loses its
  // key.
  EXPECT_EQ(accel_of(shell.menu_bar(), "new_tab"), std::nullopt);

  ASSERT_TRUE(settings::begin_shortcut_capture(state));
  EXPECT_EQ(builds(), ++n);
  EXPECT_EQ(accel_of(shell.menu_bar(), "new_window"), std::nullopt);
  ASSERT_TRUE(settings::end_shortcut_capture(state));
  EXPECT_EQ(builds(), ++n);
  // Ending the capture brings back the user's key, not the default one.
  EXPECT_EQ(accel_of(shell.menu_bar(), "new_window"), "<Control>y");
}

TEST_F(MenuBar, AShellFailureIsTheBuildsErrorAndTheOldBarStays) {
  auto first = built();
  // Makes the next set_menu_bar call fail with this text, which has to come back unchanged as the
  // build's error.
  shell.fail_next("set_menu_bar", "menu refused");
  // Built without accelerators, so if this bar had replaced the first one the two trees below
  // would differ.
  auto r = main_menus::build_app_menu(state, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "menu refused");
  EXPECT_EQ(json::to_string(tree_json(shell.menu_bar())), json::to_string(tree_json(first)));
}

}  // namespace
}  // namespace kes
