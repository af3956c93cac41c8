#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tab/navigate.h"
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
            (std::vector<std::string>{
                R"(tab://state win-1 {"id":"tab-2","muted":true,"pinned":false,"zoom":1.0})",
                R"(tab://state win-1 {"id":"tab-3","muted":true,"pinned":false,"zoom":1.0})",
                "tab://loading win-1 {\"id\":\"tab-2\",\"loading\":false}"}));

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

  // The items act on the window that holds the menu's tab wherever the focus is: here a window
  // that is no browser window has it, as a page or no window at all would.
  const std::string second = window();
  tab(second, "https://e.com/");
  tab(second, "https://f.com/");
  const auto ids = tab_ids(second);
  ASSERT_TRUE(shell.create_window({.label = "other"}));
  ASSERT_FALSE(win::focused_browser_window(state));
  shell.clear_calls();
  tab::handle_tab_context_menu(state, "tab-ctx-copy-url-" + ids[0]);
  EXPECT_EQ(shell.clipboard_read("UTF8_STRING")->value().bytes, "https://e.com/");
  tab::handle_tab_context_menu(state, "tab-ctx-pin-" + ids[1]);
  tab::handle_tab_context_menu(state, "tab-ctx-mute-" + ids[1]);
  EXPECT_TRUE(tab::tab_mute_pin_state(state, second, ids[1]).pinned);
  EXPECT_TRUE(tab::tab_mute_pin_state(state, second, ids[1]).muted);
  shell.clear_calls();
  tab::handle_tab_context_menu(state, "tab-ctx-reload-" + ids[1]);
  EXPECT_EQ(events(), std::vector<std::string>{"win://reload " + second +
                                               " {\"hard\":false,\"id\":\"" + ids[1] + "\"}"});
  tab::handle_tab_context_menu(state, "tab-ctx-close-" + ids[0]);
  EXPECT_EQ(tab_ids(second), std::vector<std::string>{ids[1]});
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
  EXPECT_EQ(events(),
            (std::vector<std::string>{
                R"(tab://state win-1 {"id":"tab-2","muted":false,"pinned":false,"zoom":1.1})",
                "win://find win-1 {}", "win://reload win-1 {\"hard\":true}"}));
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

// ---- Navigation --------------------------------------------------------------------------

class TabNav : public testing::TabsFixture {
 protected:
  // Every address is reachable: no test asks the network.
  void SetUp() override {
    TabsFixture::SetUp();
    tab::ConnectionCheck reachable;
    reachable.classify = [](const std::string&) {
      return std::optional<page_load::LoadFailureDetails>();
    };
    tab::set_connection_check(reachable);
  }
  void TearDown() override {
    tab::set_connection_check({});
    TabsFixture::TearDown();
  }
  records::Tab record(const std::string& w, const std::string& id) {
    for (const auto& t : app::window_tabs(state, w))
      if (t.id == id) return t;
    ADD_FAILURE() << "no tab " << id;
    return {};
  }
  std::vector<std::string> urls_navigated(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& c : shell.calls_of("navigate"))
      if (c.label == id) out.push_back(c.detail);
    return out;
  }
  Result<bool> go(const std::string& w, const std::string& id, const std::string& text,
                  tab::RecordVisit record = tab::RecordVisit::Yes) {
    auto r = tab::navigate_tab(state, w, id, text, "https", record);
    drain();
    return r;
  }
};

