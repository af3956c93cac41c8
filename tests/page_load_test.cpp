#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "json/json.h"
#include "mod_downloads/requests.h"
#include "page_load/netcheck.h"
#include "page_load/page_load.h"
#include "support/file_helpers.h"
#include "tab/tabs.h"
#include "tabs_fixture.h"
#include "util/unicode.h"
#include "win/win.h"

namespace kes {
namespace {

namespace fs = std::filesystem;
using platform::LoadEvent;
using platform::LoadStage;

// The driver over the strict headless shell with a manual timer and a fake clock.
class LoadsFixture : public testing::TabsFixture {
 protected:
  // The hooks set here are global and capture this fixture, so each set made here has a matching
  // reset in TearDown. The base set-up runs first because the hooks and settings work on the state
  // and shell it owns.
  void SetUp() override {
    TabsFixture::SetUp();
    app::set_tab_webview_slots(page_load::tab_load_slots());
    page_load::PageLoadHooks h;
    // The lambda reads the member at each call instead of copying it, so a test that changes
    // now_ms in the middle changes what later loads record.
    h.now_ms = [this] { return now_ms; };
    // The delay is only stored, not waited for. Tests check it by value and then run the function
    // through expire_timers.
    h.schedule = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      timers.push_back({delay, std::move(fn)});
    };
    // Queued rather than run, so a test can place other load events between the moment a check is
    // requested and the moment its result arrives.
    h.background = [this](std::function<void()> fn) { checks.push_back(std::move(fn)); };
    // The match is on the exact address text, so a test must insert the same spelling it later
    // fires, trailing slash included.
    h.detect_nav_loop = [this](app::AppState&, std::string_view, std::string_view url) {
      return loop_urls.count(std::string(url)) > 0;
    };
    // Like the real capture: it takes the tab's page-source mark and captures only when it had one.
    h.capture_after_load = [this](std::string_view id) {
      // Two answers are folded together here: whether the state could be reached at all, and
      // whether erase removed a mark. Erasing is what makes a second finish of the same tab
      // capture nothing.
      auto marked = state.view_source_views.with(
          [&](std::set<std::string>& ids) { return ids.erase(std::string(id)) > 0; });
      if (marked && *marked) captured.push_back(std::string(id));
    };
    page_load::set_page_load_hooks(h);

    dir = kes::test::fresh_test_dir("kes-loads");
    // The empty folder made for the test is the default download target, so expected destinations
    // can be written as dir plus a name, and a name is taken only if the test created that file.
    set_setting("download.dir", dir.string());
    mod_downloads::requests::DownloadHooks d;
    d.on_started = [this](app::AppState&, const records::DownloadItem& item, std::string_view win,
                          std::optional<std::uint64_t> id) {
      started.push_back(item);
      started_ids.push_back(id.value_or(0));
      (void)win;
    };
    // The address and outcome are joined into one string, so a single vector comparison checks
    // which downloads were reported, in what order and with what result.
    d.on_finished = [this](app::AppState&, std::string_view url, bool ok, std::string_view,
                           std::optional<std::uint64_t>) {
      finished.push_back(std::string(url) + (ok ? " ok" : " failed"));
    };
    d.open_popup = [this](app::AppState&, std::string_view win) {
      popups.push_back(std::string(win));
    };
    // Same list as the page-load timers. A test that mixes loads and held downloads sees both
    // kinds in timers, in the order they were scheduled.
    d.schedule = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      timers.push_back({delay, std::move(fn)});
    };
    mod_downloads::requests::set_download_hooks(d);
  }
  void TearDown() override {
    // The hooks go before the folder and the base fixture, because they hold a pointer to this
    // object and would dangle if anything called them after it was destroyed.
    page_load::set_page_load_hooks({});
    mod_downloads::requests::set_download_hooks({});
    app::set_tab_webview_slots({});
    fs::remove_all(dir);
    TabsFixture::TearDown();
  }

  void set_setting(const std::string& key, const std::string& value) {
    (void)state.settings.with([&](json::Value& map) { map[key] = json::Value(value); });
  }

  // Leaves the cause of the load at its default. Tests that need a history step or an engine error
  // page call shell.fire_load themselves.
  void load(const std::string& tab, LoadStage stage, const std::string& url) {
    shell.fire_load(tab, {stage, url});
  }
  // Runs every timer scheduled so far (their time has come).
  void expire_timers() {
    // The list is moved out before any function runs. A timer that schedules another one then
    // appends to the fresh list, which keeps this loop's iterators valid and leaves the new timer
    // for the next call.
    auto due = std::move(timers);
    timers.clear();
    for (auto& t : due) t.fn();
    drain();
  }
  int failures() {
    int n = 0;
    // The comparison yields 0 or 1, so the sum counts the failure events since the calls were last
    // cleared.
    for (const auto& e : shell.events()) n += e.name == "tab://load-failed";
    return n;
  }
  // Creation and activation events are dropped because opening a tab causes them. What remains
  // keeps its order, and the payload is compared as exact JSON text.
  std::vector<std::string> tab_events() {
    std::vector<std::string> out;
    for (const auto& e : shell.events())
      if (e.name.starts_with("tab://") && e.name != "tab://created" && e.name != "tab://active")
        out.push_back(e.name + " " + e.payload_json);
    return out;
  }
  // Each entry is the download id, a space and the chosen path. A cancelled hold has no path, so
  // it shows as the id with a trailing space, such as "5 ".
  std::vector<std::string> completions() {
    std::vector<std::string> out;
    for (const auto& c : shell.calls_of("complete_download"))
      out.push_back(c.label + " " + c.detail);
    return out;
  }
  // The shell's answer is optional. When it is absent the expectation fails and a default decision
  // is returned, so the caller can still read its fields without dereferencing nothing.
  platform::DownloadDecision download(const std::string& tab, std::uint64_t id,
                                      const std::string& url, const std::string& name) {
    auto d = shell.fire_download(tab, {id, url, name, "text/plain"});
    EXPECT_TRUE(d);
    return d ? *d : platform::DownloadDecision{};
  }

