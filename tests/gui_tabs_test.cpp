// Tabs and navigation under a real X server: child web views on the content region, typed
// addresses, history, page titles and icons, error pages, the page scripts and page source.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "db/db.h"
#include "json/json.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/page_scripts.h"
#include "platform/shell.h"
#include "support/gui_fixture.h"
#include "tab/tabs.h"
#include "util/png.h"
#include "webview/webview.h"

using namespace kes::test::gui;

namespace {

// The content rectangle as the chrome page last reported it, relative to the inner area (menu
// bar included); a width of 0 stands for the whole inner width.
struct ContentRect {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const ContentRect&) const = default;
};

ContentRect stored_content_rect(const std::string& window, int inner_width) {
  ContentRect r;
  (void)kes::app::app_state().windows.with([&](std::vector<kes::app::WindowTabs>& windows) {
    for (const auto& w : windows)
      if (w.label == window)
        r = {int(std::lround(w.left)), int(std::lround(w.top)),
             w.width > 0 ? int(std::lround(w.width)) : inner_width, int(std::lround(w.height))};
  });
  return r;
}

// The rectangle once the chrome page has reported one for the window at this inner size: its
// top is below the tab strip and toolbar (76 px) and the menu bar.
std::optional<ContentRect> reported_content_rect(const std::string& window, int inner_width,
                                                 int inner_height) {
  ContentRect r;
  if (poll_until(
          [&] {
            r = stored_content_rect(window, inner_width);
            return r.top > 76 && r.top + r.height < inner_height && r.width == inner_width;
          },
          20s))
    return r;
  return std::nullopt;
}

bool fills_content_region(const Picture& p, std::array<int, 3> colour, const ContentRect& r) {
  int bottom = r.top + r.height - 1;
  if (r.height <= 0 || bottom >= p.height) return false;
  for (int x : {r.left, r.left + r.width / 2, r.left + r.width - 1}) {
    if (!is_colour(p.at(x, r.top), colour) || !is_colour(p.at(x, bottom), colour)) return false;
    if (is_colour(p.at(x, r.top - 1), colour) || is_colour(p.at(x, bottom + 1), colour))
      return false;
  }
  return true;
}

// The rows of history.db as "kind|title|url" lines, read beside the running program.
std::vector<std::string> history_rows(const fs::path& db_path) {
  std::vector<std::string> rows;
  if (!fs::exists(db_path)) return rows;
  auto conn = kes::db::Connection::open(db_path, kes::db::OpenMode::ReadOnly);
  if (!conn) return rows;
  (void)conn->set_busy_timeout(2000);
  auto stmt = conn->prepare("SELECT kind, title, url FROM history ORDER BY id");
  if (!stmt) return rows;
  while (true) {
    auto step = stmt->step();
    if (!step || *step == kes::db::Statement::Step::Done) break;
    rows.push_back(stmt->raw_text(0) + "|" + stmt->raw_text(1) + "|" + stmt->raw_text(2));
  }
  return rows;
}

void PrintTo(const ContentRect& r, std::ostream* os) {
  *os << "{left " << r.left << ", top " << r.top << ", width " << r.width << ", height " << r.height
      << "}";
}

// A `width` x `height` PNG of one colour, as a page serves its icon.
std::string solid_png(int width, int height, std::array<unsigned char, 3> rgb) {
  std::vector<std::uint8_t> rgba;
  for (int i = 0; i < width * height; ++i) {
    rgba.insert(rgba.end(), rgb.begin(), rgb.end());
    rgba.push_back(0xff);
  }
  auto png = kes::png::encode_rgba(std::uint32_t(width), std::uint32_t(height), rgba);
  return png ? *png : std::string();
}

// A port on which nothing listens (it was free a moment ago).
int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The names of the visible windows whose name ends in " - Kestrova".
std::vector<std::string> browser_window_names(const std::string& display) {
  std::vector<std::string> names;
  std::string ids = run_capture("DISPLAY=" + display +
                                " xdotool search --onlyvisible --name ' - Kestrova$' 2>/dev/null");
  std::size_t at = 0;
  while (at < ids.size()) {
    std::size_t end = ids.find('\n', at);
    if (end == std::string::npos) end = ids.size();
    if (end > at) {
      std::string name = run_capture("DISPLAY=" + display + " xdotool getwindowname " +
                                     ids.substr(at, end - at) + " 2>/dev/null");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names.push_back(name);
    }
    at = end + 1;
  }
  return names;
}

bool wait_for_window_name(const std::string& display, const std::string& name) {
  return poll_until(
      [&] {
        auto names = browser_window_names(display);
        return std::find(names.begin(), names.end(), name) != names.end();
      },
      kPatience);
}

// The whole screen as `import -window root` grabs it.
std::optional<Picture> grab_root(const std::string& display, const fs::path& file) {
  run_capture("DISPLAY=" + display + " import -window root PNG24:" + file.string() + " 2>&1");
  std::ifstream in(file, std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), {});
  return decode_png(png);
}

}  // namespace

