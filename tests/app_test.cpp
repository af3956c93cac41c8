/*
 * Tests the application state, the handling of addresses given on the command line, and the model
 * of windows and tabs. The state tests use bare AppState objects; the address tests use a
 * temporary folder or a fake opener; the tab tests run against a headless shell whose calls and
 * events they read back. Window and tab labels draw from one counter, so the numbers expected in
 * the tab tests depend on the order of creation. Tests that install a global logger or state
 * record put the previous one back before their local object ends.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/open_args.h"
#include "json/json.h"
#include "logger/logger.h"
#include "mod_history/store.h"
#include "support/file_helpers.h"
#include "tab/tabs.h"
#include "tabs_fixture.h"
#include "webview/new_window.h"
#include "win/tab_menu.h"

namespace kes {
namespace {

namespace fs = std::filesystem;

TEST(AppState, StartsEmpty) {
  auto state = app::AppState::create();
  EXPECT_EQ(*state->settings.with([](json::Value& v) { return v; }), json::Value(json::Object{}));
  EXPECT_EQ(*state->shortcuts.with([](json::Value& v) { return v; }), json::Value(json::Object{}));
  EXPECT_TRUE(state->pending_urls.with([](auto& v) { return v.empty(); }).value());
  EXPECT_FALSE(*state->init_done.with([](bool& v) { return v; }));
  // The counter holds the last number given out, so 0 here means that the first label gets 1.
  EXPECT_EQ(*state->label_seq.with([](auto& v) { return v; }), 0u);
  EXPECT_EQ(*state->data_root.with([](auto& v) { return v; }), std::nullopt);
  EXPECT_EQ(*state->last_active_window.with([](auto& v) { return v; }), std::nullopt);
  EXPECT_EQ(*state->data_root_wizard_payload.copy(), std::nullopt);
}

TEST(AppState, LabelSequenceStartsAtOneAndIsShared) {
  app::AppState state;
  EXPECT_EQ(*state.next_label("win-"), "win-1");
  // The prefix does not select a counter of its own: the tab gets 2 because the window took 1.
  EXPECT_EQ(*state.next_label("tab-"), "tab-2");
  EXPECT_EQ(*state.next_label_seq(), 3u);
}

TEST(AppState, LabelSequenceGivesEveryNumberOnceUnderThreads) {
  app::AppState state;
  constexpr int kThreads = 8, kEach = 2000;
  // Sized before the threads start, so each thread appends to a vector of its own and the test
  // adds no locking that could hide a race in the counter.
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(*state.next_label_seq());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& d : drawn) {
    // Numbers drawn by one thread must rise, whatever the other threads do in between.
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
    all.insert(d.begin(), d.end());
  }
  // 8 * 2000 = 16000 different numbers with the lowest 1 and the highest 16000 leave no room for a
  // gap or a repeat.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(PayloadSlot, CopyLeavesThePayloadTakeEmptiesTheSlot) {
  app::PayloadSlot<json::Value> slot;
  EXPECT_EQ(*slot.copy(), std::nullopt);
  // Taking from an empty slot succeeds and gives none; it is no error.
  EXPECT_EQ(*slot.take(), std::nullopt);
  const json::Value payload(json::Object{{"mode", "menu-change"}});
  ASSERT_TRUE(slot.put(payload));
  EXPECT_EQ(*slot.copy(), payload);
  EXPECT_EQ(*slot.copy(), payload);
  EXPECT_EQ(*slot.take(), payload);
  EXPECT_EQ(*slot.take(), std::nullopt);
  EXPECT_EQ(*slot.copy(), std::nullopt);
  // A newer payload replaces an older one.
  ASSERT_TRUE(slot.put(json::Value("first")));
  ASSERT_TRUE(slot.put(json::Value("second")));
  EXPECT_EQ(*slot.take(), json::Value("second"));
}

TEST(AppStateAccessor, ReturnsTheInstalledRecord) {
  app::AppState mine;
  app::AppState* previous = app::install_app_state(&mine);
  EXPECT_EQ(&app::app_state(), &mine);
  // Installing returns the record that was there before. This restores it and checks the return
  // value in one step, before the local record goes out of scope.
  EXPECT_EQ(app::install_app_state(previous), &mine);
}

TEST(AppStateAccessorDeathTest, FailsWithoutARecord) {
  // The block runs in a child process, so removing the record there does not affect the tests that
  // follow.
  EXPECT_DEATH(
      {
        app::install_app_state(nullptr);
        (void)app::app_state();
      },
      "kes::app::AppState");
}

// An argument is kept if it contains "://", or if it contains a dot and does not start with a
// dash. Nothing is trimmed, lowercased or deduplicated, and the order stays as given.
TEST(CollectOpenArgs, Table) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> kept;
  } cases[] = {
      {{"report.pdf", "-report.pdf", "word", "-x://y"}, {"report.pdf", "-x://y"}},
      {{}, {}},
      {{""}, {}},
      {{"README"}, {}},
      {{"https://example.com", "example.com", "--flag=a.b"},
       {"https://example.com", "example.com"}},
      {{" a.b ", "HTTP://X"}, {" a.b ", "HTTP://X"}},
      {{"a.b", "a.b"}, {"a.b", "a.b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib::collect_open_args(c.args), c.kept);
  }
}

// A folder with names that stress the rules: a space, non-ASCII text, "#" and "%", a name without
// a dot, a leading dash, and one directory with and one without a dot.
class OpenArgsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kes::test::fresh_test_dir("kes-app");
    fs::create_directories(dir_ / "sub dir");
    // The folder has to exist before canonical() can resolve it. Without symbolic links in the
    // path, the expected URLs match even if the code under test resolves them.
    dir_ = fs::canonical(dir_);
    std::ofstream(dir_ / "sub dir" / "中 #1%.txt") << "x";
    std::ofstream(dir_ / "Makefile") << "x";
    std::ofstream(dir_ / "a.txt") << "x";
    std::ofstream(dir_ / "-x.txt") << "x";
    fs::create_directories(dir_ / "folder");
    fs::create_directories(dir_ / "folder.d");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Conversion alone, without the acceptance rule: existing files and folders turn into encoded
// URLs, while a missing name, an address, a switch and an empty text come back unchanged and in
// their places.
TEST_F(OpenArgsFiles, ExistingFilesBecomeFileUrls) {
  const std::string d = dir_.string();
  const std::vector<std::string> args{
      "sub dir/中 #1%.txt", "Makefile", d + "/sub dir", "missing.txt", "https://a.b/c", "-v", ""};
  const std::string encoded_dir = lib::file_url(dir_);
  EXPECT_EQ(lib::file_args_as_urls(args, dir_),
            (std::vector<std::string>{encoded_dir + "/sub%20dir/%E4%B8%AD%20%231%25.txt",
                                      encoded_dir + "/Makefile", encoded_dir + "/sub%20dir",
                                      "missing.txt", "https://a.b/c", "-v", ""}));
  // A relative name needs a known working folder.
  EXPECT_EQ(lib::file_args_as_urls(std::vector<std::string>{"Makefile"}, fs::path()),
            std::vector<std::string>{"Makefile"});
  // The slashes between path parts stay, while a space and a plus sign are percent-encoded.
  EXPECT_EQ(lib::file_url("/a b/c+d"), "file:///a%20b/c%2Bd");
}

TEST_F(OpenArgsFiles, StartArgumentsDropTheProgramPath) {
  // The program path contains a dot, so it would pass the acceptance rule if it were not dropped
  // by its position.
  const std::vector<std::string> argv{"/usr/bin/kestrova.bin", "a.txt", "word", "x.y"};
  EXPECT_EQ(lib::accepted_open_args(argv, dir_),
            (std::vector<std::string>{lib::file_url(dir_ / "a.txt"), "x.y"}));
  EXPECT_TRUE(lib::accepted_open_args(std::vector<std::string>{"/usr/bin/kestrova"}, dir_).empty());
  // An empty argument list, without even a program path, must not be indexed.
  EXPECT_TRUE(lib::accepted_open_args(std::vector<std::string>{}, dir_).empty());
}

// The acceptance rule sees the argument as typed: existing files and folders whose names it
// rejects are not opened, even though their file URLs would pass it.
TEST_F(OpenArgsFiles, OnlyAcceptedArgumentsBecomeFileUrls) {
  const std::string d = dir_.string();
  const struct {
    std::string arg;
    std::vector<std::string> opened;
  } cases[] = {
      {"-x.txt", {}},
      {"folder", {}},
      {"Makefile", {}},
      {"/tmp", {}},
      {d + "/folder", {}},
      {"a.txt", {lib::file_url(dir_ / "a.txt")}},
      {d + "/a.txt", {lib::file_url(dir_ / "a.txt")}},
      {"folder.d", {lib::file_url(dir_ / "folder.d")}},
      {"missing.txt", {"missing.txt"}},
      {"-x://y", {"-x://y"}},
  };
  for (const auto& c : cases) {
    // Each row gets a program path in front, since accepted_open_args skips the first argument. An
    // empty expectation means that nothing is opened although the file or folder exists.
    const std::vector<std::string> argv{"/usr/bin/kestrova", c.arg};
    EXPECT_EQ(lib::accepted_open_args(argv, dir_), c.opened) << c.arg;
  }
}

// A stand-in for the window-and-tab model.
struct FakeWindows {
  // Guards the other members, because several threads call the opener in the hand-over test.
  std::mutex mutex;
  std::optional<std::string> window;
  std::vector<std::pair<std::string, std::string>> opened;
  std::set<std::string> failing;

  // Both callbacks capture this object, so it must outlive the opener made from it.
  app::UrlOpener opener() {
    return {[this] {
              std::lock_guard lock(mutex);
              return window;
            },
            [this](const std::string& label, const std::string& text) -> Result<void> {
              std::lock_guard lock(mutex);
              // A failing text is not recorded, so the opened list holds successes only.
              if (failing.count(text)) return fail("无法打开");
              opened.emplace_back(label, text);
              return {};
            }};
  }
};

std::vector<std::string> pending(app::AppState& state) {
  return *state.pending_urls.with([](auto& v) { return v; });
}

TEST(OpenUrls, OpensEachInTheTargetWindowAndLogsFailures) {
  // Neither a file nor a second target is given, so the lines stay in the queue, where the test
  // counts them.
  logger::Logger log(std::nullopt, nullptr);
  logger::Logger* previous = logger::install(&log);
  app::AppState state;
  FakeWindows windows;
  windows.window = "win-3";
  windows.failing = {"bad"};
  app::open_urls(state, windows.opener(), {"a.com", "bad", "b.com"});
  // The failure in the middle does not stop the address after it.
  EXPECT_EQ(windows.opened, (std::vector<std::pair<std::string, std::string>>{{"win-3", "a.com"},
                                                                              {"win-3", "b.com"}}));
  // One line for the one failing address, or none when logging is switched off for the whole run.
  EXPECT_EQ(log.queued(), logger::is_enabled() ? 1u : 0u);
  EXPECT_TRUE(pending(state).empty());
  logger::install(previous);
}

TEST(OpenUrls, WithoutWindowQueuesUntilInitThenDrops) {
  app::AppState state;
  FakeWindows windows;
  // An empty list must leave no trace in the queue; the three addresses checked below come from
  // the next two calls.
  app::open_urls(state, windows.opener(), {});
  app::open_urls(state, windows.opener(), {"a.com", "b.com"});
  app::open_urls(state, windows.opener(), {"c.com"});
  EXPECT_EQ(pending(state), (std::vector<std::string>{"a.com", "b.com", "c.com"}));
  EXPECT_TRUE(windows.opened.empty());

  // Hands over the queue and sets the init flag together. From here on no one would empty the
  // queue again, so a later address must not be put there.
  auto taken = app::finish_init_take_pending(state);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (std::vector<std::string>{"a.com", "b.com", "c.com"}));
  EXPECT_TRUE(*state.init_done.with([](bool& v) { return v; }));
  EXPECT_TRUE(pending(state).empty());

  // After init, with no browser window left, addresses are discarded.
  app::open_urls(state, windows.opener(), {"d.com"});
  EXPECT_TRUE(pending(state).empty());
  EXPECT_TRUE(windows.opened.empty());
}

TEST(OpenUrls, WindowOpenedJustBeforeInitEndsStillGetsTheAddresses) {
  app::AppState state;
  FakeWindows windows;
  int asked = 0;
  app::UrlOpener opener = windows.opener();
  // The first look finds no window; init then opens one and finishes before the flag is read.
  opener.target_window = [&]() -> std::optional<std::string> {
    // The counter makes the second look succeed. open_urls has to ask for a window again once it
    // sees that init is done; otherwise the address would be dropped, or queued after the queue
    // was emptied.
    if (asked++ == 0) {
      EXPECT_TRUE(app::finish_init_take_pending(state));
      return std::nullopt;
    }
    return "win-1";
  };
  app::open_urls(state, opener, {"late.com"});
  EXPECT_EQ(windows.opened,
            (std::vector<std::pair<std::string, std::string>>{{"win-1", "late.com"}}));
}

TEST(OpenUrls, NoAddressIsLostWhileInitHandsOver) {
  // The race depends on timing, so it is run 20 times with fresh state.
  for (int round = 0; round < 20; ++round) {
    app::AppState state;
    FakeWindows windows;
    std::vector<std::string> taken;
    std::vector<std::thread> senders;
    constexpr int kSenders = 4, kEach = 50;
    // Holds all threads back until they exist, so that senders and init overlap instead of running
    // one after the other.
    std::atomic<bool> go{false};
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kEach; ++i) {
          app::open_urls(state, windows.opener(),
                         {"u" + std::to_string(s) + "-" + std::to_string(i) + ".com"});
        }
      });
    }
    std::thread init([&] {
      while (!go) std::this_thread::yield();
      std::this_thread::yield();
      {
        std::lock_guard lock(windows.mutex);
        // The window appears before init ends, as the hand-over needs: a sender that sees the flag
        // set must be able to find a window. The fake's lock is released before the state is
        // touched.
        windows.window = "win-1";
      }
      taken = *app::finish_init_take_pending(state);
    });
    go = true;
    for (auto& t : senders) t.join();
    init.join();
    std::set<std::string> seen(taken.begin(), taken.end());
    for (const auto& [label, text] : windows.opened) seen.insert(text);
    // Each address must turn up either in the batch init took or among those opened directly: 4 *
    // 50 = 200.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kEach)) << round;
    EXPECT_TRUE(pending(state).empty());
  }
}

TEST_F(OpenArgsFiles, SecondInstanceStartsOneTaskOnlyForAcceptedArguments) {
  app::AppState state;
  FakeWindows windows;
  windows.window = "win-2";
  std::vector<std::function<void()>> tasks;
  // The spawner only collects the tasks, so the test decides when they run and can look at the
  // state before that.
  const lib::TaskSpawner spawn = [&](std::function<void()> task) { tasks.push_back(task); };

  // The first call has no arguments beyond the program path, and the second only ones the rule
  // rejects; neither may start a task.
  lib::second_instance(state, windows.opener(), spawn, std::vector<std::string>{"/bin/kestrova"},
                       dir_);
  lib::second_instance(state, windows.opener(), spawn,
                       std::vector<std::string>{"/bin/kestrova", "-v", "word", "folder", "-x.txt"},
                       dir_);
  EXPECT_TRUE(tasks.empty());

  lib::second_instance(state, windows.opener(), spawn,
                       std::vector<std::string>{"/bin/kestrova", "a.com", "a.txt", "-x"}, dir_);
  // The two accepted arguments share one task.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(windows.opened.empty());  // the callback only starts the task
  tasks[0]();
  EXPECT_EQ(windows.opened, (std::vector<std::pair<std::string, std::string>>{
                                {"win-2", "a.com"}, {"win-2", lib::file_url(dir_ / "a.txt")}}));
}

// ---- The window-and-tab model
// ---------------------------------------------------------------------

using TabModel = testing::TabsFixture;

TEST_F(TabModel, CreatesAWebTabWithAHiddenViewThenActivatesAndAnnouncesIt) {
  std::string w = window();
  // Drops the calls made while the window was built, so the counts below belong to the tab alone.
  shell.clear_calls();
  auto t = on_worker([&] { return app::create_tab(state, w, "https://example.com/", true); });
  ASSERT_TRUE(t) << t.error();
  // The window took number 1 of the shared counter.
  EXPECT_EQ(t->id, "tab-2");
  EXPECT_EQ(t->title, "example.com");
  EXPECT_EQ(t->url, "https://example.com/");
  EXPECT_EQ(t->inner_url, "https://example.com/");
  EXPECT_FALSE(t->page_kind);
  ASSERT_EQ(shell.calls_of("create_webview").size(), 1u);
  auto v = shell.webview("tab-2");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->spec.window_label, w);
  EXPECT_FALSE(v->spec.visible);  // built hidden; activation shows it
  EXPECT_TRUE(v->visible);
  EXPECT_TRUE(v->spec.devtools);
  // Before the chrome page reports: 76 below the inner area's top, its whole width.
  EXPECT_EQ(v->spec.bounds, (platform::Rect{0, 76, 1200, 600}));
  ASSERT_EQ(events().size(), 2u);
  // Activation is announced before creation, and the creation event then already reports the tab
  // as active.
  EXPECT_EQ(events()[0], "tab://active win-1 {\"id\":\"tab-2\"}");
  EXPECT_EQ(event_names()[1], "tab://created");
  auto created = json::parse(shell.events()[1].payload_json);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created->find("active"), json::Value(true));
  // The event and the reply carry one record, without the load address.
  EXPECT_EQ(json::to_string(*created->find("tab")), json::to_string(json::to_value(*t)));
  EXPECT_EQ(created->find("tab")->find("inner_url"), nullptr);
  EXPECT_EQ(app::active_tab_id(state, w), "tab-2");
  ASSERT_EQ(t->tab_history.size(), 0u);  // the reply is the record before its first visit
  EXPECT_EQ(app::window_tabs(state, w)[0].tab_history.size(), 1u);
}

// One tab per kind of address, checking what the user sees, what is loaded and whether a web view
// is built. Blank text and the built-in history page need no view, while a typed about:blank does.
TEST_F(TabModel, CreationByAddressKind) {
  struct Case {
    std::string text;
    std::string title, url, inner_url;
    std::optional<std::string> page_kind;
    bool web_view;
  };
  const std::vector<Case> cases = {
      {"", "新标签页", "", "internal:blank", "blank", false},
      {"   ", "新标签页", "", "internal:blank", "blank", false},
      {"about:history", "历史", "about:history", "internal:history", std::nullopt, false},
      {"about:blank", "新标签页", "about:blank", "about:blank", std::nullopt, true},
      {"view-source:https://a.com/x", "源代码", "view-source:https://a.com/x",
       "special:source/https://a.com/x", std::nullopt, true},
      {"file:///home/u/Report.PDF", "Report.PDF", "file:///home/u/Report.PDF",
       "file:///home/u/Report.PDF", std::nullopt, true},
  };
  std::string w = window();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // All rows share one window and their tabs stay open, so a row's position is also its tab's
    // index further down.
    records::Tab t = tab(w, c.text);
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.url, c.url);
    EXPECT_EQ(t.inner_url, c.inner_url);
    EXPECT_EQ(t.page_kind, c.page_kind);
    EXPECT_EQ(shell.has_webview(t.id), c.web_view);
    // A tab has a stored height correction exactly when it has a web view.
    bool inset = *state.tab_insets.with([&](auto& m) { return m.count(t.id) > 0; });
    EXPECT_EQ(inset, c.web_view);
  }
  // A page-source tab loads the page itself, hidden (the chrome page draws the source), and waits
  // for its source.
  std::string source_tab = tab_ids(w)[4];
  EXPECT_EQ(shell.webview(source_tab)->url, "https://a.com/x");
  EXPECT_FALSE(visible(source_tab));
  EXPECT_TRUE(*state.view_source_views.with([&](auto& s) { return s.count(source_tab) > 0; }));
  // File tabs get their file icon.
  auto tabs = app::window_tabs(state, w);
  ASSERT_TRUE(tabs[5].favicon);
  EXPECT_EQ(tabs[5].favicon->rfind("data:image/svg+xml;base64,", 0), 0u);
}

TEST_F(TabModel, CreationFailures) {
  std::string w = window();
  // A missing window draws no number.
  auto missing = app::create_tab(state, "win-9", "", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "win win-9 不存在");
  // Still 1, the number of the only window: the check for the target window comes before a label
  // is drawn.
  EXPECT_EQ(*state.label_seq.with([](auto& n) { return n; }), 1u);
  // A failing build: the error, no tab, the number spent.
  shell.fail_next("create_webview", "no engine");
  auto failed = app::create_tab(state, w, "https://a.com/", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no engine");
  EXPECT_TRUE(app::window_tabs(state, w).empty());
  // Number 2 went to the failed build and is not given out again, so gaps in tab numbers are
  // normal.
  EXPECT_EQ(tab(w, "https://b.com/").id, "tab-3");
  // A failing activation keeps the tab and sends no tab://created.
  shell.clear_calls();
  shell.fail_next("show_webview", "cannot show");
  auto unshown = app::create_tab(state, w, "https://c.com/", true);
  ASSERT_FALSE(unshown);
  EXPECT_EQ(unshown.error(), "cannot show");
  // The tab was already in the table when showing its view failed, so the caller gets an error
  // although tab-4 exists.
  EXPECT_EQ(tab_ids(w), (std::vector<std::string>{"tab-3", "tab-4"}));
  EXPECT_TRUE(std::find(event_names().begin(), event_names().end(), "tab://created") ==
              event_names().end());
}

TEST_F(TabModel, InactiveTabsStayHiddenAndTwoWindowsThenATabNumberInOrder) {
  std::string w1 = window();
  std::string w2 = window();
  EXPECT_EQ(w2, "win-2");
  shell.clear_calls();
  records::Tab t = tab(w1, "https://a.com/", false);
  // Two windows took 1 and 2 from the shared counter.
  EXPECT_EQ(t.id, "tab-3");
  EXPECT_FALSE(visible(t.id));
  // No activation event is sent, and the window still has no active tab, even though this is its
  // first one.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"tab://created"}));
  EXPECT_NE(shell.events()[0].payload_json.find("\"active\":false"), std::string::npos);
  EXPECT_EQ(app::active_tab_id(state, w1), std::nullopt);
}

TEST_F(TabModel, AWindowGoneBeforeTheAppendDestroysTheBuiltView) {
  std::string w = window();
  // The window's entry goes while its tab's view is being built.
  shell.set_call_observer([&](const platform::HeadlessShell::Call& call) {
    if (call.op == "create_webview")
      (void)state.windows.with([](std::vector<app::WindowTabs>& windows) { windows.clear(); });
  });
  auto t = app::create_tab(state, w, "https://a.com/", true);
  // Removed at once, so that later shell calls do not clear the table again.
  shell.set_call_observer(nullptr);
  ASSERT_FALSE(t);
  // The same error as for a window that was missing from the start.
  EXPECT_EQ(t.error(), "win win-1 不存在");
  // The view is looked up only after the pending work has run.
  drain();
  EXPECT_FALSE(shell.has_webview("tab-2"));
}

// Closing, as the chrome page's tab strip sees it; every case in a window of its own.
TEST_F(TabModel, ClosingWalksToTheNextTab) {
  struct Case {
    std::string name;
    // Positions in the tab strip, counted from 0: which tab is active and which one is closed.
    int tabs, active, close;
    std::vector<int> left;
    std::vector<std::string> events;  // "<event> <tab index>" after the close
  };
  const std::vector<Case> cases = {
      {"active middle -> right neighbour", 3, 1, 1, {0, 2}, {"tab://closed 1", "tab://active 2"}},
      {"active last -> new last", 3, 2, 2, {0, 1}, {"tab://closed 2", "tab://active 1"}},
      {"not active -> only closed", 3, 0, 2, {0, 1}, {"tab://closed 2"}},
      {"active only tab -> the window goes", 1, 0, 0, {}, {"tab://closed 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string w = window();
    std::vector<std::string> ids;
    for (int i = 0; i < c.tabs; ++i)
      ids.push_back(tab(w, "https://t" + std::to_string(i) + ".com/").id);
    // The last tab created is active by default, so the wanted one is activated before the calls
    // are cleared.
    ASSERT_TRUE(app::activate_tab(state, w, ids[c.active]));
    shell.clear_calls();
    auto closed = on_worker([&] { return app::close_tab_in_window(state, w, ids[c.close]); });
    ASSERT_TRUE(closed);
    EXPECT_TRUE(*closed);
    std::vector<std::string> seen;
    for (const auto& e : shell.events()) {
      auto p = json::parse(e.payload_json);
      // Turns the id of an event into the tab's creation index, because the real ids differ from
      // case to case.
      auto at = std::find(ids.begin(), ids.end(), p->find("id")->as_string()) - ids.begin();
      seen.push_back(e.name + " " + std::to_string(at));
    }
    // Closing is reported before the next activation. When the last tab goes, no activation
    // follows.
    EXPECT_EQ(seen, c.events);
    std::vector<std::string> left;
    for (int i : c.left) left.push_back(ids[i]);
    EXPECT_EQ(tab_ids(w), left);
    drain();
    EXPECT_FALSE(shell.has_webview(ids[c.close]));
    // Losing its only tab takes both the window and its table entry; with any tab left, both stay.
    EXPECT_EQ(shell.has_window(w), c.tabs > 1);
    EXPECT_EQ(app::has_window_entry(state, w), c.tabs > 1);
  }
}

TEST_F(TabModel, BatchClosesReorderingAndMissingIds) {
  std::string w = window();
  for (const char* u : {"https://a.com/", "https://b.com/", "https://c.com/", "https://d.com/"})
    tab(w, u);
  // [A, B, C, D] = tab-2..tab-5; reorder by [C, X, A, C].
  app::reorder_window_tabs(state, w, {"tab-4", "tab-99", "tab-2", "tab-4"});
  // The unknown id and the second mention of C are ignored, and tabs that were not named keep
  // their order behind the named ones: C, A, then B and D.
  EXPECT_EQ(tab_ids(w), (std::vector<std::string>{"tab-4", "tab-2", "tab-3", "tab-5"}));
  // Restores the order A, B, C, D that the expectations below rely on.
  app::reorder_window_tabs(state, w, {"tab-2", "tab-3", "tab-4", "tab-5"});
  app::reorder_window_tabs(state, "win-9", {"tab-5"});  // a missing window: nothing happens

  // Keep C while A is active: the activation walks A -> B -> C, D closes without activation.
  ASSERT_TRUE(app::activate_tab(state, w, "tab-2"));
  shell.clear_calls();
  app::close_tabs_except(state, w, "tab-4");
  // Tabs close from left to right. When A goes its right neighbour B becomes active, although B is
  // the next to be closed.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "tab://closed win-1 {\"id\":\"tab-2\"}",
                          "tab://active win-1 {\"id\":\"tab-3\"}",
                          "tab://closed win-1 {\"id\":\"tab-3\"}",
                          "tab://active win-1 {\"id\":\"tab-4\"}",
                          "tab://closed win-1 {\"id\":\"tab-5\"}",
                      }));
  EXPECT_EQ(tab_ids(w), (std::vector<std::string>{"tab-4"}));

  // To the right of the last tab, or of a missing one: nothing closes.
  shell.clear_calls();
  app::close_tabs_right_of(state, w, "tab-4");
  app::close_tabs_right_of(state, w, "tab-99");
  auto missing = app::close_tab_in_window(state, w, "tab-99");
  auto no_window = app::close_tab_in_window(state, "win-9", "tab-4");
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(*no_window);
  EXPECT_TRUE(shell.events().empty());
  // Just the three tabs closed by close_tabs_except are remembered; the calls that found nothing
  // added no entry.
  EXPECT_EQ(app::closed_tabs(state, w).size(), 3u);
}

// An id that no tab has is still stored and announced as active, and hides the web view that was
// showing.
TEST_F(TabModel, ActivatingBuiltInPagesAndUnknownIdsHidesEveryView) {
  std::string w = window();
  records::Tab web = tab(w, "https://a.com/");
  records::Tab source = tab(w, "view-source:https://a.com/");
  EXPECT_FALSE(visible(web.id));
  EXPECT_FALSE(visible(source.id));  // page source: drawn by the chrome page
  ASSERT_TRUE(app::activate_tab(state, w, web.id));
  EXPECT_TRUE(visible(web.id));
  shell.clear_calls();
  ASSERT_TRUE(app::activate_tab(state, w, "tab-77"));
  EXPECT_FALSE(visible(web.id));
  EXPECT_EQ(app::active_tab_id(state, w), "tab-77");
  EXPECT_EQ(events(), (std::vector<std::string>{"tab://active win-1 {\"id\":\"tab-77\"}"}));
}

TEST_F(TabModel, ThePageSourceMenuItemFollowsTheActiveTab) {
  // The menu bar is installed before any tab exists, because activation switches an item that has
  // to be there.
  std::string w = window();
  platform::MenuItem item = platform::MenuItem::action("view_source", "查看源代码");
  ASSERT_TRUE(shell.set_menu_bar({platform::MenuItem::submenu("查看", {item})}));
  // Reads the menu bar anew on each call, since activation changes the shell's copy and not the
  // local item.
  auto enabled = [&] { return shell.menu_bar()[0].children[0].enabled; };
  records::Tab web = tab(w, "https://a.com/");
  EXPECT_TRUE(enabled());
  tab(w, "view-source:https://a.com/");
  EXPECT_FALSE(enabled());
  ASSERT_TRUE(app::activate_tab(state, w, web.id));
  EXPECT_TRUE(enabled());
}

TEST_F(TabModel, ClosedTabsKeepTheLastFiftyAndReopenNewestFirst) {
  std::string w = window();
  // One tab stays open throughout. Without it the window would go with its last tab and take the
  // list of closed tabs along.
  tab(w, "https://keep.com/");
  for (int i = 0; i < 60; ++i) {
    records::Tab t = tab(w, "https://c" + std::to_string(i) + ".com/", false);
    ASSERT_TRUE(*app::close_tab_in_window(state, w, t.id));
  }
  auto closed = app::closed_tabs(state, w);
  ASSERT_EQ(closed.size(), 50u);
  // 60 tabs were closed and 50 are kept, so numbers 0 to 9 have dropped out and the oldest
  // remaining one is number 10.
  EXPECT_EQ(closed.front().url, "https://c10.com/");
  EXPECT_EQ(closed.back().url, "https://c59.com/");
  EXPECT_GT(closed.back().closed_at, 1700000000u);  // seconds, not milliseconds
  // A present-day time in milliseconds has 13 digits and would exceed this bound; in seconds it
  // has 10.
  EXPECT_LT(closed.back().closed_at, 100000000000u);
  EXPECT_TRUE(app::closed_tabs(state, "win-9").empty());
}

TEST_F(TabModel, ReopeningGivesBackTheNewestAndConsumesEntriesEvenOnFailure) {
  std::string w = window();
  tab(w, "https://keep.com/");
  for (const char* u : {"https://a.com/", "https://b.com/", "https://c.com/"}) {
    records::Tab t = tab(w, u);
    ASSERT_TRUE(*app::close_tab_in_window(state, w, t.id));
  }
  std::vector<std::string> reopened;
  for (int i = 0; i < 3; ++i) {
    auto t = on_worker([&] { return app::reopen_last_closed_tab(state, w); });
    // The first test is for an error, the second for an entry that was there to reopen.
    ASSERT_TRUE(t && *t);
    reopened.push_back((*t)->url);
    // A reopened tab is a new tab with an id of its own, and it becomes the active one.
    EXPECT_EQ(app::active_tab_id(state, w), (*t)->id);
  }
  EXPECT_EQ(reopened,
            (std::vector<std::string>{"https://c.com/", "https://b.com/", "https://a.com/"}));
  auto none = app::reopen_last_closed_tab(state, w);
  // An empty list is a success without a tab, and so is a window that does not exist.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(*app::reopen_last_closed_tab(state, "win-9"));

  records::Tab t = tab(w, "https://d.com/");
  ASSERT_TRUE(*app::close_tab_in_window(state, w, t.id));
  shell.fail_next("create_webview", "no engine");
  auto failed = app::reopen_last_closed_tab(state, w);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no engine");
  // The entry was taken off the list before the view was built, so the failure does not put it
  // back.
  EXPECT_TRUE(app::closed_tabs(state, w).empty());
}

TEST_F(TabModel, LayoutFollowsTheReportedContentRectangle) {
  std::string w = window();  // inner area at (100, 50), 1200 x 800
  records::Tab t = tab(w, "https://a.com/");
  // Looks the view up on every call, so each check sees the latest layout.
  auto bounds = [&] { return shell.webview(t.id)->spec.bounds; };
  struct Case {
    std::string name;
    double left, top, width, height;
    platform::Rect expected;  // relative to the inner area
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"width 0 takes the inner width", 10, 90, 0, 500, {10, 90, 1200, 500}},
      {"height cut to the room below top", 0, 100, 300, 5000, {0, 100, 300, 700}},
      {"top below the inner area gives height 0", 0, 900, 300, 400, {0, 900, 300, 0}},
      {"negative, NaN and infinite values are 0", -5, nan, inf, 200, {0, 0, 1200, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::set_content_rect(state, w, c.left, c.top, c.width, c.height, 3);
    EXPECT_EQ(bounds(), c.expected);
  }
  auto screen = app::tab_content_bounds(state, w);
  ASSERT_TRUE(screen);
  // The same rectangle in screen coordinates, moved by the inner area's origin at (100, 50).
  EXPECT_EQ(*screen, (platform::Rect{100, 50, 1200, 200}));
  EXPECT_FALSE(app::tab_content_bounds(state, "win-9"));

  // A height correction is subtracted until the view is built again; a resize lays out again.
  (void)state.tab_insets.with([&](auto& m) { m[t.id] = 8; });
  app::layout_window_tabs(state, w);
  // The last report was 200 high, less the correction of 8.
  EXPECT_EQ(bounds().height, 192);
  ASSERT_TRUE(shell.set_window_size(w, {1000, 300}));
  app::layout_window_tabs(state, w);
  // The full width follows the window to 1000. The reported height of 200 still fits into 300, so
  // it stays at 200 - 8 = 192.
  EXPECT_EQ(bounds(), (platform::Rect{0, 0, 1000, 192}));

  app::set_address_bar_rect(state, w, -3, 40.5);
  auto edges = *state.windows.with([](auto& ws) {
    return std::pair{ws[0].address_bar_right, ws[0].address_bar_bottom};
  });
  // Negative edges become 0 and fractions are kept.
  EXPECT_EQ(edges, (std::pair{0.0, 40.5}));
  app::set_content_rect(state, "win-9", 1, 2, 3, 4, 5);  // no entry: nothing stored, no failure
}

// Goes through the ready-made changes that update_tab applies to a tab's record. Each call returns
// the changed record, or none if the tab is gone.
TEST_F(TabModel, UpdateTabChanges) {
  std::string w = window();
  records::Tab t = tab(w, "https://a.com/");
  namespace change = app::tab_change;
  // A navigation clears a load error and sets loading, even to the same address.
  (void)app::update_tab(state, w, t.id, [](records::Tab& x) {
    x.load_error = records::LoadError{"u", "r", 1, std::nullopt};
  });
  // The address is the one the tab already has, so the cleared error and the loading flag come
  // from the navigation itself and not from a difference in address.
  auto nav = app::update_tab(
      state, w, t.id, change::navigation({"https://a.com/", "https://a.com/", "", "", "a", {}}));
  ASSERT_TRUE(nav);
  EXPECT_FALSE(nav->load_error);
  EXPECT_TRUE(nav->loading);
  // An icon report without data keeps the data; without an address it clears the icon.
  (void)app::update_tab(state, w, t.id, change::icon_data_report("data:x"));
  auto icon = app::update_tab(state, w, t.id, change::icon_report(std::nullopt, std::nullopt));
  EXPECT_EQ(icon->favicon, std::nullopt);
  EXPECT_EQ(icon->favicon_data, "data:x");
  // A load start takes the displayed address's default title.
  auto start =
      app::update_tab(state, w, t.id, change::load_start("https://b.com/x", "https://b.com/x"));
  EXPECT_EQ(start->title, "b.com");
  EXPECT_EQ(start->inner_url, "https://b.com/x");
  // The pin toggle applied twice leaves the flag as it was.
  for (int i = 0; i < 2; ++i) {
    // The flag is read from the table in each round, so the second round sees what the first one
    // stored.
    bool pinned = app::window_tabs(state, w)[0].pinned;
    (void)app::update_tab(state, w, t.id, change::pin(!pinned));
  }
  EXPECT_FALSE(app::window_tabs(state, w)[0].pinned);
  // A closed tab: none, nothing changed.
  ASSERT_TRUE(*app::close_tab_in_window(state, w, t.id));
  EXPECT_FALSE(app::update_tab(state, w, t.id, change::load_end()));
}

TEST_F(TabModel, TheTabsOwnHistoryDropsForwardEntries) {
  std::string w = window();
  records::Tab t = tab(w, "https://a0.com/");
  for (int i = 1; i < 5; ++i)
    app::record_history(state, w, t.id, "https://a" + std::to_string(i) + ".com/",
                        records::NavKind::Webview, std::nullopt);
  app::record_history(state, w, t.id, "", records::NavKind::User, std::nullopt);
  app::record_history(state, w, t.id, "about:blank", records::NavKind::User, std::nullopt);
  // The entry from creating the tab plus four more make five; the empty address and about:blank
  // add nothing.
  EXPECT_EQ(app::window_tabs(state, w)[0].tab_history.size(), 5u);
  (void)app::update_tab(state, w, t.id, app::tab_change::history_step(2));
  app::record_history(state, w, t.id, "https://new.com/", records::NavKind::PagePush, "n");
  auto h = app::window_tabs(state, w)[0];
  // The step left the third entry current. Recording a new address cuts off the two behind it and
  // appends, which makes four entries with the new one current at index 3.
  ASSERT_EQ(h.tab_history.size(), 4u);
  EXPECT_EQ(h.tab_history[3].url, "https://new.com/");
  EXPECT_EQ(h.tab_history[3].kind, records::NavKind::PagePush);
  EXPECT_EQ(h.tab_history_index, 3u);
}

// Visits reach history.db only for the kinds and schemes the settings name; the tab's own list
// always grows, and a closed store is logged once per visit.
TEST_F(TabModel, VisitsReachTheHistoryStoreAsTheSettingsAllow) {
  // The process id and the test name keep parallel runs apart, and a file left over from an
  // aborted run is removed first.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("kes-app-history-" + std::to_string(::getpid()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
  std::filesystem::remove(file);
  struct Case {
    std::string kinds, protocols;  // empty optional text: the setting is absent
    bool set;
    std::string url;
    records::NavKind kind;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"", "", false, "https://a.com/", records::NavKind::User, true},
      {"", "", false, "http://a.com/", records::NavKind::Webview, true},
      {"", "", false, "file:///tmp/a.txt", records::NavKind::User, true},
      {"", "", false, "about:config", records::NavKind::User, true},
      {"", "", false, "https://a.com/#x", records::NavKind::PagePush, false},
      {"", "", false, "view-source:https://a.com/", records::NavKind::User, false},
      {"", "", false, "HTTPS://a.com/", records::NavKind::User, false},
      {"", "http https", true, "https://a.com/", records::NavKind::User, false},
      {"user  pagepush", "https", true, "https://a.com/#y", records::NavKind::PagePush, true},
      {"user", "https", true, "http://a.com/", records::NavKind::User, false},
      {"User", "https", true, "https://a.com/", records::NavKind::User, false},
  };
  std::string w = window();
  records::Tab t = tab(w, "");
  {
    auto conn = mod_history::store::open_file(file);
    // The store slot starts empty and takes over the connection by move, so every later access
    // goes through the state.
    ASSERT_TRUE(conn) << conn.error();
    (void)state.history_db.with([&](auto& slot) { slot.emplace(std::move(*conn)); });
  }
  for (const Case& c : cases) {
    (void)state.settings.with([&](json::Value& map) {
      // Starts each row from an empty map, so a setting from the row before cannot leak into one
      // that expects defaults.
      map = json::Value(json::Object{});
      if (c.set) {
        map.as_object()["history.kind"] = json::Value(c.kinds);
        map.as_object()["history.protocols"] = json::Value(c.protocols);
      }
    });
    // Listed before and after the visit, because rows from earlier cases stay in the file.
    auto before = mod_history::store::list(state);
    ASSERT_TRUE(before) << before.error();
    app::record_history(state, w, t.id, c.url, c.kind, "T");
    auto after = mod_history::store::list(state);
    ASSERT_TRUE(after) << after.error();
    const bool grew = after->size() > before->size();
    EXPECT_EQ(grew, c.stored) << c.url << " kinds=" << c.kinds << " protocols=" << c.protocols;
    if (grew && c.stored) {
      // The newest row comes first in the list.
      EXPECT_EQ(after->front().url, c.url);
      EXPECT_EQ(after->front().title, "T");
    }
  }
  // A window that is gone still gets its row.
  (void)state.settings.with([&](json::Value& map) { map = json::Value(json::Object{}); });
  app::record_history(state, "win-99", "tab-99", "https://gone.com/", records::NavKind::User,
                      std::nullopt);
  auto rows = mod_history::store::list(state);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().url, "https://gone.com/");
  // A visit without a title is stored with an empty one.
  EXPECT_EQ(rows->front().title, "");

  // Closed store: the tab's list still grows, each visit logs one line while logging is on.
  (void)state.history_db.with([&](auto& slot) { slot.reset(); });
  logger::Logger log(std::nullopt, nullptr);
  logger::Logger* previous = logger::install(&log);
  // Logging may be off in this run, so it is switched on for the two visits and put back
  // afterwards.
  const bool was_enabled = logger::is_enabled();
  logger::set_enabled(true);
  const std::size_t entries = app::window_tabs(state, w)[0].tab_history.size();
  const std::size_t logged = log.queued();
  app::record_history(state, w, t.id, "https://b.com/", records::NavKind::User, std::nullopt);
  app::record_history(state, w, t.id, "https://c.com/", records::NavKind::User, std::nullopt);
  EXPECT_EQ(app::window_tabs(state, w)[0].tab_history.size(), entries + 2);
  // One line per visit, so a closed store is reported again each time.
  EXPECT_EQ(log.queued(), logged + 2);
  logger::set_enabled(was_enabled);
  logger::install(previous);
  std::filesystem::remove(file);
}

TEST_F(TabModel, BroadcastsReachEveryWindowOfTheTable) {
  app::emit_todos_changed(state);  // no window: nothing sent, nothing fails
  EXPECT_TRUE(shell.events().empty());
  for (int i = 0; i < 3; ++i) window();
  app::emit_bookmarks_changed(state, json::Value());
  app::emit_bookmark_parents_changed(state, {3, 7});
  app::emit_notes_changed(state);
  // Each broadcast goes to all windows in table order before the next one starts. One without
  // details carries null, while changed parents arrive as an object with their ids.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "bookmarks://changed win-1 null",
                          "bookmarks://changed win-2 null",
                          "bookmarks://changed win-3 null",
                          "bookmarks://changed win-1 {\"parents\":[3,7]}",
                          "bookmarks://changed win-2 {\"parents\":[3,7]}",
                          "bookmarks://changed win-3 {\"parents\":[3,7]}",
                          "notes://changed win-1 null",
                          "notes://changed win-2 null",
                          "notes://changed win-3 null",
                      }));
}

TEST_F(TabModel, HandedOverAddressesGoToBrowserWindowsOnly) {
  EXPECT_EQ(win::url_target_window(state), std::nullopt);
  std::string w1 = window();
  std::string w2 = window();
  ASSERT_TRUE(shell.focus_window(w2));
  EXPECT_EQ(win::url_target_window(state), w2);
  // The settings window holds tabs too, but is not where outside addresses go.
  ASSERT_TRUE(shell.create_window({.label = "app-settings"}));
  ASSERT_TRUE(app::add_window_entry(state, "app-settings"));
  ASSERT_TRUE(shell.focus_window("app-settings"));
  // Neither the focused settings window nor w2, which had the focus before it, is chosen.
  EXPECT_EQ(win::url_target_window(state), w1);
  // And the new-tab action treats it as no focused window: a new browser window opens.
  ASSERT_TRUE(win::menu_new_tab(state));
  // The settings window brought its own label and drew no number, so the new browser window is the
  // third.
  EXPECT_TRUE(app::has_window_entry(state, "win-3"));
  EXPECT_TRUE(app::window_tabs(state, "app-settings").empty());
}

TEST_F(TabModel, MenuActionsOnTheFocusedWindow) {
  std::string w = window();
  ASSERT_TRUE(win::menu_new_tab(state));
  // The window takes number 1 and its first tab number 2.
  EXPECT_EQ(tab_ids(w), (std::vector<std::string>{"tab-2"}));
  tab(w, "https://a.com/");
  ASSERT_TRUE(win::menu_close_tab(state));
  // The active tab is the one that closes, here the one just opened.
  EXPECT_EQ(tab_ids(w), (std::vector<std::string>{"tab-2"}));
  // Two remembered entries with one address: both go, one tab opens.
  (void)state.last_active_window.with([&](auto& l) { l = w; });
  (void)state.windows.with([&](auto& ws) {
    ws[0].closed.push_back({"https://x.com/", "x", 1});
    ws[0].closed.push_back({"https://x.com/", "x2", 2});
  });
  win::open_url_from_menu(state, "https://x.com/");
  // Opening one address removes every entry that has it, while the tab closed earlier stays
  // remembered.
  ASSERT_EQ(app::closed_tabs(state, w).size(), 1u);
  EXPECT_EQ(app::closed_tabs(state, w)[0].url, "https://a.com/");
  EXPECT_EQ(app::window_tabs(state, w).back().url, "https://x.com/");
  std::size_t count = tab_ids(w).size();
  win::open_url_from_menu(state, "https://x.com/");  // no longer remembered: nothing opens
  EXPECT_EQ(tab_ids(w).size(), count);
  ASSERT_TRUE(win::menu_close_window(state));
  // The entry is checked only after the pending work of closing has run.
  drain();
  EXPECT_FALSE(app::has_window_entry(state, w));
}

TEST_F(TabModel, PagesOpenTabsOnlyWithAUserPressForAllowedAddresses) {
  std::string w = window();
  records::Tab web = tab(w, "https://example.com/");
  records::Tab local = tab(w, "file:///home/u/a.html");
  // A fixed clock that the test moves by hand. It starts an hour after the zero point, so that no
  // press lies at time zero.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  shell.set_clock([&] { return now; });
  // Sends a page's request from a worker and turns the outcome into text, so that all checks
  // compare strings.
  auto open = [&](const records::Tab& from, std::string_view url, std::string_view claimed) {
    auto r = on_worker([&] { return webview::page_new_window(state, from.id, url, claimed); });
    return r ? std::string("opened") : r.error();
  };
  const std::string refused = "页面请求被拒绝：网页不能打开此地址";
  const std::string no_press = "页面请求被拒绝：新标签页需要用户操作";
  // No press has happened yet, but the wrong window is what gets reported: the origin is checked
  // before the press.
  EXPECT_EQ(open(web, "https://example.com/b", "win-9"),
            "页面请求被拒绝：来源标签 tab-2 不属于窗口 win-9");
  EXPECT_EQ(open(web, "https://example.com/b", w), no_press);
  // A refused address leaves the press for a later request.
  shell.fire_user_input(web.id);
  struct Target {
    std::string url;
    bool allowed;
  };
  const std::vector<Target> targets = {
      {"about:config", false},
      {"view-source:https://a.com/", false},
      {"internal:blank", false},
      {"special:source/x", false},
      {"plugin:x", false},
      {"data:text/html,x", false},
      {"blob:https://a.com/1", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"relative/path", false},
      {"about:blank", true},
      {"http://a.com/", true},
      {"https://a.com/", true},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.url);
    if (t.allowed) {
      // An allowed address uses up the press, so each of these rows needs a new one.
      shell.fire_user_input(web.id);
      EXPECT_EQ(open(web, t.url, w), "opened");
    } else {
      EXPECT_EQ(open(web, t.url, w), refused);
    }
  }
  // The press is consumed by the tab it opened.
  EXPECT_EQ(open(web, "https://a.com/", w), no_press);
  // A press older than 5 seconds does not count.
  shell.fire_user_input(web.id);
  // One millisecond past the limit of 5 seconds.
  now += std::chrono::milliseconds(5001);
  EXPECT_EQ(open(web, "https://a.com/", w), no_press);
  // A file page may open files.
  shell.fire_user_input(local.id);
  EXPECT_EQ(open(local, "file:///home/u/b.html", w), "opened");
  EXPECT_EQ(app::window_tabs(state, w).back().url, "file:///home/u/b.html");
}

TEST_F(TabModel, TheEngineOpensATabOnlyForAUserGesture) {
  std::string w = window();
  records::Tab web = tab(w, "https://example.com/");
  std::size_t before = tab_ids(w).size();
  // Without a gesture the request is dropped even for an ordinary web address.
  EXPECT_EQ(shell.fire_new_window(web.id, "https://a.com/", false),
            platform::NewWindowDecision::Deny);
  EXPECT_EQ(shell.fire_new_window(web.id, "javascript:x", true), platform::NewWindowDecision::Deny);
  drain();
  // Pending work is run first, so that a tab opened late by one of the two requests would show up
  // here.
  EXPECT_EQ(tab_ids(w).size(), before);
  // The engine is told no even when a tab does open: the application creates a tab of its own, so
  // the engine must not make a window as well.
  EXPECT_EQ(shell.fire_new_window(web.id, "https://a.com/", true),
            platform::NewWindowDecision::Deny);
  drain();
  ASSERT_EQ(tab_ids(w).size(), before + 1);
  EXPECT_EQ(app::window_tabs(state, w).back().url, "https://a.com/");
  EXPECT_EQ(app::active_tab_id(state, w), tab_ids(w).back());
}

}  // namespace
}  // namespace kes
