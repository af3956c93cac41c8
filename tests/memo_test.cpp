/*
 * Drives the saving, autosaving, recovery and discarding of memo texts against real files, in a
 * fresh folder for each test. The fixture puts that folder into a DataState as the data root, and
 * the memo calls that take the state work below it. An autosave leaves a side file, named like the
 * memo plus ".~"; a later save of the same memo in the same folder writes the memo and removes the
 * side file. Side files still present are what the recovery calls find or discard, so the order of
 * calls inside a test matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "data/state.h"
#include "memo/memo.h"
#include "support/file_helpers.h"

namespace kes::memo {
namespace {

namespace fs = std::filesystem;

class MemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = kes::test::fresh_test_dir("kes-memo");
    // Links in the root are resolved first, so paths the tests build from it compare equal to
    // resolved ones.
    root_ = fs::canonical(root_);
    state_ = std::make_unique<data::DataState>();
    ASSERT_TRUE(state_->data_root.with([&](std::optional<fs::path>& r) { r = root_; }));
  }
  void TearDown() override { fs::remove_all(root_); }

  // Gives the path without creating the folder; a test that needs it beforehand must make it.
  fs::path memos() const { return root_ / "1" / "memos"; }
  fs::path month() const { return memos() / month_folder_name(std::time(nullptr)); }

  // Every path under the data root, so a failed call can be shown to have written nothing.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_)) out.insert(e.path().string());
    return out;
  }
  // Binary mode keeps "\r\n" as written. A missing file reads as an empty string, so a test for
  // empty content also needs an existence check.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path root_;
  std::unique_ptr<data::DataState> state_;
};

TEST_F(MemoTest, MonthFolderOfAFixedClock) {
  EXPECT_EQ(month_folder_name(1734350400), "2024-12");  // 2024-12-16 12:00 UTC
  // Noon UTC on the first is still June in a zone twelve hours behind, so the result does not
  // depend on the local time zone.
  EXPECT_EQ(month_folder_name(1717243200), "2024-06");  // 2024-06-01 12:00 UTC
  auto dir = default_memo_dir(*state_);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, month());
  // Asking for the default folder must not create it.
  EXPECT_FALSE(fs::exists(memos()));
}

struct NameCase {
  const char* what;
  std::string name;
  std::optional<std::string> path;  // "<memos>" stands for the memos folder
  std::string error;                // empty: saved
};

TEST_F(MemoTest, NameAndFolderChecksWriteNothingWhenTheyFail) {
  fs::create_directories(root_ / "outside");
  const std::string m = "<memos>";
  // The explicit length of 7 keeps the bytes after the NUL; without it the string would end at
  // "a".
  const std::string nul_name("a\0b.txt", 7);
  const std::string nul_path = m + std::string("/x\0y/z.txt", 10);
  // Before the memos folder exists, only a call naming a path fails on it.
  auto early = save_memo(*state_, "a.txt", "text", (memos() / "x.txt").string());
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "memos 目录不可用: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root_ / "1"));
  fs::create_directories(memos());
  // "memos2" begins with the text "memos", so a check by plain string prefix would wrongly accept
  // it as inside.
  fs::create_directories(root_ / "1" / "memos2");
  fs::create_directory_symlink(root_ / "outside", memos() / "out");

  const std::vector<NameCase> cases = {
      {"spaces around the name", "  a.txt ", std::nullopt, ""},
      {"spaces only", "   ", std::nullopt, "文件名不能为空"},
      {"a dot", ".", std::nullopt, "文件名不合法"},
      {"two dots with spaces", " .. ", std::nullopt, "文件名不合法"},
      {"backslash", "a\\b.txt", std::nullopt, "文件名不能包含路径"},
      {"slash", "a/b.txt", std::nullopt, "文件名不能包含路径"},
      {"drive part", "C:b.txt", std::nullopt, "文件名不能包含路径"},
      {"trailing separator", "a.txt/", std::nullopt, "文件名不能包含路径"},
      {"NUL in the name", nul_name, std::nullopt, "保存文件失败: Invalid argument (os error 22)"},
      {"NUL in the path", "n.txt", nul_path, "保存文件失败: Invalid argument (os error 22)"},
      {"bare file name as path", "a.txt", std::string("x.txt"), "保存路径不合法"},
      {"sibling memos2", "a.txt", root_.string() + "/1/memos2/x.txt",
       "保存路径必须在 memos 目录内"},
      {"missing parent", "a.txt", m + "/gone/x.txt",
       "保存目录不存在: No such file or directory (os error 2)"},
      {"link inside memos pointing out", "a.txt", m + "/out/x.txt", "保存路径必须在 memos 目录内"},
      {"folder errors before name errors", " .. ", m + "/gone/x.txt",
       "保存目录不存在: No such file or directory (os error 2)"},
      {"directly in memos", "b.txt", m + "/picked.txt", ""},
  };
  for (const auto& c : cases) {
    std::optional<std::string> path = c.path;
    // Swaps the placeholder for the real folder: "<memos>/picked.txt" becomes the memos path plus
    // "/picked.txt". A path without the placeholder is passed on as it is.
    if (path && path->starts_with(m)) path = memos().string() + path->substr(m.size());
    // Taken before both calls, so the comparison below covers the save and the autosave together.
    const auto before = tree();
    auto saved = save_memo(*state_, c.name, "text", path);
    // The autosave must come after the save, which would remove the side file that is read after
    // the loop.
    auto autosaved = autosave_memo(*state_, c.name, "text", path);
    if (c.error.empty()) {
      EXPECT_TRUE(saved) << c.what << ": " << saved.error();
      EXPECT_TRUE(autosaved) << c.what << ": " << autosaved.error();
      continue;
    }
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error(), c.error) << c.what;
    ASSERT_FALSE(autosaved) << c.what;
    // Both calls share the texts of the name and folder checks; a failed write differs in its
    // prefix, which is exchanged here while the system's reason stays.
    std::string autosave_error = c.error;
    if (autosave_error.starts_with("保存文件失败: "))
      autosave_error =
          "定时自动保存失败: " + autosave_error.substr(std::string("保存文件失败: ").size());
    EXPECT_EQ(autosaved.error(), autosave_error) << c.what;
    EXPECT_EQ(tree(), before) << c.what << ": something was written";
  }
  EXPECT_EQ(read(month() / "a.txt"), "text");
  EXPECT_EQ(read(month() / "a.txt.~"), "text");
  // The chosen path supplies the folder and the name argument supplies the file name, so
  // "picked.txt" with name "b.txt" ends up as "b.txt".
  EXPECT_EQ(read(memos() / "b.txt"), "text");
  // A name cut at its NUL byte would have left a file called "a".
  EXPECT_FALSE(fs::exists(month() / "a"));
}

TEST_F(MemoTest, SaveRemovesOnlyItsOwnSideFile) {
  ASSERT_TRUE(autosave_memo(*state_, "a.txt", "one", std::nullopt));
  ASSERT_TRUE(autosave_memo(*state_, "a.txt", "two", std::nullopt));
  EXPECT_EQ(read(month() / "a.txt.~"), "two");
  EXPECT_FALSE(fs::exists(month() / "a.txt"));  // autosave never writes the memo itself
  fs::create_directories(memos() / "other");
  const std::string elsewhere = (memos() / "other" / "picked.md").string();
  ASSERT_TRUE(autosave_memo(*state_, "a.txt", "three", elsewhere));

  ASSERT_TRUE(save_memo(*state_, "a.txt", "", std::nullopt));
  // Needed beside the read below, since an empty memo and a missing one both read as "".
  EXPECT_TRUE(fs::exists(month() / "a.txt"));
  EXPECT_EQ(read(month() / "a.txt"), "");
  EXPECT_FALSE(fs::exists(month() / "a.txt.~"));
  // The side file has the same name but lies in another folder, so the save into the month folder
  // must leave it.
  EXPECT_EQ(read(memos() / "other" / "a.txt.~"), "three");
  // A second save without a side file succeeds too.
  ASSERT_TRUE(save_memo(*state_, "a.txt", "x\r\ny", std::nullopt));
  EXPECT_EQ(read(month() / "a.txt"), "x\r\ny");
}

TEST_F(MemoTest, NewestUnsavedTextIsFoundAgainAndDiscardedAlone) {
  auto none = newest_unsaved(*state_);
  ASSERT_TRUE(none) << none.error();
  // Two layers: the outer result says the search worked, the inner optional is empty because
  // nothing was found.
  EXPECT_FALSE(*none);

  // Two side files, the one in another folder written later; a memo and a bare ".~" beside them.
  ASSERT_TRUE(autosave_memo(*state_, "old.txt", "old text", std::nullopt));
  fs::create_directories(memos() / "2020-01");
  const fs::path elsewhere = memos() / "2020-01" / "new.md";
  ASSERT_TRUE(autosave_memo(*state_, "new.md", "new text", elsewhere.string()));
  ASSERT_TRUE(save_memo(*state_, "kept.txt", "kept", std::nullopt));
  // Nothing precedes the ".~", so no memo belongs to this file. It gets the latest time below and
  // would win if it were counted.
  std::ofstream(month() / ".~") << "not a side file";
  const auto now = fs::file_time_type::clock::now();
  // Times are set by hand because files written in quick succession may carry equal ones. The
  // order becomes old.txt two hours ago, new.md one hour ago.
  fs::last_write_time(month() / "old.txt.~", now - std::chrono::hours(2));
  fs::last_write_time(month() / ".~", now);
  fs::last_write_time(memos() / "2020-01" / "new.md.~", now - std::chrono::hours(1));

  auto found = newest_unsaved(*state_);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->memo, elsewhere);
  EXPECT_EQ((*found)->content, "new text");

  // The argument is the memo's path, not that of the side file. The memo new.md itself was never
  // saved here.
  ASSERT_TRUE(discard_unsaved(*state_, elsewhere.string()));
  EXPECT_FALSE(fs::exists(memos() / "2020-01" / "new.md.~"));
  found = newest_unsaved(*state_);
  // With new.md gone, the two-hour-old text is next in line.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->memo, month() / "old.txt");
  // A discard reaches only side files of memos inside the memos folder.
  const fs::path outside = root_ / "outside.txt";
  std::ofstream(root_ / "outside.txt.~") << "x";
  EXPECT_FALSE(discard_unsaved(*state_, outside.string()));
  EXPECT_TRUE(fs::exists(root_ / "outside.txt.~"));
  EXPECT_EQ(read(month() / "kept.txt"), "kept");
  // Gone already: no error.
  EXPECT_TRUE(discard_unsaved(*state_, elsewhere.string()));
}

}  // namespace
}  // namespace kes::memo
