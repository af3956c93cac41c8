#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "memo/memo.h"
#include "mod_notes/window.h"
#include "tabs_fixture.h"
#include "win/tool_windows.h"

namespace kes::mod_notes {
namespace {

namespace fs = std::filesystem;
using platform::Point;
using platform::Size;

class MemoWindowTest : public testing::TabsFixture {
 protected:
  void SetUp() override {
    TabsFixture::SetUp();
    root_ = fs::temp_directory_path() /
            ("kes-memo-window-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ASSERT_TRUE(state.data_root.with([&](std::optional<fs::path>& r) { r = root_; }));
  }
  void TearDown() override {
    TabsFixture::TearDown();
    fs::remove_all(root_);
  }
  fs::path month() const {
    return root_ / "1" / "memos" / memo::month_folder_name(std::time(nullptr));
  }
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs the main-thread queue until the window is gone; the time that took.
  std::chrono::milliseconds wait_gone(const std::string& label) {
    const auto start = std::chrono::steady_clock::now();
    while (shell.has_window(label) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(6)) {
      shell.run_pending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }

  fs::path root_;
};

TEST_F(MemoWindowTest, OpenedTwiceIsOneWindowCentredOverTheHost) {
  window();  // inner (100, 50), 1200 x 800
  window::open_memo_window(state);
  ASSERT_TRUE(shell.set_window_position("app-memo", {5, 5}));
  window::open_memo_window(state);
  int built = 0;
  for (const auto& label : shell.window_labels()) built += label == "app-memo";
  EXPECT_EQ(built, 1);
  auto memo = shell.window("app-memo");
  ASSERT_TRUE(memo);
  const auto* spec = &memo->spec;
  EXPECT_EQ(spec->title, "随手记");
  EXPECT_EQ(spec->url, "kes://app/index.html");
  EXPECT_EQ(spec->inner_size, (Size{480, 360}));
  EXPECT_EQ(spec->min_size, (Size{320, 240}));
  auto geometry = shell.window_geometry("app-memo");
  ASSERT_TRUE(geometry);
  // The second open only raised it: it stays where it was put.
  EXPECT_EQ(geometry->outer_position, (Point{5, 5}));
  EXPECT_TRUE(geometry->visible);
  EXPECT_TRUE(geometry->focused);
}

TEST_F(MemoWindowTest, TheFirstBuildIsCentred) {
  window();
  window::open_memo_window(state);
  auto geometry = shell.window_geometry("app-memo");
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->outer_position, (Point{100 + (1200 - 480) / 2, 50 + (800 - 360) / 2}));
}

TEST_F(MemoWindowTest, CloseKeepsUnsavedTextInTheSideFile) {
  window();
  window::open_memo_window(state);
  shell.set_eval_answer("app-memo", R"({"name":"a.txt","content":"dirty","path":null})");
  ASSERT_TRUE(shell.close_window("app-memo"));
  wait_gone("app-memo");
  EXPECT_FALSE(shell.has_window("app-memo"));
  EXPECT_EQ(read(month() / "a.txt.~"), "dirty");
  EXPECT_FALSE(fs::exists(month() / "a.txt"));
}

TEST_F(MemoWindowTest, AnOutsidePathFallsBackToTheMonthFolder) {
  window();
  window::open_memo_window(state);
  shell.set_eval_answer("app-memo",
                        R"({"name":"b.txt","content":"kept","path":"/elsewhere/b.txt"})");
  ASSERT_TRUE(shell.close_window("app-memo"));
  wait_gone("app-memo");
  EXPECT_EQ(read(month() / "b.txt.~"), "kept");
}

TEST_F(MemoWindowTest, ACleanPageClosesWithoutWriting) {
  window();
  window::open_memo_window(state);
  ASSERT_TRUE(shell.close_window("app-memo"));  // the stand-in's page answers null
  wait_gone("app-memo");
  EXPECT_FALSE(shell.has_window("app-memo"));
  EXPECT_FALSE(fs::exists(root_ / "1" / "memos"));
}

TEST_F(MemoWindowTest, APageThatNeverAnswersIsDestroyedAfterTwoSeconds) {
  window();
  window::open_memo_window(state);
  shell.set_eval_answer("app-memo", std::nullopt);
  ASSERT_TRUE(shell.close_window("app-memo"));
  shell.run_pending();
  EXPECT_TRUE(shell.has_window("app-memo"));
  const auto took = wait_gone("app-memo");
  EXPECT_FALSE(shell.has_window("app-memo"));
  EXPECT_GE(took.count(), 1900);
}

}  // namespace
}  // namespace kes::mod_notes