// Tabs as the user sees them: a second start's address opens a tab whose web view is a child of
// the browser window on its content region; another tab's view stays hidden until activated; a
// resize lays the tabs out again; closing removes the view; a click on a target=_blank link opens
// a tab, window.open at load does not.
TEST_F(GuiTest, TabsAreChildWebViewsOnTheContentRegion) {
  PageServer server({{"/x.html", page("#ff0000")},
                     {"/green.html", page("#00ff00")},
                     {"/link.html", page("#0000ff", "<a id=l target=_blank href=/new.html></a>")},
                     {"/new.html", page("#ffff00")},
                     {"/popup.html", page("#00ffff",
                                          "<script>addEventListener('load',()=>{window.open("
                                          "'/unwanted.html');document.title='tried';});"
                                          "</script>")}});
  std::string windows_before, windows_after;
  std::optional<int> second_exit;
  bool red = false, green = false, hidden_red = false, resized = false, closed = false;
  std::string inner_size, want_size = "a reported size", opened_url;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    // A second start's tab made before the window's own first tab would race it for activation.
    auto started = browser_with_first_tab(s);
    if (!started) return;
    const std::string w = started->window;
    // Whole on the test's screen, so that every pixel of it can be read back.
    (void)s.set_window_size(w, {1200, 760});
    poll_until(
        [&] {
          auto g = s.window_geometry(w);
          return g && g->inner_size == kes::platform::Size{1200, 760};
        },
        5s);
    windows_before = top_level_windows(display_);

    Child second = spawn({kProgram.string(), server.url("/x.html")}, env(), dir_ / "second.log");
    second_exit = wait_exit(second, 20s);
    auto tab_of = [&](const std::string& suffix) -> std::optional<std::string> {
      std::optional<std::string> id;
      poll_until(
          [&] {
            for (const auto& t : kes::app::window_tabs(state, w))
              if (t.url.size() >= suffix.size() &&
                  t.url.compare(t.url.size() - suffix.size(), suffix.size(), suffix) == 0)
                id = t.id;
            return id.has_value();
          },
          30s);
      return id;
    };
    auto x = tab_of("/x.html");
    if (!x) return ADD_FAILURE() << "no tab for the second start's address";
    auto g = *s.window_geometry(w);
    int width = int(g.inner_size.width), height = int(g.inner_size.height);
    auto region = reported_content_rect(w, width, height);
    if (!region) return ADD_FAILURE() << "the chrome page reported no content rectangle";
    red = wait_for_screen(s, w, [&](const Picture& p) {
      return fills_content_region(p, {255, 0, 0}, *region);
    });
    windows_after = top_level_windows(display_);

    // An inactive tab is built hidden; activating it swaps the views.
    auto g2 = kes::app::create_tab(state, w, server.url("/green.html"), false);
    if (!g2) return ADD_FAILURE() << g2.error();
    if (!wait_until(s, g2->id, "return document.readyState === 'complete';")) return;
    hidden_red = wait_for_screen(s, w, [&](const Picture& p) {
      return fills_content_region(p, {255, 0, 0}, *region);
    });
    if (!kes::app::activate_tab(state, w, g2->id)) return ADD_FAILURE() << "activation failed";
    green = wait_for_screen(s, w, [&](const Picture& p) {
      return fills_content_region(p, {0, 255, 0}, *region);
    });

    // A resize lays the tabs out on the new inner area, as the chrome page reports it again.
    (void)s.set_window_size(w, {900, 500});
    auto small = reported_content_rect(w, 900, 500);
    if (!small) return ADD_FAILURE() << "no content rectangle after the resize";
    region = small;
    want_size = "[900," + std::to_string(small->height) + "]";
    auto size =
        wait_until(s, g2->id,
                   "return innerWidth === 900 && innerHeight === " + std::to_string(small->height) +
                       " ? [innerWidth, innerHeight] : null;");
    inner_size = size ? *size : size.error();
    resized = wait_for_screen(s, w, [&](const Picture& p) {
      return p.width == 900 && fills_content_region(p, {0, 255, 0}, *region);
    });

    // Closing a tab destroys its view.
    (void)kes::app::close_tab_in_window(state, w, *x);
    closed = poll_until([&] { return !s.has_webview(*x); }, 5s);

    // window.open at load opens nothing; a click on a target=_blank link opens a tab.
    auto popup = kes::app::create_tab(state, w, server.url("/popup.html"), true);
    if (!popup) return ADD_FAILURE() << popup.error();
    if (!wait_until(s, popup->id, "return document.title === 'tried';")) return;
    auto link = kes::app::create_tab(state, w, server.url("/link.html"), true);
    if (!link) return ADD_FAILURE() << link.error();
    if (!wait_until(s, link->id, "return document.readyState === 'complete';")) return;
    if (!wait_for_screen(s, w, [&](const Picture& p) {
          return fills_content_region(p, {0, 0, 255}, *region);
        }))
      return ADD_FAILURE() << "the link page is not shown";
    auto gw = *s.window_geometry(w);
    int cx = int(gw.inner_position.x) + 450, cy = int(gw.inner_position.y) + 250;
    run_capture("DISPLAY=" + display_ + " xdotool mousemove " + std::to_string(cx) + " " +
                std::to_string(cy) + " click 1");
    auto opened = tab_of("/new.html");
    opened_url = opened ? server.url("/new.html") : "";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(second_exit, 0);
  EXPECT_TRUE(server.requested("/x.html"));
  EXPECT_TRUE(red) << "the first tab's page does not fill the content region";
  EXPECT_EQ(windows_after, windows_before) << "a new top-level window appeared";
  EXPECT_TRUE(hidden_red) << "an inactive tab's view covered the active one";
  EXPECT_TRUE(green) << "activation did not show the other tab";
  EXPECT_EQ(inner_size, want_size);
  EXPECT_TRUE(resized);
  EXPECT_TRUE(closed);
  EXPECT_EQ(opened_url, server.url("/new.html")) << "a click on a target=_blank link opened no tab";
  EXPECT_FALSE(server.requested("/unwanted.html"));
}

