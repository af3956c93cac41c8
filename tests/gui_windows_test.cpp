// Windows, menus and keys under a real X server: the menu bar, window places, the chrome's keys
// while a page has the keyboard, popups, message boxes and the toolbar.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/app_state.h"
#include "json/json.h"
#include "mod_history/store.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/page_scripts.h"
#include "platform/shell.h"
#include "settings/settings.h"
#include "support/gui_fixture.h"
#include "tab/tabs.h"

using namespace kes::test::gui;

namespace {

// The window's inner area once its page is drawn on the screen and holds still, for later
// pictures to be compared with. A window shown before its page drew (the reveal gives up waiting
// on a loaded machine) shows its plain background meanwhile, and what its page answers says
// nothing of the screen: the page has painted with its fonts, two captures in a row agree on all
// but a blinking caret, and the page's part shows more than one plain colour.
std::optional<Picture> settled_inner(kes::platform::Shell& s, const std::string& window) {
  auto painted =
      wait_until(s, window,
                 "await document.fonts.ready;"
                 "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                 "return true;");
  auto page = s.webview_screen_rect(window);
  auto g = s.window_geometry(window);
  if (!painted || !page || !g) return std::nullopt;
  const int page_top =
      std::max(0, int(std::lround(page->physical.y - g->inner_position.y * g->scale_factor)));
  std::optional<Picture> last;
  for (auto end = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(200ms)) {
    note_step("waiting for the page of " + window + " to be drawn and still");
    auto p = capture_inner(s, window);
    if (!p) continue;
    std::map<std::array<int, 3>, std::size_t> colours;
    for (int y = page_top; y < p->height; ++y)
      for (int x = 0; x < p->width; ++x) ++colours[p->at(x, y)];
    std::size_t plain = 0;
    for (const auto& [colour, n] : colours) plain = std::max(plain, n);
    const std::size_t page_pixels = std::size_t(p->width) * std::max(0, p->height - page_top);
    const bool drawn = page_pixels - plain > page_pixels / 200;
    std::size_t moved = 0;
    const bool still = last && last->width == p->width && last->height == p->height;
    for (int y = 0; still && y < p->height; ++y)
      for (int x = 0; x < p->width; ++x) moved += !is_colour(p->at(x, y), last->at(x, y));
    if (drawn && still && moved <= 64) return p;
    last = std::move(p);
  }
  return std::nullopt;
}

// Clicks an element of the chrome's own page (a drawn page such as about:notes) as a user does:
// the pointer on its middle and the button pressed. Answers what went wrong, or "".
std::string click_drawn(kes::platform::Shell& s, const KeyDriver& d, const std::string& selector) {
  auto box = wait_until(s, d.window,
                        "const e = document.querySelector(" + kes::platform::js_string(selector) +
                            "); if (!e || e.disabled) return null; e.scrollIntoView({block: "
                            "'nearest'}); const r = e.getBoundingClientRect(); if (!r.width) "
                            "return null; return [r.left + r.width / 2, r.top + r.height / "
                            "2, innerHeight].join(' ');");
  if (!box) return box.error();
  auto g = s.window_geometry(d.window);
  if (!g) return "no geometry of " + d.window;
  double x = 0, y = 0, page_height = 0;
  if (std::sscanf(box->c_str(), "\"%lf %lf %lf\"", &x, &y, &page_height) != 3)
    return "no position: " + *box;
  // The chrome page sits under the menu bar, which takes the rest of the inner height.
  const double top = g->inner_size.height - page_height;
  run_capture(d.xdo() + "mousemove " + std::to_string(int(g->inner_position.x + x)) + " " +
              std::to_string(int(g->inner_position.y + top + y)) + " click 1 2>&1");
  return "";
}

// The message box titled `title` once it is on screen.
std::optional<kes::platform::ShownMessageBox> wait_for_message_box(kes::platform::Shell& s,
                                                                   const std::string& title) {
  std::optional<kes::platform::ShownMessageBox> found;
  poll_until(
      [&] {
        for (auto& box : kes::platform::shown_message_boxes(s))
          if (box.title == title && !box.buttons.empty()) found = box;
        return found.has_value();
      },
      kPatience);
  return found;
}

bool wait_until_no_message_box(kes::platform::Shell& s) {
  return poll_until([&] { return kes::platform::shown_message_boxes(s).empty(); }, kPatience);
}

std::string button_labels(const kes::platform::ShownMessageBox& box) {
  std::string out;
  for (const auto& b : box.buttons) out += (out.empty() ? "" : "|") + b.label;
  return out;
}

// Clicks the box's button labelled `label` where it is drawn; answers what went wrong, or "".
std::string answer_message_box(kes::platform::Shell& s, const std::string& display,
                               const kes::platform::ShownMessageBox& box,
                               const std::string& label) {
  for (const auto& b : box.buttons) {
    if (b.label != label) continue;
    run_capture("DISPLAY=" + display + " timeout 20 xdotool mousemove " + std::to_string(b.x) +
                " " + std::to_string(b.y) + " click 1 2>&1");
    return wait_until_no_message_box(s) ? "" : "the box stayed open after " + label;
  }
  return "no button " + label + " in " + button_labels(box);
}

// Presses Enter in the box titled `title`, given the keyboard as a user's click would give it.
std::string press_enter_in_message_box(kes::platform::Shell& s, const std::string& display,
                                       const std::string& title) {
  run_capture("DISPLAY=" + display + " timeout 20 xdotool search --onlyvisible --name '^" + title +
              "$' windowfocus --sync key Return 2>&1");
  return wait_until_no_message_box(s) ? "" : "the box stayed open after Enter";
}

// One question that guards data: where it is asked, what shows the data, and the action's word.
struct GuardedAction {
  std::string name;
  std::string address;
  std::string select;  // clicked before the asking button (a row to pick), or ""
  std::string ask;     // the button that asks
  std::string title;   // the question box's title
  std::string action;  // its confirming button
  std::string kept;    // true while the data is shown
  std::string gone;    // true once it is gone
};

// Until no window's label begins with `prefix`, for at most the patience.
bool wait_for_no_window_labelled(kes::platform::Shell& s, std::string_view prefix) {
  return poll_until([&] { return !window_labelled(s, prefix); }, kPatience);
}

// Asks the chrome page of the browser window, once its address field is there, to open a
// popup: `command` posted with the arguments `args` makes of the window's label. The popup's
// label once a window labelled `prefix`... opens; "" with a failure naming `what` otherwise.
std::string popup_asked_by_the_chrome(kes::platform::Shell& s, const std::string& command,
                                      const std::function<std::string(const std::string&)>& args,
                                      std::string_view prefix, const std::string& what) {
  auto win = opened_browser_window(s);
  if (!win) return {};
  auto asked = wait_until(s, *win,
                          "if (!document.querySelector('#address-input')) return null;"
                          "await window.__kesBridge.post('" +
                              command + "', " + args(*win) + "); return true;");
  if (!asked) {
    ADD_FAILURE() << asked.error();
    return {};
  }
  std::string popup = wait_for_window_labelled(s, prefix);
  if (popup.empty()) ADD_FAILURE() << "no " << what << " window opened";
  return popup;
}

}  // namespace

// A shortcut saved while the program runs is on its menu bar at once: the new chord opens a
// browser window.
TEST_F(GuiTest, ASavedShortcutWorksInTheRunningMenuBar) {
  std::size_t windows_after = 0;
  int code = run_program([&](kes::platform::Shell& s) {
    auto win = opened_browser_window(s);
    if (!win) return;
    auto shown = wait_until(s, *win, "return document.querySelector('#view') ? true : null;");
    if (!shown) {
      ADD_FAILURE() << shown.error();
      return;
    }
    auto map = kes::json::parse(R"({"new_window": "Shift+Ctrl+Y"})");
    auto saved = kes::settings::set_shortcuts(kes::app::app_state(), *map);
    if (!saved) {
      ADD_FAILURE() << saved.error();
      return;
    }
    const std::string id = new_tab_window_on_screen();
    if (id.empty()) return;
    run_capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + id +
                " key --clearmodifiers shift+ctrl+y 2>&1");
    auto browser_windows = [&] {
      std::size_t n = 0;
      for (const auto& label : s.window_labels()) n += label.rfind("win-", 0) == 0;
      return n;
    };
    poll_until([&] { return browser_windows() >= 2; }, 90s);
    windows_after = browser_windows();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(windows_after, 2u);
}

// The browser window's own menu bar, as GTK shows it, holds the seven menus in order.
TEST_F(GuiTest, TheBrowserWindowsMenuBarHoldsTheSevenMenus) {
  std::vector<std::string> labels;
  int code = run_program([&](kes::platform::Shell& s) {
    auto win = opened_browser_window(s);
    if (!win) return;
    poll_until([&] { return !(labels = kes::platform::menu_bar_labels(s, *win)).empty(); }, 30s);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(labels,
            (std::vector<std::string>{"文件", "书签", "历史", "窗口", "查看", "工具", "帮助"}));
}

// The first window is centred on the screen, Shift+Ctrl+N cascades 40 right and down, and a
// window moved by the user is where the next one cascades from.
TEST_F(WindowPlacesTest, FirstWindowCentredThenNewWindowsCascade) {
  std::optional<kes::platform::Point> first, second, after_move;
  int code = run_program([&](kes::platform::Shell& s) {
    if (!opened_browser_window(s)) return;
    std::string one = next_window({});
    if (one.empty()) {
      ADD_FAILURE() << "the browser window is not on screen";
      return;
    }
    first = x_position(one);
    new_window_key(one);
    std::string two = next_window({one});
    if (two.empty()) {
      ADD_FAILURE() << "Shift+Ctrl+N opened no window";
      return;
    }
    second = x_position(two);
    run_capture("DISPLAY=" + display_ + " xdotool windowmove --sync " + one + " 200 100 2>&1");
    // The program has taken the move once its own record of the window says so.
    poll_until(
        [&] {
          auto g = s.window_geometry("win-1");
          return g && g->outer_position == kes::platform::Point{200, 100};
        },
        10s);
    new_window_key(one);
    std::string three = next_window({one, two});
    if (three.empty()) {
      ADD_FAILURE() << "the second Shift+Ctrl+N opened no window";
      return;
    }
    after_move = x_position(three);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(first, (kes::platform::Point{150, 150}));
  EXPECT_EQ(second, (kes::platform::Point{190, 190}));
  EXPECT_EQ(after_move, (kes::platform::Point{240, 140}));
}

// Ctrl+Q in a browser window ends the program, with status 0.
TEST_F(WindowPlacesTest, CtrlQEndsTheProgram) {
  Child app = spawn({kProgram.string()}, env(), dir_ / "app.log");
  ASSERT_GT(app.pid, 0);
  std::string id = next_window({});
  if (id.empty()) {
    stop(app);
    FAIL() << "the browser window is not on screen";
  }
  run_capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + id + " key ctrl+q 2>&1");
  EXPECT_EQ(wait_exit(app, 20s), 0);
}

// A notification asked for by the chrome page: its window takes the card's height, so the card
// fills it, and the card's close button closes it.
TEST_F(GuiTest, ANotificationPopupFitsItsCardAndClosesOnItsButton) {
  std::string message, fits, closed;
  int code = run_program([&](kes::platform::Shell& s) {
    const std::string popup = popup_asked_by_the_chrome(
        s, "open_notification_popup",
        [](const std::string& w) {
          return "{winId: " + kes::platform::js_string(w) +
                 ", options: {id: 1, title: '导入书签', message: '已导入 3 个书签\\n第二行',"
                 "  type: 'success', durationMs: 0, showClose: true}}";
        },
        "popup-notification-", "notification");
    if (popup.empty()) return;
    message = answered_text(wait_until(s, popup,
                                       "const e = document.querySelector('#notification-message');"
                                       "return e && e.textContent;"));
    // The window is resized to the card; the card then fills the whole inner area.
    auto fitted = wait_until(s, popup,
                             "const c = document.querySelector('#notification');"
                             "const h = c && Math.ceil(c.getBoundingClientRect().height);"
                             "return h > 0 && h !== 84 && h === innerHeight;");
    auto g = s.window_geometry(popup);
    fits = fitted && g ? "fits" : (fitted ? "no geometry" : fitted.error());
    auto pressed = click(s, popup, "#notification-close");
    if (!pressed) return ADD_FAILURE() << pressed.error();
    closed = poll_until([&] { return !s.has_window(popup); }, 30s) ? "closed" : "still open";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(message, "已导入 3 个书签\n第二行");
  EXPECT_EQ(fits, "fits");
  EXPECT_EQ(closed, "closed");
}

// A toast asked for by the chrome page gets a window of the size it asked for and shows its text
// in the bubble.
TEST_F(GuiTest, AToastPopupIsTheSizeItAskedFor) {
  std::string text, size;
  int code = run_program([&](kes::platform::Shell& s) {
    // A long stay: the checks below must not race the toast's own closing.
    const std::string popup = popup_asked_by_the_chrome(
        s, "open_toast_popup",
        [](const std::string& w) {
          return "{req: {winId: " + kes::platform::js_string(w) +
                 ", rid: 'openpopup', rect: {x: 300, y: 200, w: 80, h: 24},"
                 "  payload: {toast: {text: '已复制到剪贴板', arrow: 'top', w: 160, h: 40,"
                 "  durationMs: 600000}, innerH: innerHeight}}}";
        },
        "popup-toast-", "toast");
    if (popup.empty()) return;
    text = answered_text(
        wait_until(s, popup,
                   "const e = document.querySelector('#toast[data-arrow=\"top\"] #toast-text');"
                   "return e && e.textContent;"));
    size = answered_text(eval(s, popup, "return innerWidth + 'x' + innerHeight;"));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text, "已复制到剪贴板");
  EXPECT_EQ(size, "160x40");
}

// Ctrl+L, an address and Return load the page; Ctrl+T pressed inside that page opens a new tab,
// and Ctrl+W closes it again.
TEST_F(GuiTest, TheChromesKeysWorkWhileAPageHasTheKeyboard) {
  PageServer server(std::map<std::string, std::string>{
      {"/a.html", "<!doctype html><title>A</title><p>page a</p>"}});
  std::string named_a, page_focus, after_new_tab, tabs_after_new, after_close;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto d = key_driver_at_address(s);
    if (!d) return;
    d->key("ctrl+l");
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(server.url("/a.html"));
    named_a = find_window("A - Kestrova").empty() ? "not named after A" : "A";
    auto a_tab = kes::app::active_tab_id(state, d->window);
    if (!a_tab) return ADD_FAILURE() << "no active tab";
    auto focused = d->page_focused(*a_tab);
    page_focus = focused ? "page" : focused.error();
    if (!focused) return;

    d->key("ctrl+t");
    after_new_tab = find_window("新标签页 - Kestrova").empty() ? "no new tab" : "新标签页";
    tabs_after_new = std::to_string(kes::app::window_tabs(state, d->window).size());
    // The new-tab page has the keyboard in its address field; Ctrl+W is the menu bar's.
    (void)d->address_focused();
    d->key("ctrl+w");
    after_close = find_window("A - Kestrova").empty() ? "not back on A" : "A";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(named_a, "A");
  EXPECT_EQ(page_focus, "page") << "the loaded page did not get the keyboard";
  EXPECT_EQ(after_new_tab, "新标签页") << "Ctrl+T inside the page opened no tab";
  EXPECT_EQ(tabs_after_new, "2");
  EXPECT_EQ(after_close, "A");
}

// A click into the page gives it the keyboard; Ctrl+L there moves it to the address field, and a
// typed address still navigates.
TEST_F(GuiTest, CtrlLInAClickedPageFocusesTheAddressField) {
  PageServer server({{"/a.html", "<!doctype html><title>A</title><p>page a</p>"},
                     {"/b.html", "<!doctype html><title>B</title><p>page b</p>"}});
  std::string page_focus, address, named_b;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto d = key_driver_at_address(s);
    if (!d) return;
    d->type(server.url("/a.html"));
    if (find_window("A - Kestrova").empty()) return ADD_FAILURE() << "A did not load";
    auto a_tab = kes::app::active_tab_id(state, d->window);
    auto bounds = kes::app::tab_content_bounds(state, d->window);
    auto g = s.window_geometry(d->window);
    if (!a_tab || !bounds || !g) return ADD_FAILURE() << "no tab region";
    // The chrome takes the keyboard back first, so that only the click can give it to the page.
    (void)s.focus_window(d->window);
    if (auto r = wait_until(s, d->window, "return document.hasFocus();"); !r)
      return ADD_FAILURE() << r.error();
    const int x = int(g->inner_position.x + bounds->x + bounds->width / 2);
    const int y = int(g->inner_position.y + bounds->y + bounds->height / 2);
    run_capture(d->xdo() + "mousemove " + std::to_string(x) + " " + std::to_string(y) +
                " click 1 2>&1");
    auto focused = d->page_focused(*a_tab);
    page_focus = focused ? "page" : focused.error();
    if (!focused) return;

    d->key("ctrl+l");
    auto in_field = d->address_focused();
    address = in_field ? "address-input" : in_field.error();
    if (!in_field) return;
    d->type(server.url("/b.html"));
    named_b = find_window("B - Kestrova").empty() ? "not named after B" : "B";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(page_focus, "page") << "the click did not give the page the keyboard";
  EXPECT_EQ(address, "address-input");
  EXPECT_EQ(named_b, "B");
  EXPECT_TRUE(server.requested("/b.html"));
}

// With the keyboard in a page, the tab menu opened on its tab acts on that tab: 复制 URL puts the
// page's address on the clipboard for other programs, 固定标签页 pins the tab in its strip.
TEST_F(GuiTest, TheTabMenuActsOnItsTabWhileThePageHasTheKeyboard) {
  PageServer server(std::map<std::string, std::string>{
      {"/a.html", "<!doctype html><title>A</title><p>page a</p>"}});
  std::string page_focus, copied, pinned;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto d = key_driver_at_address(s);
    if (!d) return;
    d->type(server.url("/a.html"));
    if (find_window("A - Kestrova").empty()) return ADD_FAILURE() << "A did not load";
    auto tab = kes::app::active_tab_id(state, d->window);
    if (!tab) return ADD_FAILURE() << "no active tab";
    auto focused = d->page_focused(*tab);
    page_focus = focused ? "page" : focused.error();
    if (!focused) return;
    const std::string selector = ".tab[data-tab-id=\"" + *tab + "\"]";
    auto until = [](const std::function<bool()>& done) { return poll_until(done, kPatience); };
    // A right click on the tab, then the item picked with the keys.
    auto pick = [&](const std::string& keys) -> std::string {
      auto box = page_box(s, d->window, selector);
      auto inset = chrome_inset(s, d->window);
      auto g = s.window_geometry(d->window);
      if (!box || !inset || !g) return "the tab cannot be measured";
      const int x = int(g->inner_position.x + box->left + box->width / 2);
      const int y = int(g->inner_position.y + *inset + box->top + box->height / 2);
      run_capture(d->xdo() + "mousemove " + std::to_string(x) + " " + std::to_string(y) +
                  " click 3 2>&1");
      if (!until([&] { return kes::platform::shown_popup_menus(s) == 1; })) return "no tab menu";
      run_capture(d->xdo() + "key --delay 100 " + keys + " 2>&1");
      if (!until([&] { return kes::platform::shown_popup_menus(s) == 0; }))
        return "the tab menu stayed open";
      return "";
    };
    // 新建标签页, 刷新, 强制刷新, 复制 URL.
    if (auto failed = pick("Down Down Down Down Return"); !failed.empty())
      return ADD_FAILURE() << failed;
    const std::string read = "DISPLAY=" + display_ +
                             " timeout 10 xclip -o -selection clipboard -t UTF8_STRING 2>/dev/null";
    (void)until([&] {
      copied = run_capture(read);
      return copied == server.url("/a.html");
    });
    // Past the separator: 固定标签页.
    if (auto failed = pick("Down Down Down Down Down Return"); !failed.empty())
      return ADD_FAILURE() << failed;
    auto drawn =
        wait_until(s, d->window,
                   "const t = document.querySelector(" + kes::platform::js_string(selector) +
                       "); return !!t && t.dataset.pinned === 'true';");
    pinned = drawn ? "pinned" : drawn.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(page_focus, "page") << "the loaded page did not get the keyboard";
  EXPECT_EQ(copied, server.url("/a.html"));
  EXPECT_EQ(pinned, "pinned");
}

// 帮助 → 报告问题… from the keyboard opens the report window on screen.
TEST_F(GuiTest, TheHelpMenusReportItemOpensTheReportWindow) {
  std::string drawn, on_screen;
  int code = run_program([&](kes::platform::Shell& s) {
    const std::string id = browser_with_menu_bar_on_screen(s);
    if (id.empty()) return;
    // 帮助 is left of 文件; 报告问题… is its last item but one.
    if (!pick_from_menu_bar(s, id, "Left Up Up")) return;
    if (wait_for_window_labelled(s, "app-report-bug").empty())
      return ADD_FAILURE() << "no report window";
    auto form = wait_until(s, "app-report-bug",
                           "const b = document.querySelector('#report-submit');"
                           "return !!b && b.textContent === '提交报告';");
    drawn = form ? "form" : form.error();
    on_screen = find_window("报告问题").empty() ? "not on screen" : "报告问题";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(drawn, "form");
  EXPECT_EQ(on_screen, "报告问题");
}

// Every question before a loss, answered in the real message box: Enter (取消 is the default)
// leaves the note, the clipboard item, the saved password, the history and the system clipboard
// as they were (shown again after a reload), and the action's own button then removes them. A
// page's confirm() throws instead of answering while its question would still be open.
TEST_F(GuiTest, QuestionsBeforeALossWaitForTheAnswerInTheMessageBox) {
  const fs::path csv = dir_ / "one.csv";
  std::ofstream(csv) << "name,url,username,password,note\nA,https://a.test/login,alice,pw-A,\n";
  const std::string invoke = (fs::path(KES_BINARY_DIR) / "kes-invoke").string();
  const std::string in_home = "HOME='" + home_.string() + "' XDG_DATA_HOME='" +
                              (home_ / ".local/share").string() + "' " + invoke +
                              " --script - 2>&1";
  const std::string made = run_capture(
      "printf '%s\\n' 'vault_setup {\"password\":\"master-1\"}' "
      "'password_import_parse {\"path\":\"" +
      csv.string() +
      "\"}' 'password_import_apply {\"conflictIndices\":[]}' "
      "'note_save {\"req\":{\"id\":null,\"url\":\"\",\"title\":\"trip\",\"note\":\"n\","
      "\"keywords\":\"\",\"tags\":\"\",\"assets\":[]}}' "
      "'clip_item_save {\"category\":\"text\",\"name\":\"text/plain\",\"textContent\":\"kept\"}' "
      "| " +
      in_home);
  ASSERT_NE(made.find(R"("imported":1)"), std::string::npos) << made;
  const fs::path copied = dir_ / "copied.txt";
  std::ofstream(copied) << "on the clipboard";
  Child xclip = spawn({"xclip", "-quiet", "-selection", "clipboard", "-i", copied.string()}, env(),
                      dir_ / "xclip.log");
  ASSERT_GT(xclip.pid, 0);

  const std::vector<GuardedAction> actions = {
      {"note", "about:notes", "", ".note-delete", "删除笔记", "删除",
       "return !!document.querySelector('.note-delete');",
       "return !document.querySelector('.note-delete') && "
       "!!document.querySelector('#notes-table');"},
      {"clipboard item", "about:clipboard/list", "", ".clip-delete", "删除剪贴板数据", "删除",
       "return !!document.querySelector('[data-clip-id] .clip-delete');",
       "return !!document.querySelector('#clip-items') && "
       "!document.querySelector('[data-clip-id]');"},
      {"password", "about:passwords", "#password-entries [data-row] input[type=checkbox]",
       "#password-delete", "删除密码", "删除",
       "return !!document.querySelector('#password-entries [data-row]');",
       "return !!document.querySelector('#password-entries') && "
       "!document.querySelector('#password-entries [data-row]');"},
      {"system clipboard", "about:clipboard", "", "#clipboard-clear", "清空剪切板", "清空",
       "return [...document.querySelectorAll('#clipboard-formats .clip-text')].some((b) => "
       "b.textContent === 'on the clipboard');",
       "return !!document.getElementById('clipboard-empty');"},
      {"history", "about:history", "", "#history-delete-query", "删除历史记录", "删除",
       "return Number(document.getElementById('history-total')?.textContent.match(/\\d+/)) >= 20;",
       "return document.getElementById('history-total')?.textContent === '共 0 条';"},
  };
  std::map<std::string, std::string> seen;
  std::string confirm_call;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s);
    if (!d) return;
    auto& state = kes::app::app_state();
    const std::int64_t now = std::time(nullptr);
    for (int i = 0; i < 20; ++i)
      if (auto r = kes::mod_history::store::insert_visit(
              state, "https://h.test/" + std::to_string(i), "H", "user", now - i);
          !r)
        return ADD_FAILURE() << r.error();
    for (const auto& a : actions) {
      std::string& out = seen[a.name];
      d->key("ctrl+l");
      if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
      d->type(a.address);
      if (a.address == "about:passwords") {
        auto form =
            wait_until(s, d->window, "return document.activeElement?.id === 'vault-password';");
        if (!form) return ADD_FAILURE() << form.error();
        d->type("master-1");
      }
      auto shown = wait_until(s, d->window, a.kept);
      if (!shown) return ADD_FAILURE() << a.name << ": " << shown.error();
      // Asked, then answered with 取消.
      if (!a.select.empty())
        if (auto e = click_drawn(s, *d, a.select); !e.empty()) return ADD_FAILURE() << e;
      if (auto e = click_drawn(s, *d, a.ask); !e.empty()) return ADD_FAILURE() << e;
      auto box = wait_for_message_box(s, a.title);
      if (!box) return ADD_FAILURE() << a.name << ": no box titled " << a.title;
      out = button_labels(*box);
      // Enter answers with the safe button.
      if (auto e = press_enter_in_message_box(s, display_, a.title); !e.empty())
        return ADD_FAILURE() << a.name << ": " << e;
      // The page drawn afresh still shows the data.
      (void)s.eval(d->window,
                   "document.querySelector('#content-region .drawn-page:not([hidden])')"
                   ".firstElementChild.dataset.beforeReload = '1';");
      d->key("ctrl+r");
      auto kept =
          wait_until(s, d->window,
                     "if (document.querySelector('[data-before-reload]')) return null;" + a.kept);
      out += kept ? " kept" : " lost: " + kept.error();
      if (!kept) continue;
      // Asked again and answered with the action's button.
      if (!a.select.empty())
        if (auto e = click_drawn(s, *d, a.select); !e.empty()) return ADD_FAILURE() << e;
      if (auto e = click_drawn(s, *d, a.ask); !e.empty()) return ADD_FAILURE() << e;
      box = wait_for_message_box(s, a.title);
      if (!box) return ADD_FAILURE() << a.name << ": no second box";
      if (auto e = answer_message_box(s, display_, *box, a.action); !e.empty())
        return ADD_FAILURE() << a.name << ": " << e;
      auto gone = wait_until(s, d->window, a.gone);
      out += gone ? " gone" : " stayed: " + gone.error();
    }
    // The note editor's draft, when the function bar opens another note over it.
    std::string& draft = seen["draft"];
    if (auto e = click_drawn(s, *d, "#fb-note"); !e.empty()) return ADD_FAILURE() << e;
    const std::string found = find_window("网页笔记");
    if (found.empty()) return ADD_FAILURE() << "the note editor is not on screen";
    const std::string editor = found.substr(0, found.find('\n'));
    const std::string text = "return document.getElementById('note-text')?.value";
    if (auto r = wait_until(s, "app-note", "return document.activeElement?.id === 'note-text';");
        !r)
      return ADD_FAILURE() << r.error();
    run_capture(d->xdo() + "windowfocus --sync " + editor + " type 'draft' 2>&1");
    if (auto r = wait_until(s, "app-note", text + " === 'draft';"); !r)
      return ADD_FAILURE() << r.error();
    for (const std::string answer : {"取消", "放弃"}) {
      // The editor may lie over the function bar now: the button is pressed from the page.
      if (auto c = click(s, d->window, "#fb-note"); !c) return ADD_FAILURE() << c.error();
      auto box = wait_for_message_box(s, "放弃修改");
      if (!box) return ADD_FAILURE() << "no question over the draft";
      if (draft.empty()) draft = button_labels(*box);
      if (auto e = answer_message_box(s, display_, *box, answer); !e.empty())
        return ADD_FAILURE() << e;
      auto after = wait_until(s, "app-note", text + " === 'draft' ? 'kept' : 'gone';");
      draft += " " + answered_text(after);
    }
    auto called =
        eval(s, d->window,
             "try { confirm('删除？'); return 'answered'; } catch (e) { return 'threw'; }");
    confirm_call = answered_text(called);
    if (!kes::platform::shown_message_boxes(s).empty()) confirm_call += " and asked";
  });
  stop(xclip);
  EXPECT_EQ(code, 0);
  for (const auto& a : actions)
    EXPECT_EQ(seen[a.name], "取消|" + a.action + " kept gone") << a.name;
  EXPECT_EQ(seen["draft"], "取消|放弃 kept gone");
  EXPECT_EQ(confirm_call, "threw");
  EXPECT_EQ(
      run_capture("DISPLAY=" + display_ + " timeout 10 xclip -o -selection clipboard 2>/dev/null"),
      "");
  // What the stores hold afterwards, read by the tool.
  const std::string left = run_capture(
      "printf '%s\\n' 'vault_unlock {\"password\":\"master-1\"}' 'password_list {}' "
      "'note_list {\"page\":0,\"q\":null}' 'clip_item_list {\"page\":1}' 'history_query {}' | " +
      in_home);
  // One reply a line: the unlock, then the passwords, notes, clipboard items and history left.
  std::vector<std::string> replies;
  std::istringstream lines(left);
  for (std::string line; std::getline(lines, line);) replies.push_back(line);
  ASSERT_EQ(replies.size(), 5u) << left;
  EXPECT_EQ(replies[0], "null");
  EXPECT_EQ(replies[1], "[]");
  EXPECT_NE(replies[2].find(R"("items":[])"), std::string::npos) << replies[2];
  for (std::size_t i : {3, 4})
    EXPECT_NE(replies[i].find(R"("total":0)"), std::string::npos) << replies[i];
}

// Each button of the toolbar and the function bar opens what its label names: 下载 toggles the
// downloads popup and shows it pressed while it is open (Escape in the popup closes it too), the
// lock opens the vault's unlock popup, the panel buttons their side panels, 边看边聊 and 笔记
// their windows.
TEST_F(GuiTest, ToolbarAndFunctionBarButtonsOpenWhatTheirLabelsSay) {
  const std::string invoke = (fs::path(KES_BINARY_DIR) / "kes-invoke").string();
  const std::string made = run_capture(
      "printf '%s\\n' 'vault_setup {\"password\":\"master-1\"}' | HOME='" + home_.string() +
      "' XDG_DATA_HOME='" + (home_ / ".local/share").string() + "' " + invoke + " --script - 2>&1");
  ASSERT_EQ(made, "null\n");
  struct Row {
    std::string button;
    std::string opens;  // a window label's beginning, or a side panel's title
  };
  const std::vector<Row> rows = {
      {"#nav-downloads", "popup-downloads-"},
      {"#fb-vault", "popup-vault-unlock-"},
      {"#fb-panel-bookmarks", "书签"},
      {"#fb-panel-history", "历史"},
      {"#fb-panel-todos", "待办"},
      {"#fb-panel-desk", "桌面"},
      {"#fb-huddle", "app-huddle"},
      {"#fb-note", "app-note"},
  };
  std::map<std::string, std::string> opened;
  std::string pressed, toggled_off, escaped, escaped_at_once, all_downloads, vault_form, lock_icon;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s);
    if (!d) return;
    auto icon =
        wait_until(s, d->window, "return document.querySelector('#fb-vault .icon')?.dataset.icon;");
    lock_icon = answered_text(icon);
    for (const auto& row : rows) {
      if (auto e = click_drawn(s, *d, row.button); !e.empty()) return ADD_FAILURE() << e;
      std::string& got = opened[row.button];
      if (row.opens.find('-') != std::string::npos) {
        const std::string label = wait_for_window_labelled(s, row.opens);
        got = label.empty() ? "nothing" : row.opens;
        if (label.empty() || row.button == "#nav-downloads") continue;
        if (row.button == "#fb-vault") {
          auto form = wait_until(s, label, "return !!document.getElementById('vault-password');");
          vault_form = form ? "unlock form" : form.error();
        }
        // Out of the way of the buttons still to click.
        (void)s.destroy_window(label);
        if (!wait_for_no_window_labelled(s, label)) return ADD_FAILURE() << label << " stayed";
      } else {
        auto title = wait_until(s, d->window,
                                "return document.querySelector('#side-panel .side-panel-title')"
                                "?.textContent === " +
                                    kes::platform::js_string(row.opens) + " ? " +
                                    kes::platform::js_string(row.opens) + " : null;");
        got = answered_text(title);
      }
    }
    // The downloads button is pressed while its popup is open, and closes it.
    auto on = wait_until(s, d->window,
                         "return document.querySelector('#nav-downloads')?.getAttribute("
                         "'aria-pressed') === 'true';");
    pressed = on ? "pressed" : on.error();
    if (auto e = click_drawn(s, *d, "#nav-downloads"); !e.empty()) return ADD_FAILURE() << e;
    toggled_off = wait_for_no_window_labelled(s, "popup-downloads-") ? "closed" : "still open";
    auto off = wait_until(s, d->window,
                          "return document.querySelector('#nav-downloads')?.getAttribute("
                          "'aria-pressed') === 'false';");
    if (!off) toggled_off += " but drawn pressed";
    // Opened again, then Escape in the popup.
    if (auto e = click_drawn(s, *d, "#nav-downloads"); !e.empty()) return ADD_FAILURE() << e;
    const std::string popup = wait_for_window_labelled(s, "popup-downloads-");
    if (popup.empty()) return ADD_FAILURE() << "the popup did not open again";
    const std::string ids = find_window("下载");
    const std::string xid = ids.substr(0, ids.find('\n'));
    if (auto r = wait_until(s, popup, "return !!document.querySelector('.downloads-popup');"); !r)
      return ADD_FAILURE() << r.error();
    run_capture(d->xdo() + "windowfocus --sync " + xid + " key Escape 2>&1");
    escaped = wait_for_no_window_labelled(s, "popup-downloads-") ? "closed" : "still open";
    // Opened again and Escape at once where the click left the keyboard: the browser window.
    if (auto r = wait_until(s, d->window,
                            "return document.querySelector('#nav-downloads')?.getAttribute("
                            "'aria-pressed') === 'false';");
        !r)
      return ADD_FAILURE() << r.error();
    if (auto e = click_drawn(s, *d, "#nav-downloads"); !e.empty()) return ADD_FAILURE() << e;
    d->key("Escape");
    auto unpressed = wait_until(s, d->window,
                                "return document.querySelector('#nav-downloads')?.getAttribute("
                                "'aria-pressed') === 'false';");
    escaped_at_once =
        wait_for_no_window_labelled(s, "popup-downloads-") && unpressed ? "closed" : "still open";
    // 查看全部下载 opens the list in the tab beneath and makes way for it.
    if (auto e = click_drawn(s, *d, "#nav-downloads"); !e.empty()) return ADD_FAILURE() << e;
    const std::string listing = wait_for_window_labelled(s, "popup-downloads-");
    if (listing.empty()) return ADD_FAILURE() << "the popup did not open a third time";
    if (auto r = click(s, listing, "#downloads-all"); !r) return ADD_FAILURE() << r.error();
    all_downloads = wait_for_no_window_labelled(s, "popup-downloads-") ? "closed" : "still open";
    auto address =
        wait_until(s, d->window,
                   "return document.getElementById('address-input')?.value === 'about:downloads';");
    all_downloads += address ? " over about:downloads" : " " + address.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lock_icon, "locked");
  for (const auto& row : rows) EXPECT_EQ(opened[row.button], row.opens) << row.button;
  EXPECT_EQ(pressed, "pressed");
  EXPECT_EQ(toggled_off, "closed");
  EXPECT_EQ(escaped, "closed");
  EXPECT_EQ(escaped_at_once, "closed");
  EXPECT_EQ(all_downloads, "closed over about:downloads");
  EXPECT_EQ(vault_form, "unlock form");
}

// Every tool window and popup of the program goes on the screen with its page drawn: opened as a
// user opens it (its key, its menu item, its button), the first capture of the screen in which
// the window stands already shows content, never an empty rectangle of one colour.
TEST_F(GuiTest, ToolWindowsAndPopupsAppearWithTheirPageAlreadyDrawn) {
  const std::string invoke = (fs::path(KES_BINARY_DIR) / "kes-invoke").string();
  const std::string made = run_capture(
      "printf '%s\\n' 'vault_setup {\"password\":\"master-1\"}' | HOME='" + home_.string() +
      "' XDG_DATA_HOME='" + (home_ / ".local/share").string() + "' " + invoke + " --script - 2>&1");
  ASSERT_EQ(made, "null\n");
  struct Row {
    std::string label;   // the window's label, or its beginning
    std::string keys;    // typed into the browser window (menus: F10, arrows, Return)
    std::string button;  // or clicked in its chrome
  };
  const std::vector<Row> rows = {
      {"app-memo", "ctrl+alt+m", ""},
      {"app-settings", "ctrl+comma", ""},
      {"app-report-bug", "F10 Left Up Up Return", ""},
      {"app-huddle", "F10 Left Left Up Up Up Return", ""},
      {"app-ruler", "F10 Left Left Up Up Return", ""},
      {"app-note", "", "#fb-note"},
      {"popup-downloads-", "", "#nav-downloads"},
      {"popup-vault-unlock-", "", "#fb-vault"},
  };
  // How much of a capture differs from a colour, and from another capture of the same place.
  auto share_unlike = [](const Picture& p, const std::function<bool(int, int)>& unlike) {
    std::size_t n = 0;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) n += unlike(x, y);
    return double(n) / double(std::max(1, p.width * p.height));
  };
  std::map<std::string, std::string> first_seen;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s);
    if (!d) return;
    for (const auto& row : rows) {
      auto screen = s.capture_screen({0, 0, 1280, 1024});
      if (!screen) return ADD_FAILURE() << screen.error();
      const Picture before = picture_of(screen->width, screen->height, screen->rgba);
      // Opened on a thread of its own: the screen is watched from the moment the key goes.
      std::thread opener([&] {
        if (!row.keys.empty())
          run_capture(d->xdo() + "windowfocus --sync " + d->xid + " key --delay 150 " + row.keys +
                      " 2>&1");
        else if (auto e = click_drawn(s, *d, row.button); !e.empty())
          ADD_FAILURE() << row.label << ": " << e;
      });
      std::string& seen = first_seen[row.label];
      seen = "never on the screen";
      std::string label;
      const auto end = std::chrono::steady_clock::now() + kPatience;
      while (std::chrono::steady_clock::now() < end) {
        if (label.empty()) label = window_labelled(s, row.label).value_or("");
        if (label.empty()) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        auto g = s.window_geometry(label);
        if (!g || !g->visible) continue;
        const int x0 = std::max(0, int(g->inner_position.x));
        const int y0 = std::max(0, int(g->inner_position.y));
        const int w = std::min(int(g->inner_size.width), before.width - x0);
        const int h = std::min(int(g->inner_size.height), before.height - y0);
        if (w <= 0 || h <= 0) continue;
        auto shot = s.capture_screen({double(x0), double(y0), double(w), double(h)});
        if (!shot) continue;
        const Picture p = picture_of(shot->width, shot->height, shot->rgba);
        // Not there yet while the place still shows what it showed before the key.
        if (share_unlike(p, [&](int x, int y) {
              return !is_colour(p.at(x, y), before.at(x0 + x, y0 + y));
            }) < 0.001)
          continue;
        // The colour most of it has: an empty window is that colour everywhere.
        std::map<std::array<int, 3>, int> counts;
        for (int y = 0; y < p.height; y += 4)
          for (int x = 0; x < p.width; x += 4) ++counts[p.at(x, y)];
        const auto most = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                            return a.second < b.second;
                          })->first;
        const double drawn =
            share_unlike(p, [&](int x, int y) { return !is_colour(p.at(x, y), most); });
        seen = drawn > 0.002 ? "drawn" : "empty";
        break;
      }
      opener.join();
      if (!label.empty()) {
        (void)s.destroy_window(label);
        if (!wait_for_no_window_labelled(s, label)) return ADD_FAILURE() << label << " stayed";
      }
    }
  });
  EXPECT_EQ(code, 0);
  for (const auto& row : rows) EXPECT_EQ(first_seen[row.label], "drawn") << row.label;
}

