// The tool windows and pages under a real X server: ruler, memo, notes, the database viewer, the
// folder page, the report window and the markdown reader.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "db/db.h"
#include "platform/page_scripts.h"
#include "platform/shell.h"
#include "support/gui_fixture.h"

using namespace kes::test::gui;

// 工具 → 像素尺 from the keyboard, twice: one ruler window, centred on the screen.
TEST_F(GuiTest, TheRulerFromTheMenuBarOpensOnceCentredOnTheScreen) {
  std::size_t rulers_on_screen = 0;
  std::optional<kes::platform::WindowGeometry> geometry;
  double lit_beneath = 0, kept = 0, kept_moved = 0;
  int code = run_program([&](kes::platform::Shell& s) {
    const std::string id = browser_with_menu_bar_on_screen(s);
    if (id.empty()) return;
    // Where the ruler will stand, before it does: the browser window's new-tab page, drawn.
    auto window = wait_for_browser_window(s);
    if (!window || new_tab_window_ready(s, *window).empty()) return;
    // The pointer out of the ruler's way, so no button hint of it lies over what it shows.
    run_capture("DISPLAY=" + display_ + " timeout 20 xdotool mousemove 2 1020 2>&1");
    // Xvfb's screen is 1280 x 1024. The page beneath drawn in full first: the same twice, and
    // more than its plain background, which a blank ruler would match as well.
    Picture before;
    const auto drawn_by = std::chrono::steady_clock::now() + kPatience;
    for (std::string last;;) {
      auto screen = s.capture_screen({0, 0, 1280, 1024});
      if (!screen) return ADD_FAILURE() << screen.error();
      std::size_t unlike_corner = 0;
      const Picture p = picture_of(screen->width, screen->height, screen->rgba);
      for (int y = 212; y < 812; ++y)
        for (int x = 240; x < 1040; ++x) unlike_corner += !is_colour(p.at(x, y), p.at(240, 812));
      if (unlike_corner > 4000 && screen->rgba == last) {
        before = p;
        break;
      }
      if (std::chrono::steady_clock::now() > drawn_by)
        return ADD_FAILURE() << "the page beneath the ruler is not drawn";
      last = std::move(screen->rgba);
      std::this_thread::sleep_for(200ms);
    }
    std::size_t lit = 0;
    for (int y = 212; y < 812; ++y)
      for (int x = 240; x < 1040; ++x) lit += !is_colour(before.at(x, y), {0, 0, 0});
    lit_beneath = double(lit) / (800.0 * 600.0);
    auto pick_ruler = [&] {
      run_capture("DISPLAY=" + display_ + " timeout 20 xdotool windowfocus --sync " + id +
                  " key --delay 150 F10 Left Left Up Up Return 2>&1");
    };
    pick_ruler();
    if (!wait_until([&] { return s.has_window("app-ruler"); }, 30s, "the ruler to open")) return;
    if (find_window("像素尺").empty()) {
      ADD_FAILURE() << "the ruler is not on screen";
      return;
    }
    // Xvfb composites nothing: the see-through ruler draws the screen beneath it as it was once
    // the menu had gone, not white or black and not the menu, under its own lines, dots and
    // buttons, wherever it is moved.
    auto bar =
        wait_until(s, "app-ruler",
                   "const b = document.querySelector('.ruler-toolbar')?.getBoundingClientRect();"
                   "return b && b.width ? [b.left, b.top, b.right, b.bottom].join(' ') : null;");
    double bl = 0, bt = 0, br = 0, bb = 0;
    if (!bar || std::sscanf(bar->c_str(), "\"%lf %lf %lf %lf\"", &bl, &bt, &br, &bb) != 4) {
      ADD_FAILURE() << "the ruler's buttons are not drawn";
      return;
    }
    auto on_grid = [](int v) { return v % 10 == 0; };
    auto near_dot = [](int v) { return v % 200 <= 2 || v % 200 >= 198; };
    auto drawn_by_ruler = [&](int x, int y) {
      return on_grid(x) || on_grid(y) || (near_dot(x) && near_dot(y)) ||
             (x >= bl - 1 && x <= br + 1 && y >= bt - 1 && y <= bb + 1);
    };
    // Of the screen's pixels beneath the ruler that are not the page's plain background (which a
    // blank window would match as well), the share it shows as they were.
    auto shows_beneath = [&](double& share) {
      return wait_for_screen(s, "app-ruler", [&](const Picture& p) {
        auto g = s.window_geometry("app-ruler");
        if (!g) return false;
        const int left = int(g->inner_position.x), top = int(g->inner_position.y);
        auto beneath = [&](int x, int y) { return before.at(left + x, top + y); };
        auto counts = [&](int x, int y) {
          return !drawn_by_ruler(x, y) && left + x < before.width && top + y < before.height;
        };
        std::map<std::array<int, 3>, std::size_t> colours;
        for (int y = 0; y < p.height; ++y)
          for (int x = 0; x < p.width; ++x)
            if (counts(x, y)) ++colours[beneath(x, y)];
        if (colours.empty()) return false;
        const auto plain = std::max_element(colours.begin(), colours.end(), [](auto& a, auto& b) {
                             return a.second < b.second;
                           })->first;
        std::size_t same = 0, counted = 0;
        for (int y = 0; y < p.height; ++y)
          for (int x = 0; x < p.width; ++x) {
            if (!counts(x, y) || is_colour(beneath(x, y), plain)) continue;
            ++counted;
            same += is_colour(p.at(x, y), beneath(x, y));
          }
        share = counted < 2000 ? 0 : double(same) / double(counted);
        return share > 0.98;
      });
    };
    (void)shows_beneath(kept);
    // Moved as a window manager moves it: what it draws moves along beneath it.
    if (!s.set_window_position("app-ruler", {300, 250})) return ADD_FAILURE() << "not moved";
    (void)shows_beneath(kept_moved);
    if (!s.set_window_position("app-ruler", {240, 212})) return ADD_FAILURE() << "not moved";
    pick_ruler();
    // The second pick focuses the open ruler; wait for that before counting.
    poll_until(
        [&] {
          auto g = s.window_geometry("app-ruler");
          return g && g->focused;
        },
        10s);
    std::string found = find_window("像素尺");
    rulers_on_screen = std::count(found.begin(), found.end(), '\n');
    if (auto g = s.window_geometry("app-ruler")) geometry = *g;
  });
  EXPECT_EQ(code, 0);
  EXPECT_GT(lit_beneath, 0.8) << "the browser window does not lie beneath the ruler";
  EXPECT_GT(kept, 0.98) << "the ruler hides what lies beneath it, or shows the closed menu";
  EXPECT_GT(kept_moved, 0.98) << "the moved ruler shows the screen of its old place";
  std::printf("the ruler showed %.4f of the screen beneath it, %.4f once moved\n", kept,
              kept_moved);
  EXPECT_EQ(rulers_on_screen, 1u);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->inner_size, (kes::platform::Size{800, 600}));
  EXPECT_EQ(geometry->inner_position, (kes::platform::Point{240, 212}));
}