  // The delay is kept only for tests to compare; expire_timers runs the function whatever the
  // delay says.
  struct PendingTimer {
    std::chrono::milliseconds delay;
    std::function<void()> fn;
  };
  // Stands still unless a test changes it, so a recorded start time can be compared for equality.
  std::uint64_t now_ms = 1'700'000'000'000;
  std::vector<PendingTimer> timers;
  // Work handed off the main thread, run when the test says.
  std::vector<std::function<void()>> checks;
  std::set<std::string> loop_urls;
  std::vector<std::string> captured;
  fs::path dir;
  std::vector<records::DownloadItem> started;
  std::vector<std::uint64_t> started_ids;
  std::vector<std::string> finished;
  std::vector<std::string> popups;
};

// ---- Page loads -----------------------------------------------------------------------------

class PageLoad : public LoadsFixture {};

// The percent-encoded address is expected in two forms: decoded for display in url and in the
// event, and untouched in inner_url, which is what the engine reported. The title falls back to
// the host until the page supplies one.
TEST_F(PageLoad, OrdinaryStartMirrorsTheLoadInOrder) {
  auto w = window();
  auto t = tab(w, "https://a.test/");
  shell.clear_calls();
  load(t.id, LoadStage::Started, "https://b.test/x%20y");
  drain();
  std::vector<std::string> expected = {
      "tab://loading {\"id\":\"" + t.id + "\",\"loading\":true}",
      "tab://url {\"id\":\"" + t.id + "\",\"url\":\"https://b.test/x y\"}",
      "tab://title {\"id\":\"" + t.id + "\",\"title\":\"b.test\"}",
  };
  EXPECT_EQ(tab_events(), expected);
  auto tabs = app::window_tabs(state, w);
  EXPECT_EQ(tabs[0].url, "https://b.test/x y");
  EXPECT_EQ(tabs[0].inner_url, "https://b.test/x%20y");
  EXPECT_TRUE(tabs[0].loading);
  // One entry comes from opening the tab and one from this start; the second is marked as made by
  // the webview rather than by a typed address.
  ASSERT_EQ(tabs[0].tab_history.size(), 2u);
  EXPECT_EQ(tabs[0].tab_history[1].kind, records::NavKind::Webview);
  EXPECT_EQ(*state.load_starts.with([&](auto& m) { return m.at(t.id); }), now_ms);

  shell.clear_calls();
  load(t.id, LoadStage::Finished, "https://b.test/x%20y");
  drain();
  EXPECT_EQ(tab_events(),
            std::vector<std::string>{"tab://loading {\"id\":\"" + t.id + "\",\"loading\":false}"});
  EXPECT_FALSE(app::window_tabs(state, w)[0].loading);
  // The start time exists only while a load is running, so a finish has to remove it as well as
  // clear the loading flag.
  EXPECT_FALSE(*state.load_starts.with([&](auto& m) { return m.count(t.id) > 0; }));
}

// An empty or about:blank start must not overwrite the address or add a history entry, though the
// loading event still goes out for each of the two starts.
TEST_F(PageLoad, BlankAndSourceStartsOnlyReportLoading) {
  auto w = window();
  auto t = tab(w, "https://a.test/");
  auto before = app::window_tabs(state, w)[0];
  shell.clear_calls();
  load(t.id, LoadStage::Started, "about:blank");
  load(t.id, LoadStage::Started, "");
  drain();
  auto loading_true = "tab://loading {\"id\":\"" + t.id + "\",\"loading\":true}";
  EXPECT_EQ(tab_events(), (std::vector<std::string>{loading_true, loading_true}));
  auto after = app::window_tabs(state, w)[0];
  EXPECT_EQ(after.url, before.url);
  EXPECT_EQ(after.tab_history.size(), before.tab_history.size());

  auto s = tab(w, "view-source:https://a.test/");
  shell.clear_calls();
  // The address is put in the loop set on purpose. A source tab loads the plain address behind its
  // view-source one, and the expected single loading event shows that neither the loop check nor
  // the address change applies to it.
  loop_urls.insert("https://a.test/");
  load(s.id, LoadStage::Started, "https://a.test/");
  drain();
  EXPECT_EQ(tab_events(),
            std::vector<std::string>{"tab://loading {\"id\":\"" + s.id + "\",\"loading\":true}"});
  EXPECT_EQ(app::window_tabs(state, w)[1].url, "view-source:https://a.test/");
}