TEST_F(GuiTest, ASecondStartRecordsTitlesPushStatesAndSetsTextAutoAttributes) {
  PageServer server(std::map<std::string, std::string>{
      {"/ab.html",
       "<title>A</title><input id=i>"
       "<script>addEventListener('load', () => {"
       "  document.title = 'B';"
       "  history.pushState({}, '', '?q=%E4%B8%AD');"
       "  const input = document.getElementById('i');"
       "  const report = () => {"
       "    if (!input.hasAttribute('spellcheck')) return requestAnimationFrame(report);"
       "    new Image().src = '/report?' + ['autocapitalize', 'autocorrect', 'spellcheck']"
       "        .map((a) => input.getAttribute(a)).join(',');"
       "  };"
       "  report();"
       "});</script>"}});
  const fs::path data = home_ / ".local/share/com.kesoft.kes/1";
  const fs::path settings = data / "user/settings.json";
  {
    // A first run writes the settings file; the recorded kinds are changed while it is down.
    Child first = spawn({kProgram.string()}, env(), dir_ / "first.log");
    ASSERT_FALSE(find_window("新标签页 - Kestrova").empty());
    wait_until([&] { return fs::exists(settings); }, 10s, settings.string());
    stop(first);
  }
  std::ifstream in(settings);
  auto parsed = kes::json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  ASSERT_TRUE(parsed && parsed->is_object()) << "settings.json does not hold an object";
  (*parsed)["history.kind"] = kes::json::Value("user webview pagepush");
  std::ofstream(settings, std::ios::trunc) << kes::json::to_string(*parsed);

  Child app = spawn({kProgram.string()}, env(), dir_ / "app.log");
  ASSERT_FALSE(find_window("新标签页 - Kestrova").empty());
  Child second = spawn({kProgram.string(), server.url("/ab.html")}, env(), dir_ / "second.log");
  EXPECT_EQ(wait_exit(second, kPatience), 0);

  const std::string user_row = "user|B|" + server.url("/ab.html");
  auto wanted = [&](const std::vector<std::string>& rows) {
    bool user = std::find(rows.begin(), rows.end(), user_row) != rows.end();
    auto pushes = std::count_if(rows.begin(), rows.end(), [](const std::string& r) {
      return r.rfind("pagepush|", 0) == 0 && r.ends_with("?q=中");
    });
    return user && pushes == 1;
  };
  std::vector<std::string> rows;
  poll_until(
      [&] {
        return wanted(rows = history_rows(data / "user/history.db")) &&
               server.requested("/report?off,off,false");
      },
      kPatience);
  std::string all;
  for (const auto& r : rows) all += r + "\n";
  EXPECT_TRUE(wanted(rows)) << all;
  auto requests = server.requests();
  EXPECT_TRUE(server.requested("/report?off,off,false"))
      << "the page's input did not report its text-auto attributes; last request: "
      << (requests.empty() ? "none" : requests.back());
  stop(app);
}

// A user's session through the chrome alone: keys into the address bar load a page in the tab,
// the page then holds the keyboard, a second tab browses on its own and the visits are in the
// history page.
TEST_F(GuiTest, TypedAddressesLoadInTabsAndLandInHistory) {
  PageServer server({{"/a.html", "<!doctype html><title>A</title><p>page a</p>"},
                     {"/b.html", "<!doctype html><title>B</title><p>page b</p>"}});
  std::string first_title, second_title, strip, page_focus, history;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto win = opened_browser_window(s);
    if (!win) return;
    const std::string w = *win;
    // The new-tab page puts the keyboard into the address field.
    const std::string xid = new_tab_window_ready(s, w);
    if (xid.empty()) return;
    const std::string xdo = "DISPLAY=" + display_ + " xdotool ";
    auto type_address = [&](const std::string& text, bool with_ctrl_l) {
      std::string cmd = xdo + "windowfocus --sync " + xid;
      if (with_ctrl_l) cmd += " key --clearmodifiers ctrl+l";
      run_capture(cmd);
      if (with_ctrl_l)
        (void)wait_until(
            s, w,
            "return document.activeElement && document.activeElement.id === 'address-input';");
      // `type` takes every word after it as text: Return goes in a command of its own.
      run_capture(xdo + "type --delay 5 '" + text + "'");
      run_capture(xdo + "key Return");
    };

    type_address(server.url("/a.html"), true);
    first_title = find_window("A - Kestrova").empty() ? "not named after A" : "A";
    auto a_tab = kes::app::active_tab_id(state, w);
    if (!a_tab) return ADD_FAILURE() << "no active tab";
    auto shown = wait_until(s, w,
                            "const t = document.querySelector('.tab[data-active=\"true\"]');"
                            "return t && t.textContent.includes('A') ? t.textContent : null;");
    strip = shown ? "A" : shown.error();
    auto focused = wait_until(s, *a_tab, "return document.hasFocus();");
    page_focus = focused ? "page" : focused.error();

    // A second tab from the strip's "+" browses on its own; the first keeps its page.
    auto click_new_tab = [&] {
      auto at = wait_until(s, w,
                           "const b = document.querySelector('#new-tab');"
                           "if (!b) return null; const r = b.getBoundingClientRect();"
                           "return [r.x + r.width / 2, r.y + r.height / 2, innerHeight];");
      auto v = at ? kes::json::parse(*at) : kes::Result<kes::json::Value>(kes::fail("none"));
      auto g = s.window_geometry(w);
      if (!v || !v->is_array() || v->as_array().size() != 3 || !g) return false;
      const auto& a = v->as_array();
      // The chrome page sits under the menu bar, which takes the rest of the inner height.
      double top = g->inner_size.height - a[2].as_f64();
      run_capture(xdo + "mousemove " + std::to_string(int(g->inner_position.x + a[0].as_f64())) +
                  " " + std::to_string(int(g->inner_position.y + top + a[1].as_f64())) +
                  " click 1");
      return !find_window("新标签页 - Kestrova").empty();
    };
    if (!click_new_tab()) return ADD_FAILURE() << "the new-tab button opened no tab";
    (void)wait_until(
        s, w, "return document.activeElement && document.activeElement.id === 'address-input';");
    type_address(server.url("/b.html"), false);
    second_title = find_window("B - Kestrova").empty() ? "not named after B" : "B";

    if (!click_new_tab()) return ADD_FAILURE() << "the new-tab button opened no tab";
    type_address("about:history", true);
    auto rows = wait_until(s, w,
                           "const r = document.querySelector('#history-rows');"
                           "return r && r.textContent.includes('A') && r.textContent.includes('B')"
                           "  ? r.textContent : null;");
    history = rows ? *rows : rows.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(first_title, "A");
  EXPECT_EQ(strip, "A") << "the tab strip does not show the page's title";
  EXPECT_EQ(page_focus, "page") << "the loaded page did not get the keyboard";
  EXPECT_EQ(second_title, "B");
  EXPECT_NE(history.find("A"), std::string::npos) << history;
  EXPECT_NE(history.find("B"), std::string::npos) << history;
  EXPECT_TRUE(server.requested("/a.html"));
  EXPECT_TRUE(server.requested("/b.html"));
}

