/*
 * Drives the downloads popup against a headless shell and checks window labels, geometry and the
 * events sent to the host window. DownloadsTest lends a test a fresh data folder, its own AppState
 * and shell, and an event sink that collects what is emitted; DownloadsPopupTest adds a host
 * window on top. A test calls the popup functions with the host's label, then reads the outcome
 * back from the shell and from the collected events. State, shell and sink are installed for the
 * whole process, so SetUp and TearDown must stay paired.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "events/events.h"
#include "json/json.h"
#include "mod_downloads/popup.h"
#include "platform/headless/headless_shell.h"
#include "runtime/runtime.h"
#include "support/wait.h"
#include "util/guarded.h"

namespace kes::mod_downloads {
namespace {

using namespace std::chrono_literals;

// An event as the sink saw it. locks_held is sampled during delivery, so it tells about the moment
// of sending and not about the moment a test looks.
struct Emitted {
  std::string name;
  std::string target;
  std::string payload;
  int locks_held = 0;
};

class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kes-downloads-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An aborted run can leave a folder behind under the same process id and test name; its files
    // would leak into this test.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "1" / "user");
    (void)state_.data_root.with([&](std::optional<std::filesystem::path>& r) { r = root_; });
    platform::install_shell(&shell_);
    previous_state_ = app::install_app_state(&state_);
    events::set_sink(
        [this](std::string_view name, const events::Target& target, std::string_view payload) {
          // wait_for polls while events are still arriving, so the sink and the reading test can
          // meet on emitted_.
          std::lock_guard lock(mutex_);
          emitted_.push_back(
              {std::string(name), target.text(), std::string(payload), guarded_locks_held()});
        });
  }
  void TearDown() override {
    // Watchers still armed must not outlive the state they read.
    runtime::stop();
    // The sink captures this fixture; left installed, it would append to a destroyed emitted_.
    events::set_sink(nullptr);
    app::install_app_state(previous_state_);
    platform::install_shell(nullptr);
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path file() const { return root_ / "1" / "user" / "downloads.json"; }
  std::filesystem::path bad_file() const { return root_ / "1" / "user" / "downloads.json.bad"; }

  // A file that cannot be opened reads as an empty string, so a test that cares about existence
  // must check that separately.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
  }

  // Hands out copies taken under mutex_, so a caller can walk the result while further events
  // arrive.
  std::vector<Emitted> emitted(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Emitted> out;
    for (const auto& e : emitted_)
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear_emitted() {
    std::lock_guard lock(mutex_);
    emitted_.clear();
  }
  // Waits (bounded) until `n` events of `name` arrived.
  bool wait_for(std::string_view name, std::size_t n) {
    // Each poll takes mutex_ through emitted(); std::mutex is not recursive, so a caller must not
    // hold it here.
    return kes::test::poll_until([&] { return emitted(name).size() >= n; }, 5s);
  }

  void add_window_entry(const std::string& label) {
    (void)state_.windows.with([&](std::vector<app::WindowTabs>& w) {
      app::WindowTabs entry;
      entry.label = label;
      w.push_back(entry);
    });
  }

  std::filesystem::path root_;
  app::AppState state_;
  app::AppState* previous_state_ = nullptr;
  platform::HeadlessShell shell_;
  std::mutex mutex_;
  std::vector<Emitted> emitted_;
};

// ---- The popup ---------------------------------------------------------------------------------

struct PlacementCase {
  std::string name;
  platform::Rect content;
  std::optional<double> width;
  platform::Point expected;
};

TEST(DownloadsPopupPlacement, RightEdgeInsideTopBelowNeverNegative) {
  // Expected x is the content's right edge less the popup's width less 10, and y is its top plus
  // 5, both held at 0 or above. Ordinary: 100 + 1000 - 384 - 10 = 706. Narrow: 0 + 300 - 384 - 10
  // = -94, so 0. Above the screen: -30 + 5 = -25, so 0. An unreadable width counts as 384.
  const std::vector<PlacementCase> cases = {
      {"ordinary", {100, 50, 1000, 700}, 384, {706, 55}},
      {"width unreadable", {100, 50, 1000, 700}, std::nullopt, {706, 55}},
      {"resized popup", {100, 50, 1000, 700}, 500, {590, 55}},
      {"narrow area at the left edge", {0, 80, 300, 500}, 384, {0, 85}},
      {"area above the screen", {-50, -30, 2000, 500}, 384, {1556, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(popup::placement(c.content, c.width), c.expected);
  }
}

class DownloadsPopupTest : public DownloadsTest {
 protected:
  void SetUp() override {
    // The base goes first, since it installs the shell and the state that the lines below fill.
    DownloadsTest::SetUp();
    platform::WindowSpec host;
    host.label = "win-1";
    host.inner_size = {1200, 800};
    host.position = platform::Point{100, 50};
    ASSERT_TRUE(shell_.create_window(host));
    add_window_entry("win-1");
  }
  std::vector<std::string> popups() {
    std::vector<std::string> out;
    for (auto& l : shell_.window_labels())
      if (l.starts_with("popup-downloads-")) out.push_back(l);
    return out;
  }
  // Flattens an event to "target payload", so comparing one list checks receiver, content and
  // order together.
  std::vector<std::string> visibility() {
    std::vector<std::string> out;
    for (const auto& e : emitted(popup::kVisibilityEvent))
      out.push_back(e.target + " " + e.payload);
    return out;
  }
};

// Starting again with a popup already open reuses the window but still tells the host each time,
// hence one label and three events.
TEST_F(DownloadsPopupTest, ThreeStartsBuildOnePopupAndShowItThreeTimes) {
  (void)state_.next_label_seq();  // win-1's number
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(popup::open_popup(state_, "win-1"));
  ASSERT_EQ(popups(), (std::vector<std::string>{"popup-downloads-2-win-1"}));
  EXPECT_EQ(shell_.calls_of("create_window").size(), 2u);  // the host and the popup
  EXPECT_EQ(visibility(), std::vector<std::string>(3, R"(win-1 {"open":true})"));

  auto w = shell_.window("popup-downloads-2-win-1");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->spec.title, "下载");
  EXPECT_EQ(w->spec.url, "kes://app/index.html");
  EXPECT_EQ(w->spec.inner_size, (platform::Size{384, 320}));
  EXPECT_EQ(w->spec.min_size, (platform::Size{300, 200}));
  EXPECT_TRUE(w->spec.always_on_top);
  EXPECT_TRUE(w->spec.skip_taskbar);
  EXPECT_FALSE(w->spec.menu_bar);
  EXPECT_TRUE(w->spec.decorations);
  EXPECT_TRUE(w->spec.resizable);
  EXPECT_TRUE(w->geometry.visible);
  // Content area: inner (100, 50) plus the default top 76, the window's whole width.
  EXPECT_EQ(w->geometry.inner_position, (platform::Point{906, 131}));
}

TEST_F(DownloadsPopupTest, ResizedPopupIsPlacedByItsNewWidth) {
  ASSERT_TRUE(popup::open_popup(state_, "win-1"));
  const std::string label = popups().at(0);
  ASSERT_TRUE(shell_.set_window_size(label, {500, 320}));
  popup::reposition(state_, "win-1");
  // Host right edge 100 + 1200, less the new width 500 and the gap of 10, is 790. With the initial
  // width of 384 it would be 906, so a stale width shows up here.
  EXPECT_EQ(shell_.window(label)->geometry.inner_position, (platform::Point{790, 131}));
}

TEST_F(DownloadsPopupTest, ToggleOpensThenDestroysAndAClosedPopupGetsANewNumber) {
  EXPECT_TRUE(popup::toggle_popup(state_, "win-1"));
  const std::string first = popups().at(0);
  // The result of toggle_popup is the state afterwards: true for open, false for closed.
  EXPECT_FALSE(popup::toggle_popup(state_, "win-1"));
  EXPECT_TRUE(popups().empty());
  EXPECT_EQ(visibility(),
            (std::vector<std::string>{R"(win-1 {"open":true})", R"(win-1 {"open":false})"}));

  ASSERT_TRUE(popup::open_popup(state_, "win-1"));
  const std::string second = popups().at(0);
  // The user closes it: the host hears of it, and the next start draws a new number.
  ASSERT_TRUE(shell_.destroy_window(second));
  EXPECT_EQ(visibility().back(), R"(win-1 {"open":false})");
  ASSERT_TRUE(popup::open_popup(state_, "win-1"));
  const std::string third = popups().at(0);
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
}

TEST_F(DownloadsPopupTest, PopupOfAnotherHostIsNotFoundAndAFailedBuildSendsNothing) {
  platform::WindowSpec other;
  // "win-1" is a prefix of "win-12", so the lookup has to compare the whole host part of the label
  // and not just its beginning.
  other.label = "popup-downloads-9-win-12";
  ASSERT_TRUE(shell_.create_window(other));
  EXPECT_FALSE(popup::find(state_, "win-1"));
  // With the build failing, toggle_popup reports closed, and the host must not be told of a popup
  // that does not exist.
  shell_.fail_next("create_window", "no display");
  EXPECT_FALSE(popup::toggle_popup(state_, "win-1"));
  EXPECT_TRUE(visibility().empty());
}

}  // namespace
}  // namespace kes::mod_downloads