// The memo window from its shortcut: typed text saved with Ctrl+S, then more text kept in the
// memo's side file when the program quits with the window still open.
TEST_F(WindowPlacesTest, TheMemoSavesWithCtrlSAndKeepsUnsavedTextOnQuit) {
  const fs::path memos = home_ / ".local/share/com.kesoft.kes/1/memos";
  auto memo_files = [&](std::string_view suffix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(memos, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with("memo_") && name.ends_with(suffix)) out.push_back(it->path());
    }
    return out;
  };
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto wait_file = [&](std::string_view suffix, const std::string& content) {
    fs::path file;
    poll_until(
        [&] {
          auto found = memo_files(suffix);
          if (found.size() == 1 && read(found[0]) == content) file = found[0];
          return !file.empty();
        },
        60s);
    return file;
  };
  std::size_t memos_on_screen = 0;
  fs::path saved;
  int code = run_program(
      [&](kes::platform::Shell& s) {
        const std::string browser = browser_with_menu_bar_on_screen(s);
        if (browser.empty()) return;
        const std::string xdo = "DISPLAY=" + display_ + " timeout 20 xdotool ";
        run_capture(xdo + "windowfocus --sync " + browser + " key ctrl+alt+m 2>&1");
        std::string found = find_window("随手记");
        if (found.empty()) {
          ADD_FAILURE() << "the memo window is not on screen";
          return;
        }
        const std::string memo = found.substr(0, found.find('\n'));
        // The text area takes the keyboard once the page stands.
        auto ready = wait_until(s, "app-memo", "return document.activeElement?.id === 'memo-text';",
                                kPatience);
        if (!ready) {
          ADD_FAILURE() << ready.error();
          return;
        }
        run_capture(xdo + "windowfocus --sync " + memo + " type hello 2>&1");
        run_capture(xdo + "windowfocus --sync " + memo + " key ctrl+s 2>&1");
        saved = wait_file(".txt", "hello");
        if (saved.empty()) {
          ADD_FAILURE() << "Ctrl+S wrote no memo holding hello";
          return;
        }
        found = find_window("随手记");
        memos_on_screen = std::count(found.begin(), found.end(), '\n');
        run_capture(xdo + "windowfocus --sync " + memo + " type more 2>&1");
        auto typed = wait_until(
            s, "app-memo", "return document.getElementById('memo-text')?.value === 'hellomore';",
            kPatience);
        if (!typed) {
          ADD_FAILURE() << typed.error();
          return;
        }
        // From here on the program ends itself: the shell is not touched again.
        run_capture(xdo + "windowfocus --sync " + browser + " key ctrl+q 2>&1");
      },
      {}, RunEnd::ByProgram);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(memos_on_screen, 1u);
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(saved.parent_path().parent_path(), memos);
  EXPECT_EQ(read(saved), "hello");
  fs::path side = saved;
  side += ".~";
  EXPECT_EQ(read(side), "hellomore");
}