TEST_F(PageScriptsTest, ScriptsReportFromTheTopFrameOnly) {
  std::string icon(524288, 'i'), bigger(524289, 'i');
  PageServer frames(std::map<std::string, std::string>{
      {"/frame.html",
       "<script>history.pushState({}, '', '?in-frame');"
       "document.title = 'EVIL';"
       "window.webkit.messageHandlers.kes.postMessage({cmd: 'page_report_meta',"
       " args: {title: 'EVIL', favicon: ''}}).then("
       "() => parent.postMessage('accepted', '*'),"
       "(e) => parent.postMessage('refused', '*'));</script>"}});
  const std::string head =
      "<script>addEventListener('message', (e) => { window.frameSaid = e.data; });</script>";
  const std::string body =
      "<p>foo</p><p>xx foo and foo</p><p>FOO</p><p>say \"hi\\ there</p><pre>one\ntwo</pre>"
      "<a id=l1 href=/one>one</a> <a id=l2 href=/two>two</a>"
      "<input id=i1><input id=i2 spellcheck=true autocorrect=off>";
  PageServer server(
      {{"/main.html", "<title>A</title><link rel='shortcut ICON' href='/icon.png'>" + head + body +
                          "<iframe src='" + frames.url("/frame.html") + "'></iframe>"},
       {"/icon.png", icon},
       {"/bigger.png", bigger},
       {"/big.html", "<title>Big</title><link rel=icon href=/bigger.png>"},
       {"/shim.html",
        "<script>addEventListener('load', () => { window.open('/scripted.html');"
        " document.title = window.open('') === null ? 'tried' : 'opened'; });"
        "</script><body style='margin:0'><button id=b style='width:400px;height:300px'"
        " onclick=\"window.open('rel.html')\">b</button></body>"}});

  std::string meta_first, frame_said, nav_urls, hrefs, fields, fields_on, added, finds, quoted_find,
      big_data, opened, refused_open, modified;
  int code = run_tab(
      server.url("/main.html"),
      kes::webview::tab_page_scripts("win-1", kes::webview::text_auto_script(kes::json::Value())),
      [&](kes::platform::Shell& s) {
        // Title and icon: the 524,288-byte icon arrives as data.
        poll_until(
            [&] {
              auto m = calls("page_report_meta");
              if (m.empty() || arg(m.back(), "faviconData").rfind("data:image/png;base64,", 0) != 0)
                return false;
              meta_first = arg(m.back(), "title") + " " + arg(m.back(), "favicon");
              return true;
            },
            20s);
        auto said = wait_until(s, "tab-1", "return window.frameSaid || null;");
        frame_said = said ? *said : said.error();

        // In-page navigation of the top document.
        (void)eval(s, "tab-1",
                   "history.pushState({}, '', '?q=%E4%B8%AD'); location.hash = 'h'; return 1;");
        for (const auto& c : wait_calls("page_report_nav", 2)) nav_urls += arg(c, "url") + " ";

        // Link hints: link to link, then off the links twice.
        (void)eval(
            s, "tab-1",
            "const over = (el, rel) => el.dispatchEvent(new MouseEvent('mouseover',"
            " {bubbles: true, relatedTarget: rel}));"
            "const out = (el) => el.dispatchEvent(new MouseEvent('mouseout', {bubbles: true}));"
            "const a = document.getElementById('l1'), b = document.getElementById('l2');"
            "over(a); out(a); over(b); out(b); over(document.body); out(document.body);"
            "over(document.body); return 1;");
        for (const auto& c : wait_calls("page_report_href", 3)) hrefs += "[" + arg(c, "href") + "]";

        // Text fields: written where unset, preset values kept, added fields too.
        const std::string field_attributes =
            "const attrs = (id) => { const e = document.getElementById(id);"
            "  return ['autocapitalize', 'autocorrect', 'spellcheck', "
            "'data-kes-text-auto'].map((n) => e.getAttribute(n)).join(','); };"
            "return [attrs('i1'), attrs('i2'), attrs('t1')].join(' | ');";
        auto f = eval(s, "tab-1",
                      "const d = document.createElement('div');"
                      "d.innerHTML = '<textarea id=t1></textarea>';"
                      "document.body.appendChild(d);"
                      "await new Promise((r) => setTimeout(r, 0));" +
                          field_attributes);
        fields = f ? *f : f.error();
        auto on =
            eval(s, "tab-1",
                 "window.__kesTextAuto({cap: true, corr: true, spell: true});" + field_attributes);
        fields_on = on ? *on : on.error();

        // Find: three text nodes hold "foo" four times, every one a match.
        auto find_report = [&](const std::string& script, std::size_t n) {
          (void)s.eval("tab-1", script);
          auto r = wait_calls("page_report_find", n);
          if (r.size() < n) return std::string("none");
          return arg(r[n - 1], "current") + "/" + arg(r[n - 1], "total");
        };
        std::size_t n = 0;
        finds += find_report(kes::webview::find_script("foo"), ++n) + " ";
        for (int i = 0; i < 3; ++i)
          finds += find_report("window.__kesfind && window.__kesfind.next();", ++n) + " ";
        finds += find_report("window.__kesfind && window.__kesfind.prev();", ++n);
        // One statement per report: the reports must be asked for in this order.
        quoted_find = find_report(kes::webview::find_script("say \"hi\\ the"), ++n) + " ";
        quoted_find += find_report(kes::webview::find_script("one\ntwo"), ++n) + " ";
        quoted_find += find_report(kes::webview::find_script("absent"), ++n);

        // An icon one byte over the bound never becomes data; the title still comes.
        (void)s.navigate("tab-1", server.url("/big.html"));
        (void)wait_until(s, "tab-1",
                         "return document.readyState === 'complete' && "
                         "window.__faviconDataTried__ === true;");
        const bool titled = poll_until(
            [&] {
              for (const auto& c : calls("page_report_meta"))
                if (arg(c, "title") == "Big") return true;
              return false;
            },
            5s);
        big_data = titled ? "titled" : "no title";
        // The fetch ended (a blob too big) once a reload of the same page reports nothing more;
        // a too-big icon shows as never reported data for Big.
        for (const auto& c : calls("page_report_meta"))
          if (arg(c, "title") == "Big" && !arg(c, "faviconData").empty()) big_data += " with data";

        // window.open without a user's press opens nothing; a real click opens a relative address.
        (void)s.navigate("tab-1", server.url("/shim.html"));
        refused_open =
            wait_until(s, "tab-1",
                       "return location.pathname === '/shim.html' && document.title || null;")
                .value_or("none");
        click_at(s, 200, 150);
        auto opened_calls = wait_calls("page_new_window", 1);
        for (const auto& c : opened_calls) opened += arg(c, "url") + " " + arg(c, "win") + ";";
        // Links with target _BLANK and NEW; a Ctrl+click is left to the engine.
        (void)eval(s, "tab-1",
                   "document.body.innerHTML = '<a id=a href=/blank.html target=_BLANK "
                   "style=\"display:block;width:400px;height:300px\">a</a>'; return 1;");
        click_at(s, 200, 150, "ctrl");
        click_at(s, 200, 150);
        (void)eval(s, "tab-1", "document.getElementById('a').target = 'NEW'; return 1;");
        click_at(s, 200, 150);
        for (const auto& c : wait_calls("page_new_window", 3)) modified += arg(c, "url") + ";";
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(meta_first, "A " + server.url("/icon.png"));
  EXPECT_EQ(frame_said, "\"refused\"") << "a cross-origin frame reached the command handler";
  for (const auto& c : calls("page_report_meta")) EXPECT_NE(arg(c, "title"), "EVIL");
  EXPECT_EQ(nav_urls, server.url("/main.html?q=%E4%B8%AD") + " " +
                          server.url("/main.html?q=%E4%B8%AD#h") + " ");
  EXPECT_EQ(hrefs, "[" + server.url("/one") + "][" + server.url("/two") + "][]");
  EXPECT_EQ(fields,
            "\"off,off,false,autocapitalize autocorrect spellcheck | off,off,true,autocapitalize"
            " | off,off,false,autocapitalize autocorrect spellcheck\"");
  EXPECT_EQ(fields_on, "\",,, | ,off,true, | ,,,\"");
  EXPECT_EQ(finds, "1/4 2/4 3/4 4/4 3/4");
  EXPECT_EQ(quoted_find, "1/1 1/1 0/0");
  EXPECT_EQ(big_data, "titled");
  EXPECT_EQ(opened, server.url("/rel.html") + " win-1;");
  EXPECT_EQ(modified, server.url("/rel.html") + ";" + server.url("/blank.html") + ";" +
                          server.url("/blank.html") + ";");
  EXPECT_EQ(refused_open, "\"tried\"");
  EXPECT_FALSE(server.requested("/scripted.html"));
}

// A page-source tab started from the command line caches the page's bytes and their line index
// once the page has loaded.
TEST_F(GuiTest, PageSourceTabFromTheCommandLineCachesThePage) {
  const std::string body = "<p>ab</p>\n\xE4\xB8\xAD\xE6\x96\x87\r\nx";
  PageServer server({{"/p.html", body}});
  Child app =
      spawn({kProgram.string(), "view-source:" + server.url("/p.html")}, env(), dir_ / "app.log");
  ASSERT_GT(app.pid, 0);
  const fs::path cache = home_ / ".local/share/com.kesoft.kes/1/temp/view-source";
  // The text and its index are renamed into place one after the other: wait for both.
  std::string cached;
  std::uintmax_t index_size = 0;
  poll_until(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(cache, ec)) {
          const std::string name = e.path().filename().string();
          if (!name.starts_with("tab-") || !name.ends_with(".html")) continue;
          std::ifstream in(e.path(), std::ios::binary);
          cached.assign((std::istreambuf_iterator<char>(in)), {});
          fs::path index = e.path();
          index.replace_extension(".off.bin");
          index_size = fs::file_size(index, ec);
          if (ec) index_size = 0;
        }
        return cached == body && index_size == 8u * 3u;
      },
      kPatience);
  EXPECT_EQ(cached, body) << "in " << cache;
  // 8 bytes per line start: two line feeds, three lines.
  EXPECT_EQ(index_size, 8u * 3u);
  EXPECT_TRUE(server.requested("/p.html"));
  stop(app);
}

