/*
 * Checks what the webview code sends out and injects: link hints and page reports turned into
 * events, the guard that counts quick repeated starts of one address, and the script texts built
 * from queries, settings and window labels. The two small fixtures replace process-wide hooks
 * (event sink, tab finder, clock) with lambdas bound to the fixture and take them out again in
 * TearDown, so no test leaks a hook into the next. The later fixtures build on TabsFixture and
 * read results back from its shell, which records calls and events, and from the app state. In the
 * stepwise tests each step starts from the state the previous one left, so their order matters.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "events/events.h"
#include "json/json.h"
#include "tabs_fixture.h"
#include "webview/reports.h"
#include "webview/webview.h"

namespace kes::webview {
namespace {

struct Recorded {
  std::string name, target, payload;
};

class WebviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink captures this, so TearDown has to put the previous one back before recorded_ is
    // destroyed. The views are copied into strings because the records are read after the call has
    // returned.
    previous_ = events::set_sink(
        [this](std::string_view name, const events::Target& target, std::string_view payload_json) {
          recorded_.push_back({std::string(name), target.text(), std::string(payload_json)});
        });
  }
  void TearDown() override {
    events::set_sink(std::move(previous_));
    set_tab_window_finder(nullptr);
  }
  events::Sink previous_;
  std::vector<Recorded> recorded_;
};

TEST_F(WebviewTest, HrefHintGoesToTheTabsWindowOnly) {
  // Only tab-3 has a window, so of the three reports below the one for tab-9 finds no target and
  // sends nothing. That leaves two records; the empty address is still sent, as an empty string.
  set_tab_window_finder([](std::string_view tab) -> std::optional<std::string> {
    if (tab == "tab-3") return "win-1";
    return std::nullopt;
  });
  report_href_hint("tab-3", "https://example.com/a?b");
  report_href_hint("tab-3", "");
  report_href_hint("tab-9", "https://example.com/");
  ASSERT_EQ(recorded_.size(), 2u);
  EXPECT_EQ(recorded_[0].name, "tab://href-hint");
  EXPECT_EQ(recorded_[0].target, "win-1");
  EXPECT_EQ(recorded_[0].payload, R"({"href":"https://example.com/a?b","id":"tab-3"})");
  EXPECT_EQ(recorded_[1].payload, R"({"href":"","id":"tab-3"})");
}

TEST_F(WebviewTest, WithoutATabModelReportsAreDropped) {
  // No finder is installed here. This relies on TearDown clearing the one an earlier test may have
  // set.
  report_href_hint("tab-1", "x");
  EXPECT_TRUE(recorded_.empty());
}

// ---- Navigation-loop guard ---------------------------------------------------------------

class NavLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The guard reads its time from now_, so the tests move time by adding to it and never sleep.
    // The lambda captures this and must not outlive the fixture.
    set_nav_loop_clock([this] { return now_; });
  }
  void TearDown() override { set_nav_loop_clock(nullptr); }
  // Starts of `url` in tab-1, each `gap` after the previous one; the answers in order.
  std::vector<bool> starts(std::string_view url, int count, std::chrono::milliseconds gap) {
    std::vector<bool> out;
    for (int i = 0; i < count; ++i) {
      // The clock moves before the start, so the first start of a batch also lies one gap after
      // the last start of the batch before. Consecutive calls form one unbroken timeline.
      now_ += gap;
      out.push_back(detect_nav_loop(state_, "tab-1", url));
    }
    return out;
  }
  // Answers the position counted from 1, so 15 means the fifteenth start; 0 means that no start
  // was judged a loop.
  static int first_loop(const std::vector<bool>& answers) {
    for (std::size_t i = 0; i < answers.size(); ++i)
      if (answers[i]) return static_cast<int>(i) + 1;
    return 0;
  }
  app::AppState state_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(NavLoopTest, FifteenthQuickStartOfOneAddressIsALoop) {
  using std::chrono::milliseconds;
  // 4.999 s is four whole seconds: still a repeat.
  EXPECT_EQ(first_loop(starts("https://a.example/", 20, milliseconds(4999))), 15);
  // The loop's record is gone: the count starts afresh.
  auto record = state_.nav_loop_watch.with(
      [](std::map<std::string, app::NavLoopRecord>& watch) { return watch.count("tab-1"); });
  // This counts map entries for the key, not starts: starts 16 to 20 of the batch opened a new
  // record after the loop had removed the old one.
  EXPECT_EQ(*record, 1u);
}

TEST_F(NavLoopTest, FiveSecondsApartIsNeverALoop) {
  EXPECT_EQ(first_loop(starts("https://a.example/", 40, std::chrono::seconds(5))), 0);
}

TEST_F(NavLoopTest, AnotherAddressStartsTheCountAgain) {
  using std::chrono::seconds;
  // Ten starts, one of another address, then fifteen more. Were the ten still counted, the last
  // batch would report a loop at its fifth start instead of its fifteenth.
  EXPECT_EQ(first_loop(starts("https://a.example/", 10, seconds(1))), 0);
  EXPECT_EQ(first_loop(starts("https://b.example/", 1, seconds(1))), 0);
  // The first start of a.example after b counts 1; the 15th in a row is the loop.
  EXPECT_EQ(first_loop(starts("https://a.example/", 15, seconds(1))), 15);
}

TEST_F(NavLoopTest, TabsAreWatchedApart) {
  // Fourteen starts per tab stay one below the limit. With a count shared between the tabs, the
  // first call of the eighth round would already be the fifteenth start and fail the check.
  for (int i = 0; i < 14; ++i) {
    now_ += std::chrono::seconds(1);
    EXPECT_FALSE(detect_nav_loop(state_, "tab-1", "https://a.example/"));
    EXPECT_FALSE(detect_nav_loop(state_, "tab-2", "https://a.example/"));
  }
  EXPECT_TRUE(detect_nav_loop(state_, "tab-1", "https://a.example/"));
  EXPECT_TRUE(detect_nav_loop(state_, "tab-2", "https://a.example/"));
}

// ---- Script texts ------------------------------------------------------------------------

TEST(FindScript, QueryBecomesAJsonLiteral) {
  struct Case {
    std::string query, literal;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"line\nbreak\r\t\b\f", R"("line\nbreak\r\t\b\f")"},
      {std::string("x\x01y\x1f", 4), R"("x\u0001y\u001f")"},
      // "<" and U+2028 are escaped too; other text stays as typed.
      {"</script>\u2028中", R"("\u003c/script>\u2028中")"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_query_literal(c.query), c.literal) << c.query;
  std::string script = find_script("say \"hi\"");
  EXPECT_EQ(script.find("__QUERY__"), std::string::npos);
  // The literal brings its own quotes along, so the script text must not put another pair around
  // the place where it is inserted.
  EXPECT_NE(script.find(R"(var query = "say \"hi\"";)"), std::string::npos);
}

TEST(TextAutoScript, SettingsBecomeBooleans) {
  auto settings = json::parse(R"({"webview.text_auto.capitalize": true,
                                  "webview.text_auto.correct": "true",
                                  "webview.text_auto.spellcheck": "yes"})");
  ASSERT_TRUE(settings);
  std::string script = text_auto_script(*settings);
  // Booleans and exactly "true"/"false" count; anything else (or nothing) is false.
  EXPECT_NE(script.find("{cap: true, corr: true, spell: false}"), std::string::npos);
  // A null value stands for settings with no keys: all three flags must still be written as false,
  // since a gap would leave the script malformed.
  EXPECT_NE(text_auto_script(json::Value()).find("{cap: false, corr: false, spell: false}"),
            std::string::npos);
  for (std::string_view placeholder : {"__CAP__", "__CORR__", "__SPELL__"})
    EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
}

TEST(TabPageScripts, OrderFramesAndWindowLabel) {
  // The quote inside the label would end the string early if it were pasted in unescaped; the
  // check on the first script shows it arriving as \" instead.
  auto list = tab_page_scripts("win-\"1", "TEXT AUTO");
  ASSERT_EQ(list.size(), 5u);
  using platform::ScriptFrames;
  const std::vector<std::pair<ScriptFrames, std::string>> expected = {
      {ScriptFrames::All, "page_new_window"},
      {ScriptFrames::Top, "page_report_meta"},
      {ScriptFrames::Top, "page_report_nav"},
      {ScriptFrames::All, "page_report_href"},
      {ScriptFrames::All, "TEXT AUTO"}};
  // Each source is identified by a fragment it contains, not by its whole text, so script bodies
  // may change as long as order, frames and these fragments stay. The size check above keeps the
  // indexing in range.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(list[i].frames, expected[i].first) << i;
    EXPECT_NE(list[i].source.find(expected[i].second), std::string::npos) << i;
  }
  // The label arrives as a string literal, whatever it holds.
  EXPECT_NE(list[0].source.find(R"(var WIN = "win-\"1";)"), std::string::npos);
  EXPECT_EQ(list[0].source.find("__WIN__"), std::string::npos);
}

// ---- Re-applying text-auto ---------------------------------------------------------------

class ReapplyTextAuto : public testing::TabsFixture {};

TEST_F(ReapplyTextAuto, RunsInTabsWindowsAndTheNamedPagesOnly) {
  std::string win = window();
  auto web = tab(win, "https://a.example/");
  auto internal = tab(win, "about:config");  // no web view: nothing to run in
  // The first five labels are expected to run the script. The notification popup and app-huddle
  // are not, which shows that a popup- prefix alone is not enough.
  for (std::string label : {"dialog-open-filepath", "popup-password-1-win-1",
                            "popup-vault-unlock-2-win-1", "popup-permission-3-win-1",
                            "wizard-data-root", "popup-notification-4-win-1", "app-huddle"}) {
    platform::WindowSpec spec;
    spec.label = label;
    ASSERT_TRUE(shell.create_window(spec));
  }
  (void)state.settings.with(
      [](json::Value& map) { map = *json::parse(R"({"webview.text_auto.spellcheck": true})"); });
  // Drops the calls made while windows and tabs were being created, so that only evals caused by
  // the re-apply are counted.
  shell.clear_calls();
  reapply_text_auto(state);
  std::vector<std::string> ran;
  for (const auto& call : shell.calls_of("eval")) {
    EXPECT_NE(call.detail.find("spell: true"), std::string::npos) << call.label;
    ran.push_back(call.label);
  }
  // The order of the evals is left open. The expected list below must itself be in sorted order,
  // which places the tab's id between the popups and the window.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"dialog-open-filepath", "popup-password-1-win-1",
                                           "popup-permission-3-win-1", "popup-vault-unlock-2-win-1",
                                           web.id, win, "wizard-data-root"}));
}

// ---- Page reports ------------------------------------------------------------------------

class PageReports : public testing::TabsFixture {
 protected:
  // Returns a copy, so a record fetched before a report can be compared with one fetched after it.
  // A missing tab marks the test as failed but lets it run on with an empty record.
  records::Tab record(const std::string& id) {
    for (const auto& w : {win_})
      for (const auto& t : app::window_tabs(state, w))
        if (t.id == id) return t;
    ADD_FAILURE() << "no tab " << id;
    return {};
  }
  // The events of one report, each as "name payload".
  std::vector<std::string> meta(const std::string& id, std::string_view title,
                                std::string_view favicon, std::optional<std::string> data) {
    // Clearing first limits the events to those of this one report; the steps that expect an empty
    // list depend on it.
    shell.clear_calls();
    report_meta(state, id, title, favicon, std::move(data));
    std::vector<std::string> out;
    for (const auto& e : shell.events()) out.push_back(e.name + " " + e.payload_json);
    return out;
  }
  // Created by a member initializer, so the window exists before SetUp runs.
  std::string win_ = window();
};

TEST_F(PageReports, TitleAndIconOfAWebPage) {
  auto t = tab(win_, "https://a.example/p");
  const std::string id = t.id;
  const std::string icon = "https://a.example/i.png";
  const std::string data = "data:image/png;base64,AAAA";
  struct Step {
    std::string title, favicon;
    std::optional<std::string> data;
    std::vector<std::string> events;
  };
  const std::vector<Step> steps = {
      {"T", "", std::nullopt, {R"(tab://title {"id":")" + id + R"(","title":"T"})"}},
      {"T", "", std::nullopt, {}},  // the same title again
      {"", "", std::nullopt, {}},   // an empty title leaves the title alone
      {"T",
       icon,
       std::nullopt,
       {R"(tab://favicon {"favicon":")" + icon + R"(","favicon_data":null,"id":")" + id + "\"}"}},
      {"T", icon, std::nullopt, {}},  // same icon, no data
      {"T",
       icon,
       data,
       {R"(tab://favicon {"favicon":")" + icon + R"(","favicon_data":")" + data + R"(","id":")" +
        id + "\"}"}},
      {"T", icon, data, {}},
      // Data that is no image, or too long, counts as absent.
      {"T", icon, "data:text/html,<b>x</b>", {}},
      {"T", icon, "data:image/png;base64," + std::string(kMaxIconDataChars, 'A'), {}},
      // An empty icon clears it.
      {"T",
       "",
       std::nullopt,
       {R"(tab://favicon {"favicon":null,"favicon_data":null,"id":")" + id + "\"}"}},
      // An icon address that is neither web nor image data counts as none.
      {"T", "javascript:alert(1)", std::nullopt, {}},
      {"T", "file:///etc/passwd", std::nullopt, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    EXPECT_EQ(meta(id, s.title, s.favicon, s.data), s.events) << "step " << i;
  }
  auto rec = record(id);
  EXPECT_EQ(rec.title, "T");
  EXPECT_FALSE(rec.favicon);
  // Clearing the icon sends favicon_data as null, yet the record keeps the last accepted data.
  EXPECT_EQ(rec.favicon_data, data);
}

TEST_F(PageReports, FilePagesKeepTheirIconAndSourceViewsEverything) {
  // The process id in the name keeps parallel test runs from overwriting each other's page. The
  // stream is a temporary, so it is flushed and closed before the tab opens the file.
  auto page =
      std::filesystem::temp_directory_path() / ("kes-meta-" + std::to_string(::getpid()) + ".html");
  { std::ofstream(page) << "<p>x</p>"; }
  auto file = tab(win_, "file://" + page.string());
  std::filesystem::remove(page);
  auto before = record(file.id).favicon;
  auto events = meta(file.id, "", "https://a.example/i.png", "data:image/png;base64,AA");
  // The empty title changes nothing, so the icon data is the only news. The event carries the data
  // while the stored icon address stays as it was.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("favicon_data":"data:image/png;base64,AA")"), std::string::npos);
  EXPECT_EQ(record(file.id).favicon, before);

  auto source = tab(win_, "view-source:https://a.example/");
  auto title = record(source.id).title;
  EXPECT_TRUE(meta(source.id, "New", "https://a.example/i.png", std::nullopt).empty());
  EXPECT_EQ(record(source.id).title, title);
  EXPECT_TRUE(meta("tab-404", "New", "", std::nullopt).empty());
}

TEST_F(PageReports, InPageNavigation) {
  auto t = tab(win_, "https://a.example/p");
  auto history = [&] {
    std::vector<std::string> out;
    for (const auto& e : record(t.id).tab_history)
      out.push_back(e.url + (e.kind == records::NavKind::PagePush ? " push" : ""));
    return out;
  };
  // Sets the view's own address first, because a report is accepted only when it matches that
  // address. The two arguments differ where a mismatch or another spelling is being tested.
  auto nav = [&](const std::string& current, const std::string& reported) {
    shell.set_page_url(t.id, current);
    report_nav(state, t.id, reported);
  };
  nav("https://a.example/p", "https://a.example/p");  // repeats the newest entry
  nav("https://a.example/p?q=%E4%B8%AD", "https://a.example/p?q=%E4%B8%AD");
  nav("https://a.example/p?q=%E4%B8%AD", "https://a.example/p?q=%E4%B8%AD");  // once only
  // The display form decides: a percent-encoded report of the newest entry records nothing.
  nav("https://a.example/p?q=%E4%B8%AD", "https://a.example/p?q=中");
  // A report that is not the view's own address (a frame's, a stale one) is dropped.
  nav("https://a.example/p?q=%E4%B8%AD", "https://evil.example/");
  nav("https://a.example/r", "https://a.example/other");
  // Seven reports leave two entries. The percent-encoded bytes E4 B8 AD are stored as the
  // character they spell, so both spellings of the query compare equal to the newest entry.
  EXPECT_EQ(history(),
            (std::vector<std::string>{"https://a.example/p", "https://a.example/p?q=中 push"}));
  EXPECT_TRUE(shell.events().empty() || shell.events().back().name != "tab://url");
}

}  // namespace
}  // namespace kes::webview