// The function bar's "笔记" opens the note editor for the page; typed text and Ctrl+S store one
// note, and text typed after that is stored when the program quits with the editor open.
TEST_F(WindowPlacesTest, TheNoteEditorSavesWithCtrlSAndKeepsUnsavedTextOnQuit) {
  const fs::path db = home_ / ".local/share/com.kesoft.kes/1/user/notes.db";
  // (count, text of the newest note) as the file holds them.
  auto stored = [&]() -> std::pair<std::int64_t, std::string> {
    auto conn = kes::db::Connection::open(db, kes::db::OpenMode::ReadOnly);
    if (!conn) return {-1, conn.error()};
    auto n = kes::db::query_row(*conn, "SELECT count(*) FROM notes", {},
                                [](const kes::db::Statement& r) { return r.get<std::int64_t>(0); });
    auto text =
        kes::db::query_row(*conn, "SELECT note FROM notes ORDER BY id DESC LIMIT 1", {},
                           [](const kes::db::Statement& r) { return r.get<std::string>(0); });
    return {n ? *n : -1, text ? *text : std::string()};
  };
  std::string drawn_saved, drawn_unsaved;
  std::pair<std::int64_t, std::string> after_save;
  int code = run_program(
      [&](kes::platform::Shell& s) {
        const std::string browser = browser_with_menu_bar_on_screen(s);
        if (browser.empty()) return;
        auto win = browser_window(s);
        if (auto clicked = click(s, *win, "#fb-note"); !clicked)
          return ADD_FAILURE() << clicked.error();
        std::string found = find_window("网页笔记");
        if (found.empty()) return ADD_FAILURE() << "the note editor is not on screen";
        const std::string editor = found.substr(0, found.find('\n'));
        auto ready = wait_until(s, "app-note", "return document.activeElement?.id === 'note-text';",
                                kPatience);
        if (!ready) return ADD_FAILURE() << ready.error();
        const std::string xdo = "DISPLAY=" + display_ + " timeout 20 xdotool ";
        run_capture(xdo + "windowfocus --sync " + editor + " type '# hello' 2>&1");
        run_capture(xdo + "windowfocus --sync " + editor + " key ctrl+s 2>&1");
        auto saved = wait_until(
            s, "app-note",
            "const ok = document.getElementById('note-saved'); const h = "
            "document.querySelector('#note-preview h1'); return ok && h ? ok.textContent + '|' + "
            "h.textContent : null;");
        drawn_saved = answered_text(saved);
        after_save = stored();
        run_capture(xdo + "windowfocus --sync " + editor + " type ' more' 2>&1");
        auto unsaved = wait_until(
            s, "app-note",
            "const u = document.getElementById('note-unsaved'); const h = "
            "document.querySelector('#note-preview h1'); return u && h && h.textContent === "
            "'hello more' ? u.textContent : null;");
        drawn_unsaved = answered_text(unsaved);
        // From here on the program ends itself: the shell is not touched again.
        run_capture(xdo + "windowfocus --sync " + browser + " key ctrl+q 2>&1");
      },
      {}, RunEnd::ByProgram);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(drawn_saved, "已保存|hello");
  EXPECT_EQ(after_save, (std::pair<std::int64_t, std::string>{1, "# hello"}));
  EXPECT_EQ(drawn_unsaved, "●未保存");
  EXPECT_EQ(stored(), (std::pair<std::int64_t, std::string>{1, "# hello more"}));
}