// A loop replaces the usual loading, url and title events with loading false followed by the loop
// notice. The order matters to a listener that clears its spinner before showing the notice.
TEST_F(PageLoad, LoopStopsThePageWithoutLoadingTrue) {
  auto w = window();
  auto t = tab(w, "https://a.test/");
  loop_urls.insert("https://loop.test/");
  shell.clear_calls();
  load(t.id, LoadStage::Started, "https://loop.test/");
  drain();
  std::vector<std::string> names;
  for (const auto& e : tab_events()) names.push_back(e.substr(0, e.find(' ')));
  EXPECT_EQ(names, (std::vector<std::string>{"tab://loading", "tab://nav-loop"}));
  EXPECT_NE(tab_events()[0].find("false"), std::string::npos);
  // One script evaluation is expected in the webview as the reaction to the loop.
  EXPECT_EQ(shell.calls_of("eval").size(), 1u);
}

TEST_F(PageLoad, InnerAddressKeepsTheShownAddressLoadsAndRepeatsRecordNoVisit) {
  auto w = window();
  auto t = tab(w, "https://a.test");
  (void)app::update_tab(state, w, t.id, [](records::Tab& x) {
    // The shown and inner addresses are made different so the test can tell which one is kept. The
    // inner one lacks the final slash that the engine reports, and the two must still count as the
    // same address.
    x.url = "typed address";
    x.inner_url = "https://a.test";
    x.loading = false;
  });
  shell.clear_calls();
  load(t.id, LoadStage::Started, "https://a.test/");
  drain();
  EXPECT_EQ(tab_events()[1], "tab://url {\"id\":\"" + t.id + "\",\"url\":\"typed address\"}");
  // A reload of the tab's own address loads too: the record says so until it finishes.
  EXPECT_TRUE(app::window_tabs(state, w)[0].loading);
  EXPECT_EQ(app::window_tabs(state, w)[0].url, "typed address");

  // The count is taken after the first start, so the comparison covers just the repeated start and
  // the redirect to the address already current.
  auto history = app::window_tabs(state, w)[0].tab_history.size();
  load(t.id, LoadStage::Started, "https://a.test/");
  load(t.id, LoadStage::Redirected, "https://a.test/");
  drain();
  EXPECT_EQ(app::window_tabs(state, w)[0].tab_history.size(), history);
}

// Moving the index to 0 first makes the following start match the current entry. Treated as a new
// visit instead, it would cut off b and append a.
TEST_F(PageLoad, BackKeepsForwardEntries) {
  auto w = window();
  auto t = tab(w, "https://a.test/");
  load(t.id, LoadStage::Started, "https://b.test/");
  drain();
  // Back: the index moves at once, then the engine reports the start of the older page.
  (void)app::update_tab(state, w, t.id, app::tab_change::history_step(0));
  load(t.id, LoadStage::Started, "https://a.test/");
  drain();
  auto tabs = app::window_tabs(state, w);
  EXPECT_EQ(tabs[0].tab_history.size(), 2u);
  EXPECT_EQ(tabs[0].tab_history_index, 0u);
}

// What the engine reports for each way a page is left: a load the page starts names the address
// it leaves until the new page commits. The tab starts on a, then follows a link to b.
TEST_F(PageLoad, EveryKindOfNavigationIsFollowedFromItsCommit) {
  using platform::LoadCause;
  // One engine report. The cause separates a step through history from a new visit, which the
  // address alone cannot do.
  struct Step {
    LoadStage stage;
    std::string url;
    LoadCause cause = LoadCause::Other;
  };
  const std::string a = "https://a.test/", b = "https://b.test/", c = "https://c.test/x%20y";
  // Shared by the cases that go back from b to a, whether the button or the page began it.
  const Step history_back{LoadStage::Committed, a, LoadCause::HistoryStep};
  struct Case {
    const char* name;
    // The Back button moves the tab's history index before the page goes back.
    std::optional<std::uint64_t> back_button_index;
    std::vector<Step> steps;
    std::string shown;
    std::vector<std::string> history;
    std::uint64_t index;
    std::string title;
  };
  // Every case begins with history a, b at index 1. A start that names b is the page being left,
  // so it must change nothing; the commit decides. A commit of a as a history step moves the index
  // to 0 and keeps both entries, while the same commit with the default cause appends, giving a,
  // b, a at index 2. With no commit at all, as for a download, even the title "Page B" stays.
  const Case cases[] = {
      {"a link, a script or a form",
       std::nullopt,
       {{LoadStage::Started, b}, {LoadStage::Committed, c}, {LoadStage::Finished, c}},
       "https://c.test/x y",
       {a, b, "https://c.test/x y"},
       2,
       "c.test"},
      {"a server redirect",
       std::nullopt,
       {{LoadStage::Started, b}, {LoadStage::Redirected, c}, {LoadStage::Committed, c}},
       "https://c.test/x y",
       {a, b, "https://c.test/x y"},
       2,
       "c.test"},
      {"the Back button",
       0,
       {{LoadStage::Started, b}, history_back, {LoadStage::Finished, a}},
       a,
       {a, b},
       0,
       "a.test"},
      {"the page's own history.back()",
       std::nullopt,
       {{LoadStage::Started, b}, history_back, {LoadStage::Finished, a}},
       a,
       {a, b},
       0,
       "a.test"},
      {"back, then the page's history.forward()",
       std::nullopt,
       {{LoadStage::Started, b},
        history_back,
        {LoadStage::Started, a},
        {LoadStage::Committed, b, LoadCause::HistoryStep}},
       b,
       {a, b},
       1,
       "b.test"},
      {"a reload after going back keeps the forward entry",
       std::nullopt,
       {{LoadStage::Started, b},
        history_back,
        {LoadStage::Started, a},
        {LoadStage::Committed, a},
        {LoadStage::Finished, a}},
       a,
       {a, b},
       0,
       "a.test"},
      {"a link back to an earlier address is a new entry",
       std::nullopt,
       {{LoadStage::Started, b}, {LoadStage::Committed, a}},
       a,
       {a, b, a},
       2,
       "a.test"},
      {"a response that becomes a download",
       std::nullopt,
       {{LoadStage::Started, b}, {LoadStage::Finished, b}},
       b,
       {a, b},
       1,
       "Page B"},
  };
  auto w = window();
  for (const auto& c : cases) {
    auto t = tab(w, a);
    // The opening load follows the same pattern as the cases: the start names a, the commit names
    // b, and this leaves a, b in the history with index 1.
    load(t.id, LoadStage::Started, a);
    load(t.id, LoadStage::Committed, b);
    load(t.id, LoadStage::Finished, b);
    (void)app::update_tab(state, w, t.id, app::tab_change::title_report("Page B"));
    // Done before the steps are fired, so the next start still names b while the index already
    // points at a. That start must not be recorded as a visit to b.
    if (c.back_button_index)
      (void)app::update_tab(state, w, t.id, app::tab_change::history_step(*c.back_button_index));
    for (const auto& step : c.steps) shell.fire_load(t.id, {step.stage, step.url, step.cause});
    drain();
    // Tabs of earlier cases stay open in the same window, so the record is found by id rather than
    // by position.
    records::Tab now;
    for (const auto& x : app::window_tabs(state, w))
      if (x.id == t.id) now = x;
    std::vector<std::string> history;
    for (const auto& e : now.tab_history) history.push_back(e.url);
    EXPECT_EQ(now.url, c.shown) << c.name;
    EXPECT_EQ(history, c.history) << c.name;
    EXPECT_EQ(now.tab_history_index, c.index) << c.name;
    EXPECT_EQ(now.title, c.title) << c.name;
  }
}