// The connection dialog of a plain-http page, opened from the address bar's scheme mark and
// closed by Escape.
TEST_F(GuiTest, TheSchemeMarkOfAnHttpPageOpensTheConnectionDialog) {
  PageServer server(
      std::map<std::string, std::string>{{"/a.html", "<!doctype html><title>A</title><p>a</p>"}});
  const std::string address = server.url("/a.html");
  std::string warning, shown_url, scheme, closed;
  int code = run_program([&](kes::platform::Shell& s) {
    auto win = opened_browser_window(s);
    if (!win) return;
    const std::string w = *win;
    const std::string xid = new_tab_window_ready(s, w);
    if (xid.empty()) return;
    const std::string xdo = "DISPLAY=" + display_ + " xdotool ";
    run_capture(xdo + "windowfocus --sync " + xid);
    run_capture(xdo + "type --delay 5 '" + address + "'");
    run_capture(xdo + "key Return");
    if (find_window("A - Kestrova").empty()) return ADD_FAILURE() << "the page did not load";

    auto opened = click(s, w, "#scheme-icon[data-scheme='http']");
    if (!opened) return ADD_FAILURE() << opened.error();
    const std::string dialog = "dialog-connection";
    auto text = wait_until(s, dialog,
                           "const e = document.querySelector('#conn-warning');"
                           "return e && e.textContent;");
    // The answers are JSON texts.
    auto unquoted = [](const kes::Result<std::string>& r) {
      if (!r) return r.error();
      auto v = kes::json::parse(*r);
      return v && v->is_string() ? v->as_string() : *r;
    };
    warning = unquoted(text);
    auto url = eval(s, dialog, "return document.querySelector('#conn-url').textContent;");
    shown_url = unquoted(url);
    auto sch = eval(s, dialog, "return document.querySelector('#conn-scheme').textContent;");
    scheme = unquoted(sch);

    std::string dialog_ids = find_window("连接信息");
    std::string dialog_xid = dialog_ids.substr(0, dialog_ids.find('\n'));
    if (dialog_xid.empty()) return ADD_FAILURE() << "the dialog is not on screen";
    run_capture(xdo + "windowfocus --sync " + dialog_xid + " key Escape");
    closed = poll_until([&] { return !s.has_window(dialog); }, 30s) ? "closed" : "still open";
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(warning, "此连接未加密，请勿在此网站输入密码或其他敏感信息。");
  EXPECT_EQ(shown_url, address);
  EXPECT_EQ(scheme, "HTTP");
  EXPECT_EQ(closed, "closed") << "Escape did not close the dialog";
}

// The viewer of a page-source tab draws the page's lines, numbered, as text: markup in the page
// shows as its characters, a CR LF ends a line like a line feed, and the last line needs none.
TEST_F(GuiTest, PageSourceViewerDrawsThePageLines) {
  const std::string body = "<p>ab</p>\n\xE4\xB8\xAD\xE6\x96\x87\r\nx";
  PageServer server({{"/p.html", body}});
  std::string drawn;
  int code = run_program(
      [&](kes::platform::Shell& s) {
        auto win = opened_browser_window(s);
        if (!win) return;
        auto lines = wait_until(
            s, *win,
            "const rows = [...document.querySelectorAll('#view-source .view-source-line')];"
            "if (rows.length < 3) return null;"
            "return rows.map((r) => r.querySelector('.view-source-number').textContent + ' ' +"
            "  r.querySelector('.view-source-text').textContent).join('|') + '|' +"
            "  document.querySelectorAll('#view-source .view-source-text p').length;");
        if (!lines) return ADD_FAILURE() << lines.error();
        auto text = kes::json::parse(*lines);
        drawn = text && text->is_string() ? text->as_string() : *lines;
      },
      {"view-source:" + server.url("/p.html")});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(drawn, "1 <p>ab</p>|2 \xE4\xB8\xAD\xE6\x96\x87|3 x|0");
  EXPECT_TRUE(server.requested("/p.html"));
}

// Outside titles are text: markup in a title names the window and the tab as written and runs
// nothing; the page's red icon is drawn in its tab.
TEST_F(GuiTest, PageTitlesAreTextAndThePageIconShowsInItsTab) {
  const std::string hostile = "<img src=x onerror=\"window.__kesRan=1;document.title='ran'\">";
  PageServer server(
      {{"/b.html",
        "<!doctype html><title>&lt;b&gt;x&lt;/b&gt;</title><link rel=icon href=/red.png><p>b"},
       {"/red.png", solid_png(16, 16, {255, 0, 0})},
       {"/img.html", "<!doctype html><title>" + hostile + "</title><p>img"}});
  bool named_b = false, named_img = false;
  int red_pixels = -1;
  std::string tab_text, ran;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto started = browser_with_first_tab(s);
    if (!started) return;
    const std::string w = started->window;
    // Whole on the screen, so that the grab holds the tab strip.
    (void)s.set_window_size(w, {1000, 700});
    auto b = kes::app::create_tab(state, w, server.url("/b.html"), true);
    if (!b) return ADD_FAILURE() << b.error();
    named_b = wait_for_window_name(display_, "<b>x</b> - Kestrova");
    auto icon = wait_until(s, w,
                           "const i = document.querySelector('.tab[data-active=\"true\"] img');"
                           "return i && i.complete && i.naturalWidth === 16;");
    if (!icon) return ADD_FAILURE() << icon.error();
    auto strip = page_box(s, w, "#tab-strip");
    auto inset = chrome_inset(s, w);
    if (!strip || !inset) return ADD_FAILURE() << "the tab strip cannot be measured";
    // Painting follows the load: grab until the icon is on screen.
    poll_until(
        [&] {
          auto g = s.window_geometry(w);
          auto shot = grab_root(display_, dir_ / "root.png");
          if (!g || !shot) return false;
          int count = 0;
          int x0 = int(g->inner_position.x + strip->left),
              y0 = int(g->inner_position.y + *inset + strip->top);
          for (int y = std::max(0, y0); y < std::min(shot->height, y0 + int(strip->height)); ++y)
            for (int x = std::max(0, x0); x < std::min(shot->width, x0 + int(strip->width)); ++x)
              if (is_colour(shot->at(x, y), {255, 0, 0})) ++count;
          red_pixels = count;
          return count >= 200;
        },
        kPatience);

    auto img = kes::app::create_tab(state, w, server.url("/img.html"), true);
    if (!img) return ADD_FAILURE() << img.error();
    named_img = wait_for_window_name(display_, hostile + " - Kestrova");
    auto text = wait_until(s, w,
                           "const t = document.querySelector('.tab[data-active=\"true\"]');"
                           "return t && !t.querySelector('[onerror]') && t.textContent.includes("
                           "'onerror') ? t.querySelector('.tab-title').textContent : null;");
    tab_text = text ? *text : text.error();
    auto r = eval(s, w,
                  "return [window.__kesRan === undefined, "
                  "document.querySelectorAll('[onerror], img[src=\"x\"]').length];");
    ran = r ? *r : r.error();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(named_b) << "no window named \"<b>x</b> - Kestrova\"";
  // The icon is 16 x 16: nearly all of its 256 pixels are on screen in the strip.
  EXPECT_GE(red_pixels, 200) << "red pixels in the tab strip";
  EXPECT_TRUE(named_img) << "no window named after the title's markup";
  EXPECT_EQ(tab_text, kes::json::to_string(kes::json::Value(hostile)));
  EXPECT_EQ(ran, "[true,0]") << "the title's markup ran or was built";
}

// A typed address nobody answers shows the error page; once a server listens there, Ctrl+R from
// the menu bar loads it in the same tab.
TEST_F(GuiTest, AnUnreachableAddressShowsTheErrorPageAndCtrlRLoadsItOnceUp) {
  const int port = closed_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string error_url, reloaded, tab_url;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto started = browser_with_first_tab(s);
    if (!started) return;
    const std::string w = started->window;
    const std::string xid = started->xid;
    const std::string tab = started->tab;
    // Typed into the new-tab page's address field, which holds the keyboard.
    if (!wait_until(s, w, "return document.activeElement?.id === 'address-input';")) return;
    const std::string xdo = "DISPLAY=" + display_ + " xdotool ";
    run_capture(xdo + "windowfocus --sync " + xid + " type --delay 5 '" + url + "'");
    run_capture(xdo + "key Return");
    auto shown = wait_until(s, w,
                            "const e = document.querySelector('#error-page #error-url');"
                            "return e && e.textContent;");
    error_url = shown ? *shown : shown.error();
    if (!shown) {
      for (const auto& t : kes::app::window_tabs(state, w))
        error_url += "\ntab " + t.id + " " + t.url + " kind " + t.page_kind.value_or("-") +
                     (t.loading ? " loading" : "");
      return;
    }
    PageServer server(
        std::map<std::string, std::string>{{"/", "<!doctype html><title>Up</title><p>up"}}, port);
    run_capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + xid +
                " key --clearmodifiers ctrl+r 2>&1");
    reloaded = wait_for_window_name(display_, "Up - Kestrova") ? "Up" : "not reloaded";
    for (const auto& t : kes::app::window_tabs(state, w))
      if (t.id == tab)
        tab_url = t.url + (t.page_kind && !t.page_kind->empty() ? " " + *t.page_kind : "");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(error_url, kes::json::to_string(kes::json::Value(url)));
  EXPECT_EQ(reloaded, "Up") << "Ctrl+R did not load the address once it answered";
  EXPECT_EQ(tab_url, url);
}

// Opened from the command line, where no check runs before the load, an address whose server
// cannot be reached shows the same error page as a typed one once the engine gives up on it.
TEST_F(GuiTest, AnUnreachableAddressFromTheCommandLineShowsTheErrorPage) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/";
  std::string error_url;
  int code = run_program(
      [&](kes::platform::Shell& s) {
        auto win = opened_browser_window(s);
        if (!win) return;
        auto shown = wait_until(s, *win,
                                "const e = document.querySelector('#error-page #error-url');"
                                "return e && e.textContent;");
        error_url = shown ? *shown : shown.error();
      },
      {url});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(error_url, kes::json::to_string(kes::json::Value(url)));
}