// A window of the program's pages that opens while a spare page stands ready takes that page
// over: the page then holds the window's labels, its calls are checked as the window's (what the
// window may not call stays refused), and a reload of it starts as the window's page again.
TEST_F(GuiTest, AWindowTakesTheSparePageOverUnderItsOwnLabels) {
  std::string taken, refused, allowed, reloaded;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver(s);
    if (!d) return;
    // The spare is made once a window of ours is on the screen; a memo opened before it is made
    // loads its page afresh, and the next one finds it.
    for (int attempt = 0; attempt < 10 && taken != "[\"app-memo\",\"app-memo\",true]"; ++attempt) {
      run_capture(d->xdo() + "windowfocus --sync " + d->xid + " key ctrl+alt+m 2>&1");
      auto r = wait_until(s, "app-memo",
                          "return document.getElementById('memo-name') && "
                          "[__KES__.label, __KES__.webview, __KES__.spare === false];");
      taken = r ? *r : r.error();
      if (taken == "[\"app-memo\",\"app-memo\",true]") break;
      (void)s.destroy_window("app-memo");
      if (!wait_for_no_window_labelled(s, "app-memo")) return ADD_FAILURE() << "the memo stayed";
    }
    auto no = eval(s, "app-memo",
                   "return window.__kesBridge.post('set_settings', {}).then(() => 'allowed', "
                   "(e) => String(e));");
    refused = no ? *no : no.error();
    auto yes = eval(s, "app-memo",
                    "return window.__kesBridge.post('get_settings', {}).then("
                    "(v) => typeof v, (e) => String(e));");
    allowed = yes ? *yes : yes.error();
    (void)s.eval("app-memo", "location.reload();");
    auto again = wait_until(s, "app-memo",
                            "return document.getElementById('memo-name') && !('spare' in "
                            "__KES__) && __KES__.label;");
    reloaded = again ? *again : again.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(taken, "[\"app-memo\",\"app-memo\",true]");
  EXPECT_NE(refused.find("set_settings not allowed on window \\\"app-memo\\\""), std::string::npos)
      << refused;
  EXPECT_EQ(allowed, "\"object\"");
  EXPECT_EQ(reloaded, "\"app-memo\"");
}