// Opening the source tab sets the first mark, which the first finish uses up. The second finish
// finds none, and only after the mark is inserted again does a third finish add a capture.
TEST_F(PageLoad, SourceIsCapturedOncePerMarking) {
  auto w = window();
  auto s = tab(w, "view-source:https://a.test/");
  load(s.id, LoadStage::Finished, "https://a.test/");
  load(s.id, LoadStage::Finished, "https://a.test/");
  EXPECT_EQ(captured, std::vector<std::string>{s.id});
  (void)state.view_source_views.with([&](auto& ids) { ids.insert(s.id); });
  load(s.id, LoadStage::Finished, "https://a.test/");
  EXPECT_EQ(captured.size(), 2u);
}

// The time-out is expected only when the start is still the tab's latest and nothing has been
// committed. It then stores the reason with no detail and removes the webview, so the tab can show
// its own error page.
TEST_F(PageLoad, OnlyAnUncommittedNewestStartTimesOut) {
  auto w = window();
  auto t = tab(w, "https://a.test/");
  load(t.id, LoadStage::Started, "https://a.test/");
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].delay, std::chrono::seconds(30));
  expire_timers();
  EXPECT_EQ(failures(), 1);
  auto tabs = app::window_tabs(state, w);
  ASSERT_TRUE(tabs[0].load_error);
  EXPECT_EQ(tabs[0].load_error->reason, page_load::kLoadTimeoutReason);
  EXPECT_EQ(tabs[0].load_error->detail, std::nullopt);
  EXPECT_FALSE(shell.has_webview(t.id));
  // A finish after the time-out still ends the load.
  shell.clear_calls();
  // The timers run once more with the calls cleared, which shows that the same load is not
  // reported as failed twice.
  expire_timers();
  EXPECT_EQ(failures(), 0);

  struct Case {
    const char* name;
    std::function<void(const std::string&)> after_start;
  };
  const Case cases[] = {
      {"committed", [&](const std::string& id) { load(id, LoadStage::Committed, "https://c/"); }},
      {"finished", [&](const std::string& id) { load(id, LoadStage::Finished, "https://c/"); }},
      {"superseded",
       [&](const std::string& id) {
         // The clock moves so the two starts have different recorded times. Both would otherwise
         // be stored with the same value, because the fake clock does not advance by itself.
         ++now_ms;
         load(id, LoadStage::Started, "https://d/");
         timers.erase(timers.begin() + 1);  // only the older start's timer fires
       }},
  };
  for (const auto& c : cases) {
    auto u = tab(w, "https://c.test/");
    shell.clear_calls();
    load(u.id, LoadStage::Started, "https://c/");
    c.after_start(u.id);
    expire_timers();
    EXPECT_EQ(failures(), 0) << c.name;
  }
}