// The content rectangle stored for the tab views is the region the chrome page measures, moved
// down by the menu bar; the find bar takes its own height off the region's bottom.
TEST_F(GuiTest, TheStoredContentRectIsTheMeasuredRegionAndTheFindBarTakesItsHeight) {
  PageServer server(
      std::map<std::string, std::string>{{"/p.html", "<!doctype html><title>P</title><p>find me"}});
  ContentRect want_before, stored_before, want_after, stored_after;
  double find_bar = -1;
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto started = browser_with_first_tab(s);
    if (!started) return;
    const std::string w = started->window;
    const std::string xid = started->xid;
    auto tab = kes::app::create_tab(state, w, server.url("/p.html"), true);
    if (!tab) return ADD_FAILURE() << tab.error();
    if (!wait_for_window_name(display_, "P - Kestrova")) return ADD_FAILURE() << "no page";
    // The rectangle the chrome page measures now, as the native side should hold it.
    auto expected = [&]() -> std::optional<ContentRect> {
      auto region = page_box(s, w, "[data-content-region]");
      auto inset = chrome_inset(s, w);
      if (!region || !inset) return std::nullopt;
      return ContentRect{int(std::lround(region->left)), int(std::lround(region->top + *inset)),
                         int(std::lround(region->width)), int(std::lround(region->height))};
    };
    auto settle = [&](ContentRect& want, ContentRect& stored, const std::function<bool()>& done) {
      poll_until(
          [&] {
            auto g = s.window_geometry(w);
            auto e = expected();
            if (!g || !e) return false;
            want = *e;
            stored = stored_content_rect(w, int(g->inner_size.width));
            return stored == want && done();
          },
          kPatience);
    };
    settle(want_before, stored_before, [] { return true; });
    run_capture("DISPLAY=" + display_ + " xdotool windowfocus --sync " + xid +
                " key --clearmodifiers ctrl+f 2>&1");
    auto bar = page_box(s, w, "#find-bar");
    if (!bar) return ADD_FAILURE() << "Ctrl+F opened no find bar";
    find_bar = bar->height;
    settle(want_after, stored_after, [&] { return want_after.height < want_before.height; });
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(stored_before, want_before);
  EXPECT_GT(stored_before.top, 76);
  EXPECT_EQ(stored_after, want_after);
  EXPECT_GT(find_bar, 0);
  EXPECT_EQ(stored_after.top, stored_before.top);
  EXPECT_EQ(stored_after.height, stored_before.height - int(std::lround(find_bar)));
}