// A typed .db path opens the database viewer in the tab; a .db file that is not a database shows
// the library's text behind the schema failure.
TEST_F(GuiTest, ATypedDatabasePathListsItsTables) {
  const fs::path db = dir_ / "shop.db";
  ASSERT_EQ(std::system(("sqlite3 '" + db.string() +
                         "' 'CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT);"
                         " CREATE VIEW cheap AS SELECT * FROM items;'")
                            .c_str()),
            0);
  const fs::path junk = dir_ / "junk.db";
  std::ofstream(junk) << "this is a text file that only calls itself a database";
  std::string tables, failure;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver_at_address(s);
    if (!d) return;
    d->type(db.string());
    auto listed =
        wait_until(s, d->window,
                   "const t = [...document.querySelectorAll('#sqlite-tables [data-name]')];"
                   "return t.length === 2 ? t.map(e => e.dataset.name).join(',') : null;");
    tables = listed ? *listed : listed.error();
    d->key("ctrl+l");
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(junk.string());
    auto error = wait_until(s, d->window,
                            "const e = document.querySelector('#sqlite-error');"
                            "return e ? e.textContent : null;");
    failure = error ? *error : error.error();
  });
  EXPECT_EQ(code, 0);
  // The waits hand back the script's value as JSON.
  EXPECT_EQ(tables, "\"items,cheap\"");
  EXPECT_EQ(failure, "\"读取数据库结构失败: file is not a database\"");
}

// A right click on a folder, 压缩为 7z and a typed password make an encrypted archive; 解压到此处
// on it asks for that password and writes the same tree; each outcome line names the path and the
// file count.
TEST_F(GuiTest, TheFolderPagePacksAnEncrypted7zAndUnpacksItWithItsPassword) {
  const fs::path folder = dir_ / "arc";
  fs::create_directories(folder / "tree" / "sub");
  std::ofstream(folder / "tree" / "a.txt") << "alpha";
  std::ofstream(folder / "tree" / "sub" / "b.txt") << "beta";
  const std::string password = "s3cret";
  std::string packed, listing, unpacked;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver_at_address(s);
    if (!d) return;
    d->type(folder.string());
    // Right click on an entry, pick `item`, type the password into the prompt and press Return;
    // the outcome line once it holds `expected`.
    auto run_action = [&](const std::string& entry, const std::string& item,
                          const std::string& expected) -> std::string {
      if (auto r = wait_until(s, d->window,
                              "return !!document.querySelector('[data-name=" +
                                  kes::platform::js_string(entry) + "]');");
          !r)
        return r.error();
      auto right =
          s.eval(d->window, "{ const e = document.querySelector('[data-name=' + " +
                                kes::platform::js_string(kes::platform::js_string(entry)) +
                                " + ']'); const r = e.getBoundingClientRect();"
                                "  e.dispatchEvent(new MouseEvent('contextmenu', {"
                                "bubbles: true, clientX: r.left + 4, clientY: r.top + 4}));"
                                " }");
      if (!right) return right.error();
      if (auto r = click(s, d->window, ".popup-menu-item[data-id=\"" + item + "\"]"); !r)
        return r.error();
      if (auto r = wait_until(s, d->window,
                              "return document.activeElement &&"
                              "  document.activeElement.id === 'archive-password-input';");
          !r)
        return r.error();
      d->type(password);
      auto outcome = wait_until(s, d->window,
                                "const o = document.querySelector('#archive-outcome');"
                                "return o && o.textContent === " +
                                    kes::platform::js_string(expected) +
                                    " ? o.textContent : o && o.classList.contains('is-error') ?"
                                    "  o.textContent : null;");
      return outcome ? *outcome : outcome.error();
    };
    packed = run_action("tree", "7z", (folder / "tree.7z").string() + "（2 个文件）");
    listing =
        run_capture("7zz l -slt -p" + password + " '" + (folder / "tree.7z").string() + "' 2>&1");
    fs::rename(folder / "tree", folder / "tree.orig");
    // The listing was read again after the pack: the archive is there to unpack.
    unpacked = run_action("tree.7z", "extract-here", folder.string() + "（2 个文件）");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(packed, "\"" + (folder / "tree.7z").string() + "（2 个文件）\"");
  EXPECT_NE(listing.find("Encrypted = +"), std::string::npos) << listing;
  EXPECT_EQ(unpacked, "\"" + folder.string() + "（2 个文件）\"");
  std::ifstream a(folder / "tree" / "a.txt"), b(folder / "tree" / "sub" / "b.txt");
  std::string a_text((std::istreambuf_iterator<char>(a)), std::istreambuf_iterator<char>());
  std::string b_text((std::istreambuf_iterator<char>(b)), std::istreambuf_iterator<char>());
  EXPECT_EQ(a_text, "alpha");
  EXPECT_EQ(b_text, "beta");
}

