// Bookmarks under a real X server: starring a page and the bookmark manager.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "db/db.h"
#include "json/json.h"
#include "mod_bookmarks/store.h"
#include "platform/page_scripts.h"
#include "platform/shell.h"
#include "support/gui_fixture.h"
#include "tab/tabs.h"

using namespace kes::test::gui;

namespace {

// The rows of bookmarks.db holding `url`, read through the store's own guard.
std::int64_t bookmark_rows(const std::string& url) {
  auto n = kes::mod_bookmarks::store::with_store(
      kes::app::app_state(), [&](kes::db::Connection& conn) -> kes::Result<std::int64_t> {
        auto stmt = conn.prepare("SELECT count(*) FROM bookmarks WHERE url=?1");
        if (!stmt) return kes::fail(std::move(stmt).error());
        KES_TRY(stmt->bind(1, url));
        auto step = stmt->step();
        if (!step) return kes::fail(std::move(step).error());
        return stmt->get<std::int64_t>(0);
      });
  return n ? *n : -1;
}

}  // namespace

// Ctrl+D on a loaded page stars it once, however often it is pressed; the star popup shows the
// stored bookmark, the address bar's star fills and the manager lists the page.
TEST_F(GuiTest, CtrlDStarsTheLoadedPageOnce) {
  PageServer server(std::map<std::string, std::string>{
      {"/page.html", "<!doctype html><title>Star me</title><p>starred</p>"}});
  const std::string url = server.url("/page.html");
  const std::string popup = "popup-bookmark-star";
  std::int64_t after_first = -2, after_second = -2;
  std::string popup_title, star, listed;
  bool popup_shown = false;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto started = browser_with_first_tab(s);
    if (!started) return;
    const std::string w = started->window;
    const std::string id = started->xid;
    auto tab = kes::app::create_tab(state, w, url, true);
    if (!tab) return ADD_FAILURE() << tab.error();
    // The page has loaded when its tab carries the page's title.
    if (!wait_until(
            [&] {
              for (const auto& t : kes::app::window_tabs(state, w))
                if (t.id == tab->id && t.title == "Star me" && !t.loading) return true;
              return false;
            },
            90s, "the page to load"))
      return;
    // Ctrl+D stars the window's active tab: the page's, once the window is named after it.
    if (find_window("Star me - Kestrova").empty()) return ADD_FAILURE() << "the page is not active";
    auto press_and_close = [&](std::int64_t& rows) {
      run_capture("DISPLAY=" + display_ + " timeout 20 xdotool windowfocus --sync " + id +
                  " key --clearmodifiers ctrl+d 2>&1");
      popup_shown = !find_window("编辑书签").empty();
      if (!popup_shown) return;
      auto title = wait_until(
          s, popup, "const e = document.getElementById('bookmark-title'); return e && e.value;");
      popup_title = title ? *title : title.error();
      rows = bookmark_rows(url);
      // Nothing changed: "完成" only closes the popup.
      (void)click(s, popup, "#bookmark-done");
      poll_until([&] { return !s.has_window(popup); }, 90s);
    };
    press_and_close(after_first);
    if (!popup_shown) return;
    press_and_close(after_second);
    auto starred = wait_until(s, w,
                              "const b = document.getElementById('bookmark-star-button'); "
                              "return b && b.dataset.starred === 'true';");
    star = starred ? *starred : starred.error();
    if (!kes::app::create_tab(state, w, "about:bookmarks", true)) return;
    auto rows =
        wait_until(s, w,
                   "const r = [...document.querySelectorAll('#bookmark-rows .bookmark-url')]"
                   ".map((e) => e.textContent); return r.length ? r : null;");
    listed = rows ? *rows : rows.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(popup_shown) << "no window named 编辑书签";
  EXPECT_EQ(popup_title, "\"Star me\"");
  EXPECT_EQ(after_first, 1);
  EXPECT_EQ(after_second, 1);
  EXPECT_EQ(star, "true");
  EXPECT_EQ(listed, "[\"" + url + "\"]");
}