// The about box answers with the program's own button, and once it is closed nothing of it or
// of the 帮助 menu it came from stays drawn over the browser window.
TEST_F(GuiTest, TheAboutBoxHasItsOwnButtonAndLeavesNothingDrawn) {
  std::string labels, closed, seen;
  double same = 0;
  int code = run_program([&](kes::platform::Shell& s) {
    const std::string id = browser_with_menu_bar_on_screen(s);
    if (id.empty()) return;
    auto window = opened_browser_window(s);
    if (!window) return;
    // The new-tab page drawn on the screen, as the user meets it, before the menu opens.
    if (new_tab_window_ready(s, *window).empty()) return;
    auto before = settled_inner(s, *window);
    if (!before) return ADD_FAILURE() << "the browser window's page is not drawn on the screen";
    // 帮助 is left of 文件; 关于 Kestrova is its last item.
    run_capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + id +
                " key --delay 150 F10 Left Up Return 2>&1");
    auto box = wait_for_message_box(s, "关于 Kestrova");
    if (!box) return ADD_FAILURE() << "no about box";
    labels = button_labels(*box);
    closed = answer_message_box(s, display_, *box, "确定");
    seen = "no picture of the browser window after the box closed";
    (void)wait_for_screen(s, *window, [&](const Picture& p) {
      if (p.width != before->width || p.height != before->height) {
        seen = "the window is " + std::to_string(p.width) + "x" + std::to_string(p.height) +
               ", it was " + std::to_string(before->width) + "x" + std::to_string(before->height);
        return false;
      }
      std::size_t n = 0;
      for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) n += is_colour(p.at(x, y), before->at(x, y));
      same = double(n) / double(std::max(1, p.width * p.height));
      seen = "the same share " + std::to_string(same);
      return same > 0.995;
    });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(labels, "确定");
  EXPECT_EQ(closed, "");
  EXPECT_GT(same, 0.995) << "the closed box or menu stays drawn: " << seen;
}