TEST_F(TabNav, NavigationTable) {
  struct Case {
    std::string text;
    bool handled;
    std::string title, page_kind, url;
    bool has_view, visible, source_view;
  };
  const std::vector<Case> cases = {
      {"", true, "新标签页", "blank", "", false, false, false},
      {"about:config", true, "常用", "", "about:config", false, false, false},
      {"view-source:https://a.example/p", true, "源代码", "", "view-source:https://a.example/p",
       true, false, true},
      {"b.example/x", true, "b.example", "", "https://b.example/x", true, true, false},
      {"a b", false, "", "", "", true, true, false},
  };
  for (const auto& c : cases) {
    std::string w = window();
    auto t = tab(w, "https://start.example/");
    shell.clear_calls();
    auto r = go(w, t.id, c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.handled) << c.text;
    EXPECT_EQ(shell.has_webview(t.id), c.has_view) << c.text;
    EXPECT_EQ(visible(t.id), c.visible) << c.text;
    auto in_source = state.view_source_views.with(
        [&](std::set<std::string>& ids) { return ids.count(t.id) == 1; });
    EXPECT_EQ(*in_source, c.source_view) << c.text;
    auto rec = record(w, t.id);
    if (!c.handled) {
      EXPECT_TRUE(events().empty()) << c.text;
      EXPECT_EQ(rec.url, "https://start.example/");
      EXPECT_FALSE(rec.loading);
      continue;
    }
    EXPECT_EQ(rec.url, c.url) << c.text;
    EXPECT_TRUE(rec.loading) << c.text;
    auto names = event_names();
    ASSERT_GE(names.size(), 3u) << c.text;
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
              (std::vector<std::string>{"tab://title", "tab://favicon", "tab://url"}));
    json::Object url_event;
    url_event.set("id", json::Value(t.id));
    url_event.set("page_kind", json::Value(c.page_kind));
    url_event.set("plugin_id", json::Value(std::string()));
    url_event.set("url", json::Value(c.url));
    EXPECT_EQ(events()[2], "tab://url " + w + " " + json::to_string(json::Value(url_event)));
    EXPECT_EQ(events()[0],
              "tab://title " + w + " {\"id\":\"" + t.id + "\",\"title\":\"" + c.title + "\"}");
  }
}

// Script addresses and the program's own pages never become a tab's page, however they are
// spelt: typed into the address bar they answer like text that is no address, and a new tab
// asked for them is a blank one.
TEST_F(TabNav, ScriptAndOwnPageAddressesAreRefused) {
  const char* addresses[] = {"javascript:document.title='X'",
                             "  JavaScript:alert(1)",
                             "java\tscript:alert(1)",
                             "\x01javascript:void 0",
                             "kes://app/index.html",
                             " KES://app/index.html#/settings",
                             "kes:index.html"};
  for (const char* text : addresses) {
    std::string w = window();
    auto t = tab(w, "https://start.example/");
    shell.clear_calls();
    auto r = go(w, t.id, text);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(*r) << text;
    EXPECT_EQ(record(w, t.id).url, "https://start.example/") << text;
    EXPECT_TRUE(shell.calls_of("eval").empty()) << text;
    EXPECT_TRUE(urls_navigated(t.id).empty()) << text;

    auto opened = app::create_tab(state, w, text, true);
    ASSERT_TRUE(opened) << text;
    EXPECT_EQ(opened->page_kind, std::optional<std::string>("blank")) << text;
    EXPECT_FALSE(shell.has_webview(opened->id)) << text;
  }
}

TEST_F(TabNav, TabOutsideTheNamedWindowChangesNothing) {
  std::string w1 = window();
  std::string w2 = window();
  auto t = tab(w1, "https://a.example/");
  shell.clear_calls();
  auto r = go(w2, t.id, "https://b.example/");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(record(w1, t.id).url, "https://a.example/");
  EXPECT_TRUE(urls_navigated(t.id).empty());
}

TEST_F(TabNav, RecordFlagDecidesTheOwnHistory) {
  std::string w = window();
  auto t = tab(w, "https://a.example/");
  ASSERT_TRUE(go(w, t.id, "https://b.example/"));
  ASSERT_TRUE(go(w, t.id, "https://c.example/", tab::RecordVisit::No));
  auto rec = record(w, t.id);
  ASSERT_EQ(rec.tab_history.size(), 2u);
  EXPECT_EQ(rec.tab_history[1].url, "https://b.example/");
  EXPECT_EQ(rec.tab_history[1].kind, records::NavKind::User);
  EXPECT_EQ(rec.tab_history_index, 1u);
}