// A thousand hits in the manager, typed and scrolled with the keyboard: the list holds every hit
// read so far but keeps only the rows around the view on the page, reads a page of hits each
// time its end comes into view and shows the last bookmark at the bottom.
TEST_F(GuiTest, TheBookmarkManagerDrawsTheHitsInViewAndScrollsToTheLast) {
  std::string first_page, last_page;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto started = browser_with_first_tab(s);
    if (!started) return;
    const std::string w = started->window;
    const std::string xid = started->xid;
    auto seeded = kes::mod_bookmarks::store::with_store(
        state, [](kes::db::Connection& conn) -> kes::Result<void> {
          return conn.execute(
              "BEGIN;"
              "INSERT INTO bookmarks (id, parent_id, guid, title, url, order_pos, created_at,"
              " updated_at) VALUES (5000, 0, 'reading', 'Reading', '', 1000, 0, 0);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)"
              " INSERT INTO bookmarks (parent_id, guid, title, url, order_pos, created_at,"
              " updated_at) SELECT 5000, 'entry-' || i, 'Entry page ' || i,"
              " 'https://entry.test/' || i, i * 1000, 0, 0 FROM n;"
              "COMMIT;");
        });
    if (!seeded) return ADD_FAILURE() << seeded.error();
    if (!kes::app::create_tab(state, w, "about:bookmarks", true)) return ADD_FAILURE();
    const std::string xdo = "DISPLAY=" + display_ + " xdotool ";
    // Clicks the middle of the first element matching `selector` in the chrome page.
    auto click_on = [&](const std::string& selector) {
      auto at = wait_until(
          s, w,
          "const e = document.querySelector(" + kes::platform::js_string(selector) +
              "); if (!e) return null; const r = e.getBoundingClientRect();"
              "return [r.x + Math.min(r.width / 2, 40), r.y + r.height / 2, innerHeight];");
      auto v = at ? kes::json::parse(*at) : kes::Result<kes::json::Value>(kes::fail(at.error()));
      auto g = s.window_geometry(w);
      if (!v || !v->is_array() || v->as_array().size() != 3 || !g) return false;
      const auto& a = v->as_array();
      // The chrome page sits under the menu bar, which takes the rest of the inner height.
      const double top = g->inner_size.height - a[2].as_f64();
      run_capture(xdo + "windowfocus --sync " + xid + " mousemove " +
                  std::to_string(int(g->inner_position.x + a[0].as_f64())) + " " +
                  std::to_string(int(g->inner_position.y + top + a[1].as_f64())) + " click 1");
      return true;
    };
    // What the list holds and what of it is on screen: the titles of the rows inside its box.
    const std::string list_state =
        "const l = document.getElementById('bookmark-rows'); if (!l) return null;"
        "const box = l.parentElement.getBoundingClientRect();"
        "const rows = [...l.querySelectorAll('.bookmark-row')];"
        "const seen = rows.filter((r) => { const b = r.getBoundingClientRect();"
        "  return b.top >= box.top - 1 && b.bottom <= box.bottom + 1; })"
        "  .map((r) => r.querySelector('.bookmark-title').textContent);"
        "return {count: Number(l.dataset.count), onPage: rows.length,"
        "  more: !!l.querySelector('.bookmark-more'), first: seen[0], last: seen.at(-1)};";
    auto wait_for_list = [&](const std::string& test, std::chrono::milliseconds limit = kPatience) {
      return wait_until(s, w,
                        "const v = (() => {" + list_state +
                            "})();"
                            "return v && (" +
                            test + ") ? v : null;",
                        limit);
    };
    if (!click_on("#bookmark-search")) return ADD_FAILURE() << "no search field";
    (void)wait_until(
        s, w, "return document.activeElement && document.activeElement.id === 'bookmark-search';");
    run_capture(xdo + "type --delay 5 'page'");
    auto first = wait_for_list("v.count === 200 && v.first !== undefined");
    if (!first) return ADD_FAILURE() << first.error();
    first_page = *first;
    // Into the list, then to its end with the keyboard until the store has no more hits. As a
    // user does, End again while the list is still growing: an End pressed while a page of hits
    // was still coming in may leave the list's end in view, where no further page is asked for.
    if (!click_on("#bookmark-rows .bookmark-url")) return ADD_FAILURE() << "no rows";
    std::int64_t count = 200;
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (last_page.find("\"more\":false") == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up)
        return ADD_FAILURE() << "the list stopped growing at " << count << " hits: " << last_page;
      run_capture(xdo + "key End");
      auto grown = wait_for_list(
          "!v.more && v.last === 'Entry page 1000' || v.more && v.count > " + std::to_string(count),
          5s);
      if (!grown) continue;
      last_page = *grown;
      auto v = kes::json::parse(last_page);
      if (v && v->is_object() && v->find("count")) count = v->find("count")->as_i64();
    }
  });
  EXPECT_EQ(code, 0);
  auto on_page = [](const std::string& st) {
    auto v = kes::json::parse(st);
    return v && v->is_object() && v->find("onPage") ? v->find("onPage")->as_i64() : -1;
  };
  EXPECT_NE(first_page.find("\"count\":200,"), std::string::npos) << first_page;
  EXPECT_NE(first_page.find("\"first\":\"Entry page 1\","), std::string::npos) << first_page;
  EXPECT_NE(last_page.find("\"count\":1000,"), std::string::npos) << last_page;
  EXPECT_NE(last_page.find("\"more\":false"), std::string::npos) << last_page;
  EXPECT_NE(last_page.find("\"last\":\"Entry page 1000\""), std::string::npos) << last_page;
  // A screenful and the few rows around it, however many hits were read.
  EXPECT_GT(on_page(first_page), 10) << first_page;
  EXPECT_LT(on_page(first_page), 80) << first_page;
  EXPECT_GT(on_page(last_page), 10) << last_page;
  EXPECT_LT(on_page(last_page), 80) << last_page;
}