// A new user's first minutes against a local site: a typed address, find in page, a link, Back
// and Forward with the keys, a link that downloads, a pasted script address and a page that
// sends itself to the program's own front end. Each step is checked as it is drawn.
TEST_F(GuiTest, EverydayBrowsingFollowsLinksHistoryFindAndDownloads) {
  std::string file(200 * 1024, 'x');
  PageServer server(std::map<std::string, std::string>{
      {"/index.html",
       "<!doctype html><meta charset=utf-8><title>Home Page</title>"
       "<p><a id=b href='b.html'>Go to page B</a></p>"
       "<p><a id=blank href='b.html' target=_blank>B in a new tab</a></p>"
       "<p><a id=file href='file.bin'>file.bin</a></p><p>needle one, needle two</p>"},
      {"/b.html", "<!doctype html><meta charset=utf-8><title>页面 B</title><p>page b</p>"},
      {"/file.bin", file},
      {"/own.html",
       "<!doctype html><meta charset=utf-8><title>Own page</title><p>own</p><script>"
       "location.href = 'kes://app/index.html';"
       "setTimeout(() => { location.href = '/after.html'; }, 500);</script>"},
      {"/after.html", "<!doctype html><title>After</title><p>after</p>"}});
  const std::string index = server.url("/index.html"), b = server.url("/b.html");
  std::map<std::string, std::string> seen;
  auto note = [&](const std::string& step, const kes::Result<std::string>& r) {
    seen[step] = r ? *r : r.error();
  };
  int code = run_program([&](kes::platform::Shell& s) {
    auto& state = kes::app::app_state();
    auto d = key_driver_at_address(s);
    if (!d) return;
    const std::string& w = d->window;
    auto chrome_shows = [&](const std::string& want_url_end, bool back, bool forward) {
      return wait_until(
          s, w,
          "const a = document.getElementById('address-input').value;"
          "const b = !document.getElementById('nav-back').disabled;"
          "const f = !document.getElementById('nav-forward').disabled;"
          "return a.endsWith(" +
              kes::platform::js_string(want_url_end) + ") && b === " + (back ? "true" : "false") +
              " && f === " + (forward ? "true" : "false") + " && [a, b, f].join(' ');");
    };

    d->type(index);
    if (find_window("Home Page - Kestrova").empty()) return ADD_FAILURE() << "index did not load";
    auto tab = kes::app::active_tab_id(state, w);
    if (!tab) return ADD_FAILURE() << "no active tab";

    // Find: both matches of one text node count, and Return steps to the second.
    d->key("ctrl+f");
    if (auto r = wait_until(s, w, "return document.activeElement.id === 'find-input';"); !r)
      return ADD_FAILURE() << r.error();
    run_capture(d->xdo() + "type --delay 5 needle 2>&1");
    note("find", wait_until(s, w,
                            "const c = document.getElementById('find-count').textContent;"
                            "return c === '1/2' && c;"));
    run_capture(d->xdo() + "key Return 2>&1");
    note("find next", wait_until(s, w,
                                 "const c = document.getElementById('find-count').textContent;"
                                 "return c === '2/2' && c;"));
    run_capture(d->xdo() + "key Escape 2>&1");

    // A click on a link: the bar, Back and the window follow the page.
    if (auto e = click_in_page(s, *d, *tab, "#b"); !e.empty()) return ADD_FAILURE() << e;
    note("link", chrome_shows("/b.html", true, false));
    seen["link window"] = find_window("页面 B - Kestrova").empty() ? "not named" : "页面 B";
    d->key("alt+Left");
    note("back", chrome_shows("/index.html", false, true));
    seen["back window"] = find_window("Home Page - Kestrova").empty() ? "not named" : "Home Page";
    d->key("alt+Right");
    note("forward", chrome_shows("/b.html", true, false));
    d->key("alt+Left");
    if (auto r = chrome_shows("/index.html", false, true); !r) return ADD_FAILURE() << r.error();
    if (find_window("Home Page - Kestrova").empty()) return ADD_FAILURE() << "not back on Home";

    // A link whose answer is a file: the downloads popup lists it, the tab stays as it was.
    if (auto e = click_in_page(s, *d, *tab, "#file"); !e.empty()) return ADD_FAILURE() << e;
    const std::string popup = wait_for_window_labelled(s, "popup-downloads");
    if (popup.empty()) return ADD_FAILURE() << "no downloads popup";
    note("downloads popup",
         wait_until(s, popup,
                    "const t = document.body.innerText;"
                    "return t.includes('file.bin') && !t.includes(\"can't be shown\") && t;"));
    auto tab_title = [&] {
      for (const auto& t : kes::app::window_tabs(state, w))
        if (t.id == *tab) return t.title;
      return std::string("no tab");
    };
    seen["title after download"] = tab_title();
    seen["window after download"] =
        find_window("Home Page - Kestrova").empty() ? "not named" : "Home Page";

    // A pasted script address runs nowhere: the bar refuses it like text that is no address.
    d->key("ctrl+l");
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type("javascript:document.title='X'");
    note("script address", wait_until(s, w,
                                      "return document.getElementById('address-input')"
                                      ".getAttribute('aria-invalid') === 'true' && 'refused';"));
    note("page title", eval(s, *tab, "return document.title;"));
    seen["window after script"] =
        find_window("Home Page - Kestrova").empty() ? "not named" : "Home Page";

    // A page that sends itself to the front end stays itself until it goes on by itself.
    d->key("ctrl+l");
    if (auto r = d->address_focused(); !r) return ADD_FAILURE() << r.error();
    d->type(server.url("/own.html"));
    if (find_window("After - Kestrova").empty()) return ADD_FAILURE() << "own.html never went on";
    note("own page", eval(s, *tab,
                          "return [location.pathname, document.title,"
                          " !!document.getElementById('address-input')].join(' ');"));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen["find"], "\"1/2\"");
  EXPECT_EQ(seen["find next"], "\"2/2\"");
  EXPECT_EQ(seen["link"], "\"" + b + " true false\"");
  EXPECT_EQ(seen["link window"], "页面 B");
  EXPECT_EQ(seen["back"], "\"" + index + " false true\"");
  EXPECT_EQ(seen["back window"], "Home Page");
  EXPECT_EQ(seen["forward"], "\"" + b + " true false\"");
  EXPECT_EQ(seen["downloads popup"].find("file.bin") != std::string::npos, true)
      << seen["downloads popup"];
  EXPECT_EQ(seen["title after download"], "Home Page");
  EXPECT_EQ(seen["window after download"], "Home Page");
  EXPECT_EQ(seen["script address"], "\"refused\"");
  EXPECT_EQ(seen["page title"], "\"Home Page\"");
  EXPECT_EQ(seen["window after script"], "Home Page");
  EXPECT_EQ(seen["own page"], "\"/after.html After false\"");

  // Every visit has its own row with its own title; going back and forth added none.
  const fs::path db = home_ / ".local/share/com.kesoft.kes/1/user/history.db";
  std::string rows = run_capture("sqlite3 -separator ' | ' " + db.string() +
                                 " 'select url, title from history order by id' 2>&1");
  EXPECT_EQ(rows, index + " | Home Page\n" + b + " | 页面 B\n" + server.url("/own.html") +
                      " | Own page\n" + server.url("/after.html") + " | After\n");
}
