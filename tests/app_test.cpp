#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/open_args.h"
#include "json/json.h"
#include "logger/logger.h"

namespace kes {
namespace {

namespace fs = std::filesystem;

TEST(AppState, StartsEmpty) {
  auto state = app::AppState::create();
  EXPECT_EQ(*state->settings.with([](json::Value& v) { return v; }), json::Value(json::Object{}));
  EXPECT_EQ(*state->shortcuts.with([](json::Value& v) { return v; }), json::Value(json::Object{}));
  EXPECT_TRUE(state->pending_urls.with([](auto& v) { return v.empty(); }).value());
  EXPECT_FALSE(*state->init_done.with([](bool& v) { return v; }));
  EXPECT_EQ(*state->label_seq.with([](auto& v) { return v; }), 0u);
  EXPECT_EQ(*state->data_root.with([](auto& v) { return v; }), std::nullopt);
  EXPECT_EQ(*state->last_active_window.with([](auto& v) { return v; }), std::nullopt);
  EXPECT_EQ(*state->data_root_wizard_payload.copy(), std::nullopt);
}

TEST(AppState, LabelSequenceStartsAtOneAndIsShared) {
  app::AppState state;
  EXPECT_EQ(*state.next_label("win-"), "win-1");
  EXPECT_EQ(*state.next_label("tab-"), "tab-2");
  EXPECT_EQ(*state.next_label_seq(), 3u);
}

TEST(AppState, LabelSequenceGivesEveryNumberOnceUnderThreads) {
  app::AppState state;
  constexpr int kThreads = 8, kEach = 2000;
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
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
    all.insert(d.begin(), d.end());
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(PayloadSlot, CopyLeavesThePayloadTakeEmptiesTheSlot) {
  app::PayloadSlot<json::Value> slot;
  EXPECT_EQ(*slot.copy(), std::nullopt);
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
  EXPECT_EQ(app::install_app_state(previous), &mine);
}

TEST(AppStateAccessorDeathTest, FailsWithoutARecord) {
  EXPECT_DEATH(
      {
        app::install_app_state(nullptr);
        (void)app::app_state();
      },
      "kes::app::AppState");
}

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

class OpenArgsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kes-app-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub dir");
    dir_ = fs::canonical(dir_);
    std::ofstream(dir_ / "sub dir" / "中 #1%.txt") << "x";
    std::ofstream(dir_ / "Makefile") << "x";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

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
  EXPECT_EQ(lib::file_url("/a b/c+d"), "file:///a%20b/c%2Bd");
}

TEST_F(OpenArgsFiles, StartArgumentsDropTheProgramPath) {
  const std::vector<std::string> argv{"/usr/bin/kestrova.bin", "Makefile", "word", "x.y"};
  EXPECT_EQ(lib::accepted_open_args(argv, dir_),
            (std::vector<std::string>{lib::file_url(dir_ / "Makefile"), "x.y"}));
  EXPECT_TRUE(lib::accepted_open_args(std::vector<std::string>{"/usr/bin/kestrova"}, dir_).empty());
  EXPECT_TRUE(lib::accepted_open_args(std::vector<std::string>{}, dir_).empty());
}

// A stand-in for the window-and-tab model.
struct FakeWindows {
  std::mutex mutex;
  std::optional<std::string> window;
  std::vector<std::pair<std::string, std::string>> opened;
  std::set<std::string> failing;

  app::UrlOpener opener() {
    return {[this] {
              std::lock_guard lock(mutex);
              return window;
            },
            [this](const std::string& label, const std::string& text) -> Result<void> {
              std::lock_guard lock(mutex);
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
  logger::Logger log(std::nullopt, nullptr);
  logger::Logger* previous = logger::install(&log);
  app::AppState state;
  FakeWindows windows;
  windows.window = "win-3";
  windows.failing = {"bad"};
  app::open_urls(state, windows.opener(), {"a.com", "bad", "b.com"});
  EXPECT_EQ(windows.opened, (std::vector<std::pair<std::string, std::string>>{{"win-3", "a.com"},
                                                                              {"win-3", "b.com"}}));
  EXPECT_EQ(log.queued(), logger::is_enabled() ? 1u : 0u);
  EXPECT_TRUE(pending(state).empty());
  logger::install(previous);
}

TEST(OpenUrls, WithoutWindowQueuesUntilInitThenDrops) {
  app::AppState state;
  FakeWindows windows;
  app::open_urls(state, windows.opener(), {});
  app::open_urls(state, windows.opener(), {"a.com", "b.com"});
  app::open_urls(state, windows.opener(), {"c.com"});
  EXPECT_EQ(pending(state), (std::vector<std::string>{"a.com", "b.com", "c.com"}));
  EXPECT_TRUE(windows.opened.empty());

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
  for (int round = 0; round < 20; ++round) {
    app::AppState state;
    FakeWindows windows;
    std::vector<std::string> taken;
    std::vector<std::thread> senders;
    constexpr int kSenders = 4, kEach = 50;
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
        windows.window = "win-1";
      }
      taken = *app::finish_init_take_pending(state);
    });
    go = true;
    for (auto& t : senders) t.join();
    init.join();
    std::set<std::string> seen(taken.begin(), taken.end());
    for (const auto& [label, text] : windows.opened) seen.insert(text);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kEach)) << round;
    EXPECT_TRUE(pending(state).empty());
  }
}

TEST_F(OpenArgsFiles, SecondInstanceStartsOneTaskOnlyForAcceptedArguments) {
  app::AppState state;
  FakeWindows windows;
  windows.window = "win-2";
  std::vector<std::function<void()>> tasks;
  const lib::TaskSpawner spawn = [&](std::function<void()> task) { tasks.push_back(task); };

  lib::second_instance(state, windows.opener(), spawn, std::vector<std::string>{"/bin/kestrova"},
                       dir_);
  lib::second_instance(state, windows.opener(), spawn,
                       std::vector<std::string>{"/bin/kestrova", "-v", "word"}, dir_);
  EXPECT_TRUE(tasks.empty());

  lib::second_instance(state, windows.opener(), spawn,
                       std::vector<std::string>{"/bin/kestrova", "a.com", "Makefile", "-x"}, dir_);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(windows.opened.empty());  // the callback only starts the task
  tasks[0]();
  EXPECT_EQ(windows.opened, (std::vector<std::pair<std::string, std::string>>{
                                {"win-2", "a.com"}, {"win-2", lib::file_url(dir_ / "Makefile")}}));
}

}  // namespace
}  // namespace kes