// A page the engine could not load, opened without the check a typed address gets (a link, the
// command line, a second start): the check runs on its address off the main thread, and a server
// it cannot reach turns the tab into its error page, unless a newer load of the tab began.
TEST_F(PageLoad, AnEngineFailureOfAnUnreachableServerShowsTheErrorPage) {
  // Both variables are captured by reference in the connect hook, so each case can switch the
  // answer and reset the count without installing new hooks.
  bool refuse = true;
  int connects = 0;
  page_load::NetcheckHooks h;
  // Any host resolves to the loopback address with the requested port, so the outcome depends on
  // the connect hook alone and no name look-up takes place.
  h.resolve =
      [](std::string_view,
         std::uint16_t port) -> Result<std::vector<page_load::Endpoint>, page_load::NetError> {
    return std::vector<page_load::Endpoint>{{"127.0.0.1", port}};
  };
  h.connect = [&](const page_load::Endpoint&,
                  std::chrono::milliseconds) -> Result<int, page_load::NetError> {
    ++connects;
    // This error is what later appears as "ConnectionRefused" in the detail of the tab's error.
    if (refuse) return fail_with(page_load::errno_error(ECONNREFUSED));
    // Success is expressed by a file descriptor, so a real, unconnected socket is created for the
    // caller instead of an invented number.
    return ::socket(AF_INET, SOCK_STREAM, 0);
  };
  // The hooks in place before are kept and put back at the end, because the fixture's own
  // tear-down does not touch this set.
  const page_load::NetcheckHooks before = page_load::netcheck_hooks();
  page_load::set_netcheck_hooks(h);

  // What happens in the tab after the check has been queued and before it runs.
  enum class Meanwhile { nothing, newer_load, engine_page };
  struct Case {
    const char* name;
    bool superseded;
    bool reachable;
    Meanwhile meanwhile;
    int failures;
  };
  // The last two cases differ in the cause of the second start. A real new load makes the check's
  // result stale, so no error is shown. The engine starting its own error page is part of the same
  // failure and must not hide it, so one failure is still expected.
  const Case cases[] = {
      {"unreachable", false, false, Meanwhile::nothing, 1},
      {"given up for a new load or a download", true, false, Meanwhile::nothing, 0},
      {"the server answers", false, true, Meanwhile::nothing, 0},
      {"a newer load began meanwhile", false, false, Meanwhile::newer_load, 0},
      {"the engine began its own page meanwhile", false, false, Meanwhile::engine_page, 1},
  };
  auto w = window();
  for (const auto& c : cases) {
    const std::string url = "http://unreachable.test/";
    auto t = tab(w, url);
    shell.clear_calls();
    checks.clear();
    connects = 0;
    refuse = !c.reachable;
    load(t.id, LoadStage::Started, url);
    // The failure comes between the start and the finish. The finish that follows must not cancel
    // the queued check, and a superseded failure must not queue one in the first place.
    shell.fire_load_failed(t.id, {url, "Could not connect", false, c.superseded});
    load(t.id, LoadStage::Finished, url);
    EXPECT_EQ(checks.size(), c.superseded ? 0u : 1u) << c.name;
    if (c.meanwhile == Meanwhile::newer_load) load(t.id, LoadStage::Started, "http://other.test/");
    if (c.meanwhile == Meanwhile::engine_page)
      shell.fire_load(t.id, {LoadStage::Started, url, platform::LoadCause::ErrorPage});
    // The check runs first and the drain follows, since the result is handed back to the main
    // thread before the tab record changes.
    for (auto& check : checks) check();
    drain();
    EXPECT_EQ(failures(), c.failures) << c.name;
    // With a newer load the connection is still tried once. The result is dropped afterwards, not
    // the check itself.
    EXPECT_EQ(connects, c.superseded ? 0 : 1) << c.name;
    if (c.failures == 0) continue;
    for (const auto& shown : app::window_tabs(state, w)) {
      if (shown.id != t.id) continue;
      EXPECT_EQ(shown.page_kind.value_or(""), "error") << c.name;
      ASSERT_TRUE(shown.load_error) << c.name;
      EXPECT_NE(shown.load_error->detail.value_or("").find("ConnectionRefused"), std::string::npos)
          << shown.load_error->detail.value_or("");
    }
    EXPECT_FALSE(shell.has_webview(t.id)) << c.name;
  }
  page_load::set_netcheck_hooks(before);
}

TEST_F(PageLoad, ClosingATabForgetsItsLoad) {
  auto w = window();
  auto t = tab(w, "https://a.test/");
  // The second tab stays behind, so the window still has a tab and the test sees the clean-up of a
  // single closed tab.
  tab(w, "https://b.test/");
  load(t.id, LoadStage::Started, "https://a.test/");
  ASSERT_TRUE(app::close_tab_in_window(state, w, t.id));
  EXPECT_FALSE(*state.load_starts.with([&](auto& m) { return m.count(t.id) > 0; }));
  shell.clear_calls();
  // The closed tab's time-out is still in the list. It must find no recorded start and report
  // nothing.
  expire_timers();
  EXPECT_EQ(failures(), 0);
}

// Closing a window has to release three kinds of per-tab state: the start time of t, the source
// mark of u and the held download of t. The hold is cancelled towards the engine, so it does not
// wait for an answer that cannot come.
TEST_F(PageLoad, ClosingTheWholeWindowForgetsItsTabsLoadsAndHolds) {
  set_setting("download.ask", "true");
  auto w = window();
  auto t = tab(w, "https://a.test/");
  auto u = tab(w, "view-source:https://b.test/");
  window();  // another window keeps the program running
  load(t.id, LoadStage::Started, "https://a.test/");
  (void)download(t.id, 5, "https://a.test/x", "x");
  shell.clear_calls();
  win::forget_browser_window(state, w);
  EXPECT_FALSE(*state.load_starts.with([&](auto& m) { return m.count(t.id) > 0; }));
  EXPECT_FALSE(*state.view_source_views.with([&](auto& ids) { return ids.count(u.id) > 0; }));
  EXPECT_EQ(completions(), std::vector<std::string>{"5 "});
  // Both the load time-out and the hold's expiry run after the window is gone. The hold was
  // already ended, so a second completion for id 5 would be wrong.
  expire_timers();
  EXPECT_EQ(failures(), 0);
  EXPECT_EQ(completions().size(), 1u);
}