// A 64-bit integer beyond a double's exact range reads with its stored digits.
// The first page's cells fit their columns as the real engine draws them with the real
// stylesheet; a value longer than a column is made for shows whole in the page's own tip.
TEST_F(GuiTest, TheDatabaseViewerShowsEveryCellWholeWithItsStoredDigits) {
  const fs::path db = dir_ / "big.db";
  const std::string long_value(60, 'w');
  ASSERT_EQ(
      std::system(("sqlite3 '" + db.string() +
                   "' 'CREATE TABLE n(v INTEGER, name TEXT); INSERT INTO n VALUES"
                   " (9223372036854775807, \"name00001\"), (-9223372036854775808, \"MMMMMM\"),"
                   " (9007199254740993, \"中文\"), (1, \"" +
                   long_value + "\");'")
                      .c_str()),
      0);
  std::string cells, cut, tip;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver_at_address(s);
    if (!d) return;
    d->type(db.string());
    if (auto r = click(s, d->window, "#sqlite-tables [data-name=\"n\"]"); !r)
      return ADD_FAILURE() << r.error();
    auto shown = wait_until(s, d->window,
                            "const c = [...document.querySelectorAll('#sqlite-grid tbody td')];"
                            "return c.length === 8 ? c.map(e => e.textContent).join(',') : null;");
    cells = shown ? *shown : shown.error();
    // Every cell but the long one shows whole; the long one is cut at its column.
    auto whole =
        eval(s, d->window,
             "return [...document.querySelectorAll('#sqlite-grid td, #sqlite-grid th')]"
             ".filter(e => e.scrollWidth > e.clientWidth).map(e => e.textContent).join(',');");
    cut = whole ? *whole : whole.error();
    // The pointer resting on the long value brings its tip.
    auto at = eval(s, d->window,
                   "const r = document.querySelector('#sqlite-grid tbody tr:last-child "
                   "td:last-child').getBoundingClientRect();"
                   "return [r.left + r.width / 2, r.top + r.height / 2, innerHeight].join(' ');");
    auto g = s.window_geometry(d->window);
    double x = 0, y = 0, page_height = 0;
    if (!at || !g || std::sscanf(at->c_str(), "\"%lf %lf %lf\"", &x, &y, &page_height) != 3)
      return ADD_FAILURE() << "the long value is not drawn";
    // The chrome page sits under the menu bar, which takes the rest of the inner height.
    const double top = g->inner_size.height - page_height;
    run_capture(d->xdo() + "mousemove " + std::to_string(int(g->inner_position.x + x)) + " " +
                std::to_string(int(g->inner_position.y + top + y)) + " 2>&1");
    auto tipped = wait_until(s, d->window,
                             "const t = document.querySelector('.hover-tip');"
                             "return t ? t.textContent : null;");
    tip = tipped ? *tipped : tipped.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(cells,
            "\"9223372036854775807,name00001,-9223372036854775808,MMMMMM,9007199254740993,中文,1," +
                long_value + "\"");
  EXPECT_EQ(cut, "\"" + long_value + "\"");
  EXPECT_EQ(tip, "\"" + long_value + "\"");
}