TEST_F(TabNav, BuiltInPageDropsTheViewAndWebPageBuildsItAgain) {
  std::string w = window();
  auto t = tab(w, "https://a.example/");
  ASSERT_TRUE(go(w, t.id, "about:config"));
  EXPECT_FALSE(shell.has_webview(t.id));
  auto inset = state.tab_insets.with(
      [&](std::map<std::string, double>& insets) { return insets.count(t.id); });
  EXPECT_EQ(*inset, 0u);
  ASSERT_TRUE(go(w, t.id, "https://b.example/"));
  ASSERT_TRUE(shell.has_webview(t.id));
  EXPECT_EQ(shell.webview(t.id)->url, "https://b.example/");
  EXPECT_TRUE(visible(t.id));
}

TEST_F(TabNav, FailuresAfterTheRecordChangedEndTheLoading) {
  std::string w = window();
  auto t = tab(w, "https://a.example/");
  shell.clear_calls();
  // A page-source view is pointed at its page at once: the refusal is the reply.
  shell.fail_next("navigate", "refused");
  auto r = go(w, t.id, "view-source:https://b.example/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "refused");
  auto rec = record(w, t.id);
  EXPECT_EQ(rec.url, "view-source:https://b.example/");
  EXPECT_FALSE(rec.loading);
  EXPECT_EQ(events().back(), "tab://loading " + w + R"( {"id":")" + t.id + R"(","loading":false})");

  // A web page's view is pointed at it after the check: the reply came already.
  shell.clear_calls();
  shell.fail_next("navigate", "refused");
  ASSERT_TRUE(go(w, t.id, "https://b.example/"));
  EXPECT_FALSE(record(w, t.id).loading);
  EXPECT_EQ(event_names().back(), "tab://loading");

  // The deferred build of a tab without a view fails: the loading ends as well.
  ASSERT_TRUE(go(w, t.id, "about:config"));
  shell.clear_calls();
  shell.fail_next("create_webview", "no engine");
  ASSERT_TRUE(go(w, t.id, "https://c.example/"));
  EXPECT_FALSE(record(w, t.id).loading);
  EXPECT_EQ(event_names().back(), "tab://loading");
}

// A connection check that holds every classification until released.
class HeldCheck {
 public:
  tab::ConnectionCheck check(std::vector<std::string>& reported) {
    tab::ConnectionCheck c;
    c.classify = [this](const std::string& target) -> std::optional<page_load::LoadFailureDetails> {
      std::unique_lock lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      if (target.find("down.example") == std::string::npos) return std::nullopt;
      page_load::LoadFailureDetails failure;
      failure.cause = "unreachable";
      return failure;
    };
    c.report = [&reported](app::AppState&, const std::string& w, const std::string& id,
                           const page_load::LoadFailureDetails& failure) {
      reported.push_back(w + " " + id + " " + failure.cause);
    };
    return c;
  }
  void wait_for(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool released_ = false;
};

TEST_F(TabNav, TheCheckRunsOffTheMainThreadAndANewerNavigationWins) {
  std::string w = window();
  auto t = tab(w, "https://a.example/");
  std::vector<std::string> reported;
  HeldCheck held;
  tab::set_connection_check(held.check(reported));
  shell.clear_calls();

  // The reply comes while the check is still running; the record already names the new address.
  auto first =
      tab::navigate_tab(state, w, t.id, "https://down.example/", "https", tab::RecordVisit::Yes);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  EXPECT_EQ(record(w, t.id).url, "https://down.example/");
  EXPECT_EQ(record(w, t.id).tab_history.back().url, "https://down.example/");
  auto second =
      tab::navigate_tab(state, w, t.id, "https://b.example/", "https", tab::RecordVisit::Yes);
  ASSERT_TRUE(second);
  held.wait_for(1);
  held.release();
  drain();
  // The first check's failure came back after the second navigation: dropped.
  EXPECT_TRUE(reported.empty());
  EXPECT_EQ(urls_navigated(t.id), (std::vector<std::string>{"https://b.example/"}));

  ASSERT_TRUE(go(w, t.id, "https://down.example/"));
  EXPECT_EQ(reported, (std::vector<std::string>{w + " " + t.id + " unreachable"}));
  EXPECT_EQ(urls_navigated(t.id).size(), 1u);

  // Built-in pages and page-source views are not checked.
  ASSERT_TRUE(go(w, t.id, "view-source:https://down.example/"));
  EXPECT_EQ(urls_navigated(t.id).back(), "https://down.example/");
  EXPECT_EQ(reported.size(), 1u);
}

TEST_F(TabNav, BackAndForward) {
  std::string w = window();
  auto t = tab(w, "about:config");
  ASSERT_TRUE(go(w, t.id, "https://a.example/"));
  ASSERT_TRUE(go(w, t.id, "https://b.example/"));
  auto index = [&] { return record(w, t.id).tab_history_index; };
  auto scripts = [&] {
    auto v = shell.webview(t.id);
    return v ? v->evaluated : std::vector<std::string>{};
  };
  ASSERT_EQ(index(), 2u);

  // Web page to web page: the page's history moves, and the index at once.
  ASSERT_TRUE(tab::go_back(state, t.id));
  EXPECT_EQ(scripts().back(), "history.back();");
  EXPECT_EQ(index(), 1u);
  // Web page back to a built-in page: the tab is navigated there and loses its view.
  ASSERT_TRUE(tab::go_back(state, t.id));
  drain();
  EXPECT_FALSE(shell.has_webview(t.id));
  EXPECT_EQ(record(w, t.id).url, "about:config");
  EXPECT_EQ(index(), 0u);
  // The front end: nothing before it.
  ASSERT_TRUE(tab::go_back(state, t.id));
  EXPECT_EQ(index(), 0u);
  EXPECT_EQ(record(w, t.id).tab_history.size(), 3u);  // going back recorded nothing

  // Built-in page forward to a web page: navigated, the view built again.
  ASSERT_TRUE(tab::go_forward(state, t.id));
  drain();
  EXPECT_TRUE(shell.has_webview(t.id));
  EXPECT_EQ(index(), 1u);
  ASSERT_TRUE(tab::go_forward(state, t.id));
  EXPECT_EQ(scripts().back(), "history.forward();");
  EXPECT_EQ(index(), 2u);
  // The last entry: nothing after it.
  std::size_t ran = scripts().size();
  ASSERT_TRUE(tab::go_forward(state, t.id));
  EXPECT_EQ(scripts().size(), ran);
  EXPECT_EQ(index(), 2u);
  // Unknown tabs do nothing.
  EXPECT_TRUE(tab::go_back(state, "tab-99"));
}

TEST_F(TabNav, Reload) {
  std::string w = window();
  auto web = tab(w, "https://a.example/");
  auto page = std::filesystem::temp_directory_path() /
              ("kes-reload-" + std::to_string(::getpid()) + ".html");
  { std::ofstream(page) << "<p>x</p>"; }
  auto file = tab(w, "file://" + page.string());
  std::filesystem::remove(page);
  auto internal = tab(w, "about:config");
  auto modes = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& c : shell.calls_of("reload"))
      if (c.label == id) out.push_back(c.detail);
    return out;
  };
  ASSERT_TRUE(tab::reload_tab(state, web.id, tab::ReloadKind::Normal));
  ASSERT_TRUE(tab::reload_tab(state, web.id, tab::ReloadKind::Hard));
  EXPECT_EQ(modes(web.id), (std::vector<std::string>{"normal", "bypass-cache"}));
  ASSERT_TRUE(shell.has_webview(file.id));
  ASSERT_TRUE(tab::reload_tab(state, file.id, tab::ReloadKind::Normal));
  EXPECT_EQ(modes(file.id), (std::vector<std::string>{"bypass-cache"}));
  ASSERT_TRUE(tab::reload_tab(state, internal.id, tab::ReloadKind::Hard));
  EXPECT_TRUE(modes(internal.id).empty());
  // Only the plain reload reports its failure.
  shell.fail_next("reload", "gone");
  EXPECT_FALSE(tab::reload_tab(state, web.id, tab::ReloadKind::Normal));
  shell.fail_next("reload", "gone");
  EXPECT_TRUE(tab::reload_tab(state, web.id, tab::ReloadKind::Hard));
}

}  // namespace
}  // namespace kes