TEST_F(PageLoad, UnknownTabStillSendsToItsWindow) {
  auto w = window();
  // No tab record has this id. The events are still expected at the window: three for the start
  // and one for the finish, as for a known tab.
  page_load::on_page_load(state, w, "tab-77", {LoadStage::Started, "https://a.test/"});
  page_load::on_page_load(state, w, "tab-77", {LoadStage::Finished, "https://a.test/"});
  drain();
  EXPECT_EQ(tab_events().size(), 4u);
}

// ---- Download names ---------------------------------------------------------------------------

TEST(DownloadNames, FreeNames) {
  struct Case {
    std::set<std::string> taken;
    const char* name;
    const char* expected;
  };
  // The number goes before the last extension only, so a.tar.gz becomes "a.tar (1).gz". A leading
  // dot does not begin an extension, so .profile gets its number at the end.
  const Case cases[] = {
      {{}, "a.txt", "/d/a.txt"},
      {{"/d/a.txt"}, "a.txt", "/d/a (1).txt"},
      {{"/d/a.txt", "/d/a (1).txt"}, "a.txt", "/d/a (2).txt"},
      {{"/d/README"}, "README", "/d/README (1)"},
      {{"/d/.profile"}, ".profile", "/d/.profile (1)"},
      {{"/d/a.tar.gz"}, "a.tar.gz", "/d/a.tar (1).gz"},
  };
  for (const auto& c : cases) {
    auto p = mod_downloads::requests::unique_file_path(
        "/d", c.name, [&](const fs::path& x) { return c.taken.count(x.string()) > 0; });
    ASSERT_TRUE(p);
    EXPECT_EQ(p->string(), c.expected);
  }
  // With every name reported as taken the search must stop by itself. It asks for the plain name
  // and then for numbers 1 to 9999, which makes 10000 questions, and returns an error holding the
  // full path.
  int asked = 0;
  auto none = mod_downloads::requests::unique_file_path("/d", "r.pdf", [&](const fs::path&) {
    ++asked;
    return true;
  });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "无可用文件名：/d/r.pdf");
  EXPECT_EQ(asked, 10000);
}

TEST(DownloadNames, SafeNames) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Separators and control bytes each become an underscore, and leading dots and spaces are
  // removed. So "../../etc/passwd" loses its first two dots and keeps the inner ones, since they
  // no longer separate folders. When nothing is left, as for "..", the name is "download". Text
  // outside ASCII passes unchanged.
  const Case cases[] = {
      {"a.txt", "a.txt"},       {"../../etc/passwd", "_.._etc_passwd"},
      {"a\\b", "a_b"},          {std::string("a\nb\x7f"), "a_b_"},
      {"  ..hidden", "hidden"}, {"", "download"},
      {".", "download"},        {"..", "download"},
      {"名字.txt", "名字.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mod_downloads::requests::safe_download_name(c.in), c.out) << c.in;
  std::string stem;
  for (int i = 0; i < 100; ++i) stem += "名";  // 300 bytes
  // The input is 304 bytes. The cut is taken from the stem, between whole characters, so the last
  // character before the extension must still be complete.
  std::string cut = mod_downloads::requests::safe_download_name(stem + ".pdf");
  EXPECT_LE(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with("名.pdf"));
}

// Every name the engine writes to, the final one plus ".wkdownload", fits a file name's 255
// bytes, the numbered forms included; the extension stays and no UTF-8 character is cut.
TEST(DownloadNames, LongNamesLeaveRoomForTheEnginesSuffix) {
  // Fills up to the limit without splitting a unit, so the result can be shorter than asked. A
  // three-byte character with 245 bytes gives 81 copies, which is 243 bytes.
  const auto repeat = [](std::string_view unit, std::size_t bytes) {
    std::string out;
    while (out.size() + unit.size() <= bytes) out += unit;
    return out;
  };
  const auto whole_utf8 = [](const std::string& text) {
    return !first_utf8_fault(text).has_value();
  };
  // The suffix has 11 bytes, so 244 is the longest name that still fits in 255 and 245 is the
  // first that does not.
  for (const std::size_t bytes : {244u, 245u, 255u, 300u}) {
    for (const std::string_view unit : {std::string_view("a"), std::string_view("名")}) {
      for (const std::string_view ext : {std::string_view(""), std::string_view(".txt")}) {
        const std::string name = repeat(unit, bytes - ext.size()) + std::string(ext);
        const std::string safe = mod_downloads::requests::safe_download_name(name);
        // Covers no number, a one-digit number and a two-digit number, since each needs a
        // different amount of room taken from the stem.
        for (const int taken : {0, 1, 12}) {
          std::set<std::string> names;
          auto path = mod_downloads::requests::unique_file_path("/d", safe, [&](const fs::path& p) {
            // Rejects names until the wanted count of different ones has been seen. With 12, the
            // plain name and numbers 1 to 11 are refused and 12 is accepted. Because a set is
            // counted, a repeated candidate would not bring the search any closer to its end.
            if (static_cast<int>(names.size()) >= taken) return false;
            names.insert(p.filename().string());
            return true;
          });
          ASSERT_TRUE(path) << bytes;
          const std::string final_name = path->filename().string();
          const std::string row = std::to_string(bytes) + " " + std::string(unit) + " " +
                                  std::string(ext) + " taken " + std::to_string(taken);
          EXPECT_LE(final_name.size() + std::string_view(".wkdownload").size(), 255u) << row;
          EXPECT_TRUE(final_name.ends_with(std::string(ext))) << row;
          EXPECT_TRUE(whole_utf8(final_name)) << row;
          if (taken)
            EXPECT_NE(final_name.find(" (" + std::to_string(taken) + ")"), std::string::npos)
                << row;
          // A name that already fits and is free must come back byte for byte, so shortening
          // applies only where it is needed.
          if (!taken && name.size() <= mod_downloads::requests::kMaxDownloadNameBytes)
            EXPECT_EQ(final_name, name) << row;
        }
      }
    }
  }
}

TEST(DownloadNames, APathTheSystemCannotLookUpIsNotFree) {
  // A folder component of 300 bytes: every look-up fails with ENAMETOOLONG, not "not found".
  const fs::path folder = fs::temp_directory_path() / std::string(300, 'n');
  // Without the third argument the real file system is asked. If a failed look-up counted as a
  // free name, the caller would get a path where no file can be created.
  auto path = mod_downloads::requests::unique_file_path(folder, "a.txt");
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().starts_with("无可用文件名：")) << path.error();
}

