#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tab/pages.h"
#include "tab/tab.h"
#include "tabs_fixture.h"
#include "util/base64.h"

namespace kes {
namespace {

TEST(TabPages, DefaultTitles) {
  struct Case {
    std::string url, title;
  };
  const std::vector<Case> cases = {
      {"", "新标签页"},
      {"about:blank", "新标签页"},
      {"about:todos", "待办事项"},
      {"about:config", "常用"},
      {"about:clipboard/list", "剪贴板数据"},
      {"about:history/delete", "清除历史记录"},
      {"about:history/2024", "about:history/2024"},
      {"about:bookmarks/12", "书签管理器"},
      {"view-source:https://a.com/", "源代码"},
      {"about:unknown", "about:unknown"},
      {"https://example.com:8443/a?b", "example.com"},
      {"http://[::1]:8080/", "[::1]"},
      {"file:///home/u/Report.PDF", "Report.PDF"},
      {"file:///home/u/dir/", "dir"},
      {"file:///home/u/a%20b.txt", "a%20b.txt"},
      {"data:text/plain,hi", "data:text/plain,hi"},
      {"weird://a://b", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(tab::title_for_url(c.url), c.title) << c.url;
  EXPECT_EQ(tab::file_title("/"), "/");
}

TEST(TabPages, BuiltInPagesAndWebViewAddresses) {
  EXPECT_TRUE(tab::is_internal_url("about:history"));
  EXPECT_TRUE(tab::is_internal_url("about:history/x"));
  EXPECT_TRUE(tab::is_internal_url("view-source:x"));
  EXPECT_FALSE(tab::is_internal_url("about:blank"));
  EXPECT_FALSE(tab::is_internal_url("About:history"));
  EXPECT_EQ(tab::webview_url("https://a.com"), "https://a.com/");
  EXPECT_EQ(tab::webview_url("not an address"), "about:blank");
  EXPECT_EQ(tab::address_for_log("https://u:secret@a.com/p@x"), "https://a.com/p@x");
  EXPECT_EQ(tab::address_for_log("https://a.com/"), "https://a.com/");
}

std::string icon_of(std::string_view url, std::string_view kind, std::string_view formats) {
  auto icon = tab::file_favicon(url, kind, formats);
  if (!icon) return "none";
  auto svg = base64::decode(icon->substr(std::string_view("data:image/svg+xml;base64,").size()));
  std::string text(svg->begin(), svg->end());
  auto cls = text.find("class=\"bi bi-");
  auto fill = text.find("fill=\"");
  return text.substr(cls + 13, text.find('"', cls + 13) - cls - 13) + " " +
         text.substr(fill + 6, text.find('"', fill + 6) - fill - 6);
}

TEST(TabPages, FileAndFolderIcons) {
  struct Case {
    std::string url, kind, formats, icon;
  };
  const std::string dflt = "jpg png gif webp";
  const std::vector<Case> cases = {
      {"https://a.com/x.png", "", dflt, "none"},
      {"file:///home/u/", "folder", dflt, "folder-fill #60a5fa"},
      {"file:///home/u/README", "", dflt, "file-earmark #6b7280"},
      {"file:///home/u/a.", "", dflt, "file-earmark #6b7280"},
      {"file:///home/u/photo.JPG", "", "jpg png", "file-image-fill #6b7280"},
      {"file:///home/u/photo.jpg", "", "JPG", "file-earmark #6b7280"},
      {"file:///home/u/m.webm", "", dflt, "file-play-fill #6b7280"},
      {"file:///home/u/m.flac", "", dflt, "file-music-fill #6b7280"},
      {"file:///home/u/Report.PDF", "", dflt, "file-pdf-fill #6b7280"},
      {"file:///home/u/a.tar.gz", "", dflt, "file-zip-fill #6b7280"},
      {"file:///home/u/a.cpp", "", dflt, "file-earmark #6b7280"},
  };
  for (const auto& c : cases) EXPECT_EQ(icon_of(c.url, c.kind, c.formats), c.icon) << c.url;
  // The embedded icons are the published 16x16 SVGs.
  EXPECT_NE(tab::icon_svg("folder-fill").find("viewBox=\"0 0 16 16\""), std::string_view::npos);
  EXPECT_TRUE(tab::icon_svg("house").empty());
}

using TabOps = testing::TabsFixture;

TEST_F(TabOps, ZoomSteps) {
  std::string w = window();
  records::Tab t = tab(w, "https://a.com/");
  auto zoom = [&] { return app::window_tabs(state, w)[0].zoom; };
  std::vector<double> seen;
  for (int i = 0; i < 12; ++i) {
    tab::zoom_tab(state, w, t.id, "in");
    seen.push_back(zoom());
  }
  EXPECT_EQ(seen[0], 1.1);
  EXPECT_EQ(seen[1], 1.2100000000000002);
  EXPECT_EQ(seen[10], 2.853116706110003);
  EXPECT_EQ(seen[11], 3.0);
  EXPECT_EQ(shell.webview(t.id)->zoom, 3.0);
  for (std::string_view other : {"reset", "IN", ""}) {
    tab::zoom_tab(state, w, t.id, "in");
    tab::zoom_tab(state, w, t.id, other);
    EXPECT_EQ(zoom(), 1.0) << other;
  }
  for (int i = 0; i < 13; ++i) tab::zoom_tab(state, w, t.id, "out");
  EXPECT_EQ(zoom(), 0.3);
  // The page's own factor is stored as sent; the engine gets only factors above 0.
  tab::set_tab_zoom(state, w, t.id, 5);
  EXPECT_EQ(zoom(), 5);
  EXPECT_EQ(shell.webview(t.id)->zoom, 5);
  tab::set_tab_zoom(state, w, t.id, 0);
  EXPECT_EQ(zoom(), 0);
  EXPECT_EQ(shell.webview(t.id)->zoom, 5);
  // A missing tab: the web view is still zoomed from 1.0, nothing is stored.
  tab::zoom_tab(state, w, "tab-99", "in");
  EXPECT_EQ(app::window_tabs(state, w).size(), 1u);
}

TEST_F(TabOps, MuteStopAndPinTouchTheRecordAndTheView) {
  std::string w = window();
  records::Tab web = tab(w, "https://a.com/");
  records::Tab blank = tab(w, "");
  shell.clear_calls();
  tab::set_tab_muted(state, w, web.id, true);
  tab::set_tab_muted(state, w, blank.id, true);  // no view: stored, no script
  EXPECT_EQ(shell.webview(web.id)->evaluated.back(),
            "document.querySelectorAll('audio,video').forEach(function(e){e.muted=true;});");
  EXPECT_TRUE(app::window_tabs(state, w)[1].muted);
  EXPECT_EQ(shell.calls_of("eval").size(), 1u);

  (void)app::update_tab(state, w, web.id, [](records::Tab& t) { t.loading = true; });
  tab::stop_tab(state, w, web.id);
  tab::stop_tab(state, w, blank.id);  // no view: nothing, no event
  EXPECT_FALSE(app::window_tabs(state, w)[0].loading);
  EXPECT_EQ(events(),
            (std::vector<std::string>{"tab://loading win-1 {\"id\":\"tab-2\",\"loading\":false}"}));

  tab::toggle_tab_pinned(state, w, web.id);
  tab::toggle_tab_muted(state, w, web.id);
  auto s = tab::tab_mute_pin_state(state, w, web.id);
  EXPECT_TRUE(s.pinned);
  EXPECT_FALSE(s.muted);
  auto none = tab::tab_mute_pin_state(state, "win-9", web.id);
  EXPECT_FALSE(none.pinned || none.muted);
}

TEST_F(TabOps, ContextMenuIds) {
  std::string w = window();
  for (const char* u : {"https://a.com/", "https://b.com/", "https://c.com/", "https://d.com/"})
    tab(w, u);
  struct Case {
    std::string id;
    std::vector<std::string> tabs_after;
    std::string event;  // the window request it sends, if any
  };
  const std::vector<Case> cases = {
      {"tab-ctx-reload-hard-tab-3",
       {"tab-2", "tab-3", "tab-4", "tab-5"},
       "win://reload win-1 {\"hard\":true,\"id\":\"tab-3\"}"},
      {"tab-ctx-reload-tab-3",
       {"tab-2", "tab-3", "tab-4", "tab-5"},
       "win://reload win-1 {\"hard\":false,\"id\":\"tab-3\"}"},
      {"tab-ctx-unknown-tab-3", {"tab-2", "tab-3", "tab-4", "tab-5"}, ""},
      {"tab-ctx-close-right-tab-4", {"tab-2", "tab-3", "tab-4"}, ""},
      {"tab-ctx-close-others-tab-3", {"tab-3"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    shell.clear_calls();
    tab::handle_tab_context_menu(state, c.id);
    EXPECT_EQ(tab_ids(w), c.tabs_after);
    auto sent = events();
    if (c.event.empty()) {
      for (const auto& e : sent) EXPECT_EQ(e.rfind("win://", 0), std::string::npos);
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{c.event});
    }
  }
  tab::handle_tab_context_menu(state, "tab-ctx-copy-url-tab-3");
  EXPECT_EQ(shell.clipboard_read("UTF8_STRING")->value().bytes, "https://b.com/");
  tab::handle_tab_context_menu(state, "tab-ctx-pin-tab-3");
  EXPECT_TRUE(tab::tab_mute_pin_state(state, w, "tab-3").pinned);
  tab::handle_tab_context_menu(state, "tab-ctx-new-tab");
  EXPECT_EQ(tab_ids(w).size(), 2u);
  tab::handle_tab_context_menu(state, "tab-ctx-close-tab-3");
  EXPECT_EQ(tab_ids(w).size(), 1u);

  // Without a focused browser window only the new-tab item acts (it opens a window).
  ASSERT_TRUE(shell.create_window({.label = "other"}));
  tab::handle_tab_context_menu(state, "tab-ctx-close-" + tab_ids(w)[0]);
  EXPECT_EQ(tab_ids(w).size(), 1u);
}

TEST_F(TabOps, ActiveTabMenuActions) {
  std::string w = window();
  records::Tab t = tab(w, "https://a.com/");
  shell.clear_calls();
  tab::zoom_active_tab(state, "in");
  EXPECT_EQ(app::window_tabs(state, w)[0].zoom, 1.1);
  tab::request_find(state);
  tab::request_reload(state, std::nullopt, true);
  EXPECT_EQ(events(), (std::vector<std::string>{"win://find win-1 {}",
                                                "win://reload win-1 {\"hard\":true}"}));
  tab::print_active_tab(state);
  EXPECT_EQ(shell.calls_of("print").size(), 1u);
  tab::toggle_devtools(state);
  EXPECT_TRUE(shell.devtools_open(t.id));
  tab::toggle_devtools(state);  // open tools close again
  EXPECT_FALSE(shell.devtools_open(t.id));
  tab(w, "about:config");
  tab::print_active_tab(state);  // built-in pages are not printed
  EXPECT_EQ(shell.calls_of("print").size(), 1u);
}

TEST_F(TabOps, TheDeferredBuildShowsOnlyAStillWantedView) {
  std::string w = window();
  records::Tab t = tab(w, "about:config");
  auto navigate = [&](const std::string& to) {
    (void)app::update_tab(state, w, t.id, [&](records::Tab& x) {
      x.url = to;
      x.inner_url = to;
    });
  };
  navigate("https://a.com/");
  on_worker([&] { tab::lazy_build_webview(state, w, t.id, "https://a.com/", true); });
  EXPECT_TRUE(visible(t.id));

  // The tab went elsewhere while its view was being built: the view goes again.
  ASSERT_TRUE(shell.destroy_webview(t.id));
  shell.set_call_observer([&](const platform::HeadlessShell::Call& call) {
    if (call.op == "create_webview") navigate("https://b.com/");
  });
  on_worker([&] { tab::lazy_build_webview(state, w, t.id, "https://a.com/", true); });
  shell.set_call_observer(nullptr);
  drain();
  EXPECT_FALSE(shell.has_webview(t.id));

  // A failed build leaves the tab without a view.
  shell.fail_next("create_webview", "no engine");
  tab::lazy_build_webview(state, w, t.id, "https://b.com/", true);
  EXPECT_FALSE(shell.has_webview(t.id));
}

}  // namespace
}  // namespace kes