// The report window as the user meets it: opened from the browser window with the page's
// address, drawn over that window at its size, and brought forward (not refilled) when opened
// again.
TEST_F(GuiTest, TheReportWindowOpensOverTheBrowserWindowWithThePageAddress) {
  std::string failure;
  int code = run_program([&](kes::platform::Shell& s) {
    auto started = browser_with_first_tab(s);
    if (!started) return;
    const std::string w = started->window;
    const std::string open = "return await window.__kesBridge.post('bug_report_open', {url: ARG});";
    auto first = eval(s, w, std::regex_replace(open, std::regex("ARG"), "'https://x.test/'"));
    if (!first) return ADD_FAILURE() << first.error();
    if (wait_for_window_labelled(s, "app-report-bug").empty())
      return ADD_FAILURE() << "no report window";
    auto filled =
        wait_until(s, "app-report-bug",
                   "const u = document.querySelector('#report-url');"
                   "return !!u && u.value === 'https://x.test/' &&"
                   "  document.querySelector('#report-submit').textContent === '提交报告';");
    if (!filled) return ADD_FAILURE() << filled.error();
    if (find_window("报告问题").empty()) return ADD_FAILURE() << "the window is not on screen";
    auto report = s.window_geometry("app-report-bug");
    auto host = s.window_geometry(w);
    if (!report || !host) return ADD_FAILURE() << "no geometry";
    EXPECT_EQ(report->inner_size, (kes::platform::Size{700, 760}));
    const double host_centre = host->outer_position.x + host->outer_size.width / 2;
    const double report_centre = report->outer_position.x + report->outer_size.width / 2;
    EXPECT_NEAR(report_centre, host_centre, 2.0);
    // A second open keeps the page as it is; the payload was taken once.
    auto second = eval(s, w, std::regex_replace(open, std::regex("ARG"), "'https://y.test/'"));
    if (!second) return ADD_FAILURE() << second.error();
    auto kept = eval(s, "app-report-bug",
                     "const again = await window.__kesBridge.post('bug_report_take_payload', {});"
                     "return [again, document.querySelector('#report-url').value];");
    if (!kept) return ADD_FAILURE() << kept.error();
    EXPECT_EQ(*kept, R"([null,"https://x.test/"])");
  });
  EXPECT_EQ(code, 0);
}

// The quick memo's offer of the text left unsaved, at the window's own width: every button of
// the row keeps its text on one line, the notice gives way, and the name field shows the whole
// memo name.
TEST_F(WindowPlacesTest, TheMemoOffersUnsavedTextWithButtonsOnOneLine) {
  const fs::path month = home_ / ".local/share/com.kesoft.kes/1/memos/2026-12";
  std::string lines, name_whole;
  int code = run_program([&](kes::platform::Shell& s) {
    const std::string browser = browser_with_menu_bar_on_screen(s);
    if (browser.empty()) return;
    std::error_code ec;
    fs::create_directories(month, ec);
    std::ofstream(month / "memo_20261217_113000_with_a_rather_long_name.txt.~") << "left over";
    const std::string xdo = "DISPLAY=" + display_ + " timeout 20 xdotool ";
    run_capture(xdo + "windowfocus --sync " + browser + " key ctrl+alt+m 2>&1");
    if (find_window("随手记").empty()) return ADD_FAILURE() << "the memo window is not on screen";
    auto shown =
        wait_until(s, "app-memo",
                   "if (!document.getElementById('memo-unsaved-offer')) return null;"
                   "return [...document.querySelectorAll('.memo-actions .btn')].map((b) => {"
                   "  const r = document.createRange(); r.selectNodeContents(b);"
                   "  return b.textContent + ':' + r.getClientRects().length; }).join(' ');");
    lines = shown ? *shown : shown.error();
    auto name = eval(s, "app-memo",
                     "const n = document.getElementById('memo-name');"
                     "return n.value !== '' && n.scrollWidth <= n.clientWidth;");
    name_whole = name ? *name : name.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines, "\"恢复:1 丢弃:1 打开:1 保存:1\"");
  EXPECT_EQ(name_whole, "true");
}

// The Markdown reader shows a picture beside the file, and the alt text of one that is missing.
TEST_F(GuiTest, TheMarkdownReaderShowsPicturesBesideTheFileAndAltTextForMissingOnes) {
  const fs::path docs = dir_ / "docs";
  fs::create_directories(docs / "shots");
  run_capture("convert -size 24x12 xc:blue '" + (docs / "shots" / "cat.png").string() + "'");
  std::ofstream(docs / "README.md") << "# 说明\n\n![截图](shots/cat.png)\n\n![不见了](gone.png)\n";
  std::string picture, missing;
  int code = run_program([&](kes::platform::Shell& s) {
    auto d = key_driver_at_address(s);
    if (!d) return;
    d->type((docs / "README.md").string());
    auto shown = wait_until(s, d->window,
                            "const i = document.querySelector('#text-body img.md-picture');"
                            "return i && i.complete && i.naturalWidth ?"
                            "  i.alt + ' ' + i.naturalWidth + 'x' + i.naturalHeight : null;");
    picture = shown ? *shown : shown.error();
    auto gone = wait_until(s, d->window,
                           "const m = document.querySelector('#text-body .md-picture-missing');"
                           "return m ? m.textContent : null;");
    missing = gone ? *gone : gone.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(picture, "\"截图 24x12\"");
  EXPECT_EQ(missing, "\"不见了\"");
}