// ---- Download requests ------------------------------------------------------------------------

class Downloads : public LoadsFixture {};

TEST_F(Downloads, WithoutAskingTheFileGoesToTheFolderUnderAFreeName) {
  auto w = window();
  auto t = tab(w, "https://a.test/");
  // Occupies the plain name, so the download has to move to the first numbered one.
  std::ofstream(dir / "a.txt") << "x";
  auto d = download(t.id, 5, "https://a.test/files/a.txt", "a.txt");
  EXPECT_EQ(d.action, platform::DownloadAction::Start);
  EXPECT_EQ(d.destination, dir / "a (1).txt");
  ASSERT_EQ(started.size(), 1u);
  // The record keeps both names: the suggested one for display and the numbered one in the
  // destination actually written to.
  EXPECT_EQ(started[0].filename, "a.txt");
  EXPECT_EQ(started[0].destination, (dir / "a (1).txt").string());
  EXPECT_EQ(started[0].win_id, w);
  // The id has the text form of a random UUID: 36 characters, with the version digit 4 at index
  // 14.
  EXPECT_EQ(started[0].id.size(), 36u);
  EXPECT_EQ(started[0].id[14], '4');
  EXPECT_EQ(started_ids, std::vector<std::uint64_t>{5});
  EXPECT_EQ(popups, std::vector<std::string>{w});

  shell.fire_download_finished(t.id,
                               {5, "https://a.test/files/a.txt", dir / "a (1).txt", true, ""});
  // No download with id 9 was started, so its finish must not be reported. Only the entry for id 5
  // is expected.
  shell.fire_download_finished(t.id, {9, "https://a.test/other", dir / "o", true, ""});
  EXPECT_EQ(finished, std::vector<std::string>{"https://a.test/files/a.txt ok"});
}

// The last part of the path is used, and a slash at the end does not count as an empty part. With
// no path to take a name from, the host is used.
TEST_F(Downloads, NameFromTheAddressWhenNoneIsSuggested) {
  auto w = window();
  auto t = tab(w, "https://a.test/");
  (void)download(t.id, 1, "https://a.test/get/report.pdf/", "");
  (void)download(t.id, 2, "https://a.test/", "");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].filename, "report.pdf");
  EXPECT_EQ(started[1].filename, "a.test");
}

// The engine is told to wait, and nothing is recorded as started until the answer arrives. The
// answer is matched by tab and address, and the held download then continues with the chosen path.
TEST_F(Downloads, AskedDownloadIsHeldAndCompletedByTheAnswer) {
  set_setting("download.ask", "true");
  auto w = window();
  auto t = tab(w, "https://a.test/");
  shell.clear_calls();
  auto d = download(t.id, 7, "https://a.test/a.txt", "a.txt");
  EXPECT_EQ(d.action, platform::DownloadAction::Hold);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(tab_events(),
            std::vector<std::string>{
                "tab://download-request {\"ask\":true,\"filename\":\"a.txt\",\"id\":\"" + t.id +
                "\",\"url\":\"https://a.test/a.txt\"}"});
  std::string chosen = (dir / "picked.txt").string();
  ASSERT_TRUE(
      mod_downloads::requests::confirm_download(state, t.id, "https://a.test/a.txt", chosen));
  EXPECT_EQ(completions(), std::vector<std::string>{"7 " + chosen});
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].destination, chosen);
  // The waiting download takes the answer directly, so the engine must not be asked to fetch the
  // address a second time.
  EXPECT_TRUE(shell.calls_of("navigate").empty());
  // The answered hold no longer expires.
  expire_timers();
  EXPECT_EQ(completions().size(), 1u);
}

TEST_F(Downloads, UnansweredNewerOrClosedHoldsAreCancelled) {
  set_setting("download.ask", "true");
  auto w = window();
  auto t = tab(w, "https://a.test/");
  // Keeps a tab in the window when t is closed further down.
  tab(w, "https://b.test/");
  (void)download(t.id, 1, "https://a.test/x", "x");
  ASSERT_EQ(timers.size(), 1u);
  EXPECT_EQ(timers[0].delay, std::chrono::seconds(300));
  expire_timers();
  EXPECT_EQ(completions(), std::vector<std::string>{"1 "});

  shell.clear_calls();
  (void)download(t.id, 2, "https://a.test/x", "x");
  (void)download(t.id, 3, "https://a.test/x", "x");
  // Asking again for the same address in the same tab ends the earlier hold at once, so id 2 is
  // cancelled as soon as id 3 is held.
  EXPECT_EQ(completions(), std::vector<std::string>{"2 "});
  expire_timers();  // the older hold's timer finds a newer hold: only that one ends
  // Two timers ran but id 3 appears once, so a hold is completed at most one time.
  EXPECT_EQ(completions(), (std::vector<std::string>{"2 ", "3 "}));

  shell.clear_calls();
  (void)download(t.id, 4, "https://a.test/y", "y");
  ASSERT_TRUE(app::close_tab_in_window(state, w, t.id));
  EXPECT_EQ(completions(), std::vector<std::string>{"4 "});
}

// A tab on a file address holds its download even with the setting absent. The event carries ask
// as false, so the listener can tell this hold from one the user's setting caused. An answer
// without a path means the default folder.
TEST_F(Downloads, FileTabsAlwaysAskWithoutTheSetting) {
  auto w = window();
  auto t = tab(w, "https://a.test/");
  (void)app::update_tab(state, w, t.id, [](records::Tab& x) { x.url = "file:///tmp/page.html"; });
  shell.clear_calls();
  auto d = download(t.id, 3, "file:///tmp/a.bin", "a.bin");
  EXPECT_EQ(d.action, platform::DownloadAction::Hold);
  ASSERT_EQ(tab_events().size(), 1u);
  EXPECT_NE(tab_events()[0].find("\"ask\":false"), std::string::npos);
  ASSERT_TRUE(
      mod_downloads::requests::confirm_download(state, t.id, "file:///tmp/a.bin", std::nullopt));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].destination, (dir / "a.bin").string());
}

TEST_F(Downloads, ConfirmWithoutAHeldDownloadAsksTheEngineAgain) {
  auto w = window();
  auto a = tab(w, "https://a.test/");
  auto b = tab(w, "https://a.test/");
  std::string chosen = (dir / "mine.bin").string();
  // With nothing on hold, the answer is stored for this tab and the tab is sent to the address, so
  // the engine raises the download again and can pick the answer up.
  ASSERT_TRUE(mod_downloads::requests::confirm_download(state, a.id, "https://a.test/f", chosen));
  ASSERT_EQ(shell.calls_of("navigate").size(), 1u);
  EXPECT_EQ(shell.calls_of("navigate")[0].label, a.id);

  // The other tab does not see the answer; the confirmed one starts with exactly that path.
  EXPECT_EQ(download(b.id, 1, "https://a.test/f", "f").destination, dir / "f");
  // A stored answer serves one download. The request after this one falls back to the folder and
  // gets the plain name again, because no file is written during the test.
  EXPECT_EQ(download(a.id, 2, "https://a.test/f", "f").destination, chosen);
  // The answer was used up.
  EXPECT_EQ(download(a.id, 3, "https://a.test/f", "f").destination, dir / "f");
}

TEST_F(Downloads, ConfirmErrors) {
  auto w = window();
  auto t = tab(w, "https://a.test/");
  auto missing =
      mod_downloads::requests::confirm_download(state, "tab-9", "http://x/", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "标签页不可用，无法下载");
  // The tab is checked before the answer is stored. An answer kept for a tab that does not exist
  // would have nothing to use it up.
  EXPECT_TRUE(state.download_requests.with([](auto& r) { return r.answers.empty(); }).value());

  auto bad = mod_downloads::requests::confirm_download(state, t.id, "not an address", std::nullopt);
  EXPECT_FALSE(bad);
  EXPECT_TRUE(shell.calls_of("navigate").empty());
  // Makes the next navigation fail in the shell. Its text must reach the caller unchanged.
  shell.fail_next("navigate", "engine gone");
  auto refused =
      mod_downloads::requests::confirm_download(state, t.id, "https://a.test/z", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "engine gone");
}

TEST_F(Downloads, NoFreeNameCancelsTheDownload) {
  auto w = window();
  auto t = tab(w, "https://a.test/");
  // The plain name and all 9999 numbered names are taken.
  std::ofstream(dir / "n") << "x";
  // Real files are needed because the request path looks in the actual folder. Together with the
  // plain name they use up all 10000 candidates, so the download is cancelled with an empty
  // destination and no started record.
  for (int i = 1; i <= 9999; ++i) std::ofstream(dir / ("n (" + std::to_string(i) + ")")) << "";
  auto d = download(t.id, 1, "https://a.test/n", "n");
  EXPECT_EQ(d.action, platform::DownloadAction::Cancel);
  EXPECT_TRUE(d.destination.empty());
  EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace kes
