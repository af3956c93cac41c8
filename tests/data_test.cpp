/*
 * Tests the data-root code on real folders in a temporary directory: settling the root at
 * start-up, recording another choice in an indicator file, creating the version folder and seeding
 * resources. Both fixtures swap the process-wide data::Environment in SetUp and restore it in
 * TearDown. DataTest fakes the resolver, probe, resource folder and notice with lambdas that read
 * its fields, so tests steer by changing fields; FreshHome keeps the default resolver and probe
 * and steers through environment variables. A start runs ensure_default_root, then
 * check_data_root, which stores a sound root in the AppState, then ensure_data_dir.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "data/data.h"
#include "json/json.h"
#include "support/file_helpers.h"

namespace kes {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives the same empty string as an empty file, so callers that must
// tell the two apart test for existence first.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces existing content. The temporary stream closes at the end of its statement, so the text
// can be read back by the very next call.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The value for a failed stat, 01000, lies outside the 0777 mask, so a missing path cannot compare
// equal to a permission value.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 01000;
}

// Each test gets its own folder, a default root inside it, a probe that can be told to fail for
// chosen folders (tests run as root, so permissions cannot make a folder unwritable), a fake
// installed-resource folder and a counter of data-version notices.
class DataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kes::test::fresh_test_dir("kes-data");
    // Roots are stored in canonical form and compared with paths built from dir_. If the temporary
    // directory were reached through a symbolic link, these comparisons would fail without this
    // step.
    dir_ = fs::canonical(dir_);
    default_root_ = dir_ / "share" / "com.kesoft.kes";
    installed_ = dir_ / "installed";
    fs::create_directories(default_root_);
    data::Environment env;
    // The lambdas read the fields when they are called, so a test may reassign default_root_
    // halfway through and the code under test follows without a new environment.
    env.default_root = [this]() -> Result<fs::path> { return default_root_; };
    // Folders not listed in unwritable_ go on to the system probe, so a missing folder is still
    // refused for real. The lookup compares path text after dot parts are folded, so
    // make_unwritable must be given a path already in that form.
    env.write_probe = [this](const fs::path& folder) {
      if (unwritable_.count(folder.lexically_normal().string())) return false;
      return data::Environment::system().write_probe(folder);
    };
    env.installed_resource_folder = [this]() -> std::optional<fs::path> { return installed_; };
    // Title and text are joined with a bar so that one string comparison covers both.
    env.show_version_notice = [this](std::string_view title, std::string_view text) {
      notices_.push_back(std::string(title) + "|" + std::string(text));
    };
    previous_ = data::set_environment(std::move(env));
  }
  // The installed lambdas hold a pointer to this fixture, so the former environment must be back
  // before the fixture is destroyed. previous_ points to a const object, hence the copy that can
  // be moved in.
  void TearDown() override {
    auto restore = *previous_;
    data::set_environment(std::move(restore));
    fs::remove_all(dir_);
  }

 public:  // the decision table's rows arrange through these
  void make_unwritable(const fs::path& folder) { unwritable_.insert(folder.string()); }
  fs::path indicator() const { return default_root_ / "APP_DATA_ROOT.txt"; }
  // The star unwraps what with() returns, not the root itself: nullopt means that no root has been
  // stored yet.
  std::optional<fs::path> stored_root() {
    return *state_.data_root.with([](auto& r) { return r; });
  }

  fs::path dir_;
  fs::path default_root_;
  fs::path installed_;
  std::set<std::string> unwritable_;
  std::vector<std::string> notices_;
  std::shared_ptr<const data::Environment> previous_;
  app::AppState state_;
};

TEST_F(DataTest, WriteProbeLeavesNothingBehind) {
  fs::create_directories(dir_ / "probe");
  EXPECT_TRUE(data::is_writable(dir_ / "probe"));
  EXPECT_TRUE(fs::is_empty(dir_ / "probe"));
  // This folder is not listed in unwritable_, so the refusal does not come from the fake.
  EXPECT_FALSE(data::is_writable(dir_ / "missing"));
  put(dir_ / "file.txt", "x");
  EXPECT_FALSE(data::is_writable_dir(dir_ / "file.txt"));
  EXPECT_TRUE(data::is_writable_dir(dir_));
  // The same folder was accepted one line earlier, so listing it is the one thing that changes the
  // answer.
  make_unwritable(dir_);
  EXPECT_FALSE(data::is_writable_dir(dir_));
}

TEST_F(DataTest, EnsureDefaultRootCreatesAndProbes) {
  ASSERT_TRUE(data::ensure_default_root());
  EXPECT_TRUE(fs::is_directory(default_root_));
  make_unwritable(default_root_);
  auto refused = data::ensure_default_root();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "数据根目录不可写: " + default_root_.string());

  // A regular file in the parent's place makes creating the root fail even for the superuser. This
  // covers the failure to create, where the lines above cover the failure to write.
  put(dir_ / "blocker", "a file");
  default_root_ = dir_ / "blocker" / "root";
  EXPECT_FALSE(data::ensure_default_root());
}

// With no root stored in state_, each call has to ask the resolver. Those that return a Result
// pass its message on unchanged, while res_dir and read_res_or_seed reduce the failure to nullopt.
TEST_F(DataTest, ResolverFailureReachesEveryCaller) {
  data::Environment env;
  env.default_root = []() -> Result<fs::path> { return fail("无法确定用户数据目录"); };
  auto keep = data::set_environment(std::move(env));
  EXPECT_EQ(data::ensure_default_root().error(), "无法确定用户数据目录");
  EXPECT_EQ(data::check_data_root(state_).error(), "无法确定用户数据目录");
  EXPECT_EQ(data::versioned_data_dir(state_).error(), "无法确定用户数据目录");
  EXPECT_EQ(data::res_dir(state_), std::nullopt);
  EXPECT_EQ(data::read_res_or_seed(state_, "themes.json", "{}"), std::nullopt);
  data::set_environment(*keep);
}

// The start-up decision, one row per situation of the default root and its indicator.
TEST_F(DataTest, CheckDataRootDecisionTable) {
  // Rows are relative to the fixture: the payload's hint is a name under dir_ that the loop
  // expands, and its default root stays empty because the loop compares that field with
  // default_root_ directly.
  struct Row {
    std::string name;
    std::function<void(DataTest&)> arrange;
    // Expected: the payload (mode empty for sound) and, when sound, the stored root.
    data::DataRootWizardPayload payload;
    // Null in the rows that expect a payload; the loop calls it just in the branch for a sound
    // root.
    std::function<fs::path(DataTest&)> root;
    // When sound, the indicator's content afterwards; nullopt: no indicator file. (With a
    // payload the indicator must stay exactly as it was.)
    std::function<std::optional<std::string>(DataTest&)> indicator_after;
  };
  const auto same_indicator = [](DataTest& t) -> std::optional<std::string> {
    return fs::exists(t.indicator()) ? std::optional(slurp(t.indicator())) : std::nullopt;
  };
  const auto no_indicator = [](DataTest&) -> std::optional<std::string> { return std::nullopt; };
  const auto default_root = [](DataTest& t) { return t.default_root_; };
  // Creates the folder and returns its path, so a row can make the target and write its name in
  // one expression.
  const auto writable_x = [](DataTest& t) {
    fs::create_directories(t.dir_ / "x");
    return t.dir_ / "x";
  };
  const std::vector<Row> rows = {
      {"fresh empty root", [](DataTest&) {}, {}, default_root, no_indicator},
      {"only hidden entries",
       [](DataTest& t) {
         // Both names start with a dot. Such entries leave the root as sound as an empty one.
         put(t.default_root_ / ".cache" / "a", "x");
         put(t.default_root_ / ".kes-write-probe-1", "");
       },
       {},
       default_root,
       no_indicator},
      {"data folder without indicator",
       [](DataTest& t) { fs::create_directories(t.default_root_ / "1"); },
       {},
       default_root,
       no_indicator},
      {"indicator with blanks and line end",
       [writable_x](DataTest& t) { put(t.indicator(), "  " + writable_x(t).string() + "\n"); },
       {},
       [](DataTest& t) { return t.dir_ / "x"; },
       [](DataTest& t) -> std::optional<std::string> { return (t.dir_ / "x").string(); }},
      {"indicator through a symbolic link is stored canonical",
       [writable_x](DataTest& t) {
         // The indicator names dir_/link/ before the check and dir_/x after it: start-up resolves
         // the path and also rewrites the file, so a later change of the link does not move the
         // root.
         fs::create_directory_symlink(writable_x(t), t.dir_ / "link");
         put(t.indicator(), (t.dir_ / "link").string() + "/");
       },
       {},
       [](DataTest& t) { return t.dir_ / "x"; },
       [](DataTest& t) -> std::optional<std::string> { return (t.dir_ / "x").string(); }},
      {"indicator naming the default root",
       [](DataTest& t) { put(t.indicator(), t.default_root_.string() + "/"); },
       {},
       default_root,
       no_indicator},
      {"empty indicator",
       [](DataTest& t) { put(t.indicator(), ""); },
       {"indicator-corrupt", "", "", ""},
       nullptr,
       same_indicator},
      {"blank indicator",
       [](DataTest& t) { put(t.indicator(), " \t\r\n\u3000"); },
       {"indicator-corrupt", "", "", ""},
       nullptr,
       same_indicator},
      {"relative path",
       [](DataTest& t) { put(t.indicator(), "data/here"); },
       {"indicator-corrupt", "", "", ""},
       nullptr,
       same_indicator},
      {"not UTF-8",
       [](DataTest& t) { put(t.indicator(), "/tmp/\xff\xfe"); },
       {"indicator-corrupt", "", "", ""},
       nullptr,
       same_indicator},
      {"byte-order mark",
       [](DataTest& t) { put(t.indicator(), "\xEF\xBB\xBF/tmp"); },
       {"indicator-corrupt", "", "", ""},
       nullptr,
       same_indicator},
      {"indicator is a folder",
       [](DataTest& t) { fs::create_directories(t.indicator()); },
       {"indicator-corrupt", "", "", ""},
       nullptr,
       no_indicator},
      {"missing folder",
       [](DataTest& t) { put(t.indicator(), (t.dir_ / "gone").string()); },
       {"invalid-root", "", "gone", "missing"},
       nullptr,
       same_indicator},
      {"names a file",
       [](DataTest& t) {
         // A regular file under the named path is reported as missing, not as unwritable.
         put(t.dir_ / "gone", "a file");
         put(t.indicator(), (t.dir_ / "gone").string());
       },
       {"invalid-root", "", "gone", "missing"},
       nullptr,
       same_indicator},
      {"unwritable folder",
       [](DataTest& t) {
         fs::create_directories(t.dir_ / "gone");
         t.make_unwritable(t.dir_ / "gone");
         put(t.indicator(), (t.dir_ / "gone").string());
       },
       {"invalid-root", "", "gone", "unwritable"},
       nullptr,
       same_indicator},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows reuse names: "gone" is absent in one, a file in the next and a folder in the last. So
    // the whole tree is wiped, and the refused folders are forgotten, before each row. Creating
    // default_root_ brings dir_ back as well.
    fs::remove_all(dir_);
    fs::create_directories(default_root_);
    unwritable_.clear();
    // A new state for each row, so that a root stored by an earlier row cannot pass for this row's
    // result.
    app::AppState state;
    row.arrange(*this);
    // One row makes the indicator a folder. Reading that would give an empty string, so anything
    // but a regular file counts as nullopt, both here and in the comparison after the check.
    const auto before = fs::exists(indicator()) && fs::is_regular_file(indicator())
                            ? std::optional(slurp(indicator()))
                            : std::nullopt;
    auto check = data::check_data_root(state);
    ASSERT_TRUE(check);
    const auto stored = *state.data_root.with([](auto& r) { return r; });
    // An empty mode in the row marks a root expected to be sound.
    if (row.payload.mode.empty()) {
      ASSERT_TRUE(std::holds_alternative<data::RootSound>(*check));
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, row.root(*this));
      const auto after = fs::exists(indicator()) ? std::optional(slurp(indicator())) : std::nullopt;
      EXPECT_EQ(after, row.indicator_after(*this));
    } else {
      ASSERT_TRUE(std::holds_alternative<data::DataRootWizardPayload>(*check));
      auto payload = std::get<data::DataRootWizardPayload>(*check);
      EXPECT_EQ(payload.mode, row.payload.mode);
      EXPECT_EQ(payload.default_root, default_root_.string());
      // "gone" becomes dir_/gone. An empty hint must stay empty, because joining it would give
      // dir_ with a trailing slash.
      const std::string hint = row.payload.hint.empty() ? "" : (dir_ / row.payload.hint).string();
      EXPECT_EQ(payload.hint, hint);
      EXPECT_EQ(payload.reason, row.payload.reason);
      EXPECT_FALSE(stored);  // the wizard settles the root later
      // The indicator is left exactly as it was.
      const auto after =
          fs::is_regular_file(indicator()) ? std::optional(slurp(indicator())) : std::nullopt;
      EXPECT_EQ(after, before);
    }
  }
}

// Blanks are trimmed before the path is tested for being absolute: " \t/home/u/data\r\n" starts
// with a space and still names /home/u/data. The byte-order mark is not trimmed, so that text does
// not begin with a slash and is refused.
TEST_F(DataTest, IndicatorTextTable) {
  struct Case {
    std::string_view text;
    std::optional<std::string> named;
  };
  const Case cases[] = {
      {"/home/u/data", "/home/u/data"},
      {" \t/home/u/data\r\n", "/home/u/data"},
      {"\u3000/srv/数据\u3000", "/srv/数据"},  // ideographic space trims too
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"relative/dir", std::nullopt},
      {"\xEF\xBB\xBF/x", std::nullopt},  // a byte-order mark is no white space
      {"/bad\xFF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(data::read_indicator_text(c.text), c.named) << c.text;
}

// Pins the exact text, including the key order and the camel-case defaultRoot for the field
// default_root.
TEST_F(DataTest, WizardPayloadJsonKeys) {
  const data::DataRootWizardPayload payload{"invalid-root", "/d", "/x", "missing"};
  EXPECT_EQ(json::write(payload),
            R"({"mode":"invalid-root","defaultRoot":"/d","hint":"/x","reason":"missing"})");
}

TEST_F(DataTest, SetDataRootWritesIndicatorAtomicallyAndStoresCanonical) {
  fs::create_directories(default_root_);
  fs::create_directories(dir_ / "chosen");
  // The argument ends in "chosen/./", yet both the file and the state hold the plain dir_/chosen.
  ASSERT_TRUE(data::set_data_root(state_, dir_ / "chosen" / "." / ""));
  EXPECT_EQ(slurp(indicator()), (dir_ / "chosen").string());
  EXPECT_EQ(stored_root(), dir_ / "chosen");
  // Only the indicator itself is in the default root: no temporary file stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(default_root_), fs::directory_iterator()), 1);

  // A folder that cannot be resolved is written as given.
  ASSERT_TRUE(data::set_data_root(state_, dir_ / "not-yet"));
  // Setting a root does not require the folder to exist. If it is still missing at the next start,
  // check_data_root answers with invalid-root.
  EXPECT_EQ(slurp(indicator()), (dir_ / "not-yet").string());

  // The default root is expressed by having no indicator, so the file left by the previous step is
  // deleted, not rewritten.
  ASSERT_TRUE(data::set_data_root(state_, default_root_));
  EXPECT_FALSE(fs::exists(indicator()));
  EXPECT_EQ(stored_root(), default_root_);
}

TEST_F(DataTest, ChangeForTheNextStartLeavesTheRunningRoot) {
  fs::create_directories(default_root_);
  fs::create_directories(dir_ / "new");
  // Stores the default root in state_ first, so there is a running root that the next call could
  // wrongly replace.
  ASSERT_TRUE(data::check_data_root(state_));
  // AtRestart writes the indicator and leaves the stored root alone. Without this argument, as in
  // the other tests, the stored root changes at once.
  ASSERT_TRUE(data::set_data_root(state_, dir_ / "new", data::RootSwitch::AtRestart));
  EXPECT_EQ(slurp(indicator()), (dir_ / "new").string());
  EXPECT_EQ(stored_root(), default_root_);
  EXPECT_EQ(*data::versioned_data_dir(state_), default_root_ / "1");

  // The next start settles on the new root.
  app::AppState next;
  // The second AppState plays the part of a new process: it has no stored root, so the answer
  // comes from the indicator.
  auto check = data::check_data_root(next);
  ASSERT_TRUE(check);
  EXPECT_TRUE(std::holds_alternative<data::RootSound>(*check));
  EXPECT_EQ(*data::versioned_data_dir(next), dir_ / "new" / "1");
}

// The indicator is UTF-8 text: a root whose name it cannot hold would come back as another
// folder, so it is refused and nothing changes.
TEST_F(DataTest, RootWhoseNameIsNotUtf8IsRefused) {
  // The byte 0xFF cannot occur in UTF-8. The hex escape ends there because the following letter o
  // is no hex digit.
  const fs::path odd = dir_ / "r\xffoot";
  fs::create_directories(odd);
  // A valid choice first gives both the file and the stored root a known value to be compared
  // after the refusal.
  ASSERT_TRUE(data::set_data_root(state_, dir_));
  const std::string before = slurp(indicator());
  auto refused = data::set_data_root(state_, odd);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(data::kRootNameNotUtf8)) << refused.error();
  EXPECT_EQ(slurp(indicator()), before);
  EXPECT_EQ(stored_root(), dir_);
}

TEST_F(DataTest, IndicatorWriteFailureKeepsTheOldRoot) {
  // A folder with something in it sits at the indicator's path, so no file can be written there or
  // renamed onto it, whatever the user's rights.
  fs::create_directories(indicator() / "occupied");
  fs::create_directories(dir_ / "chosen");
  auto result = data::set_data_root(state_, dir_ / "chosen");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("APP_DATA_ROOT.txt"), std::string::npos) << result.error();
  EXPECT_EQ(stored_root(), std::nullopt);
  // With nothing stored, data_root falls back on the default root.
  EXPECT_EQ(*data::data_root(state_), default_root_);
}

TEST_F(DataTest, EnsureDataDirCreatesOnceAndCopiesResources) {
  // The content of "resources" is copied, not the folder itself: resources/res/themes.json arrives
  // as 1/res/themes.json.
  put(installed_ / "resources" / "res" / "themes.json", "[1]");
  put(installed_ / "resources" / "readme.txt", "hello");
  ASSERT_TRUE(data::ensure_default_root());
  ASSERT_TRUE(data::check_data_root(state_));
  ASSERT_TRUE(data::ensure_data_dir(state_));
  const fs::path folder = default_root_ / "1";
  for (const char* sub : {"user", "logs", "res", "temp"}) {
    EXPECT_TRUE(fs::is_directory(folder / sub)) << sub;
  }
  EXPECT_EQ(slurp(folder / "res" / "themes.json"), "[1]");
  EXPECT_EQ(slurp(folder / "readme.txt"), "hello");
  EXPECT_TRUE(notices_.empty());

  // An existing data folder is left alone: a deleted sub-folder is not re-created.
  fs::remove_all(folder / "logs");
  // The changed source reveals a second copy: the file would then read [2]. The existence of
  // folder "1" alone decides that nothing is done.
  put(installed_ / "resources" / "res" / "themes.json", "[2]");
  ASSERT_TRUE(data::ensure_data_dir(state_));
  EXPECT_FALSE(fs::exists(folder / "logs"));
  EXPECT_EQ(slurp(folder / "res" / "themes.json"), "[1]");
}

TEST_F(DataTest, DataVersionNoticeTable) {
  // A notice needs two things: no folder "1" yet, and a folder with a name made of digits. "0" and
  // "2" together give one notice, not two, and "01" counts. "v2" and "backup" do not, nor does a
  // plain file called "2".
  const struct {
    std::vector<std::string> folders;
    std::vector<std::string> files;
    int notices;
  } rows[] = {
      {{}, {}, 0},         {{"0", "2"}, {}, 1},
      {{"0", "1"}, {}, 0},  // the current folder exists: nothing happens at all
      {{"01"}, {}, 1},     {{"v2", "backup"}, {"2"}, 0},
  };
  std::string shown;
  for (const auto& row : rows) {
    fs::remove_all(default_root_);
    fs::create_directories(default_root_);
    for (const auto& f : row.folders) fs::create_directories(default_root_ / f);
    for (const auto& f : row.files) put(default_root_ / f, "x");
    notices_.clear();
    app::AppState state;
    ASSERT_TRUE(data::set_data_root(state, default_root_));
    ASSERT_TRUE(data::ensure_data_dir(state));
    EXPECT_EQ(static_cast<int>(notices_.size()), row.notices) << row.folders.size();
    // The next start shows nothing.
    ASSERT_TRUE(data::ensure_data_dir(state));
    // The first call created folder "1", so the second finds the current version in place and the
    // count must not grow.
    EXPECT_EQ(static_cast<int>(notices_.size()), row.notices);
    // notices_ is cleared for each row and the last row shows none, so the latest text is kept
    // here for the check after the loop.
    if (!notices_.empty()) shown = notices_.back();
  }
  EXPECT_EQ(shown,
            "Kestrova|数据版本已经更新。为确保数据安全，建议您等应用启动后，自行手动进行数据版本的"
            "升级，系统不会自行升级数据版本。");
}

TEST_F(DataTest, SubFolderFailureIsReturned) {
  put(dir_ / "plain-file", "x");
  // A regular file is accepted as root here; the failure comes later, when folders have to be
  // created beneath it. The error then names the sub-folder concerned.
  ASSERT_TRUE(data::set_data_root(state_, dir_ / "plain-file"));
  auto result = data::ensure_data_dir(state_);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("user"), std::string::npos) << result.error();
}

TEST_F(DataTest, CopyDirRecursiveOverwritesCounterpartsOnly) {
  put(dir_ / "src" / "a.txt", "new a");
  put(dir_ / "src" / "sub" / "b.txt", "new b");
  put(dir_ / "dst" / "a.txt", "old a");
  put(dir_ / "dst" / "mine.txt", "mine");
  // The copy merges: files with the same relative path are replaced, and files found only in the
  // destination stay.
  data::copy_dir_recursive(dir_ / "src", dir_ / "dst");
  EXPECT_EQ(slurp(dir_ / "dst" / "a.txt"), "new a");
  EXPECT_EQ(slurp(dir_ / "dst" / "sub" / "b.txt"), "new b");
  EXPECT_EQ(slurp(dir_ / "dst" / "mine.txt"), "mine");
  // A missing source is not an error for the caller, and the destination is not created either.
  data::copy_dir_recursive(dir_ / "missing", dir_ / "dst2");
  EXPECT_FALSE(fs::exists(dir_ / "dst2"));
}

TEST_F(DataTest, ReadResOrSeed) {
  // ensure_data_dir is not called, so 1/res does not exist when the first read has to place its
  // seed there.
  ASSERT_TRUE(data::set_data_root(state_, dir_));
  EXPECT_EQ(data::res_dir(state_), dir_ / "1" / "res");
  // Missing: seeded (with its folder) and returned.
  EXPECT_EQ(data::read_res_or_seed(state_, "themes.json", "[seed]"), "[seed]");
  EXPECT_EQ(slurp(dir_ / "1" / "res" / "themes.json"), "[seed]");
  // Existing, even empty or different: returned as it is, never rewritten.
  put(dir_ / "1" / "res" / "themes.json", "");
  // An empty file is a valid answer and differs from nullopt, which stands for a failed read.
  EXPECT_EQ(data::read_res_or_seed(state_, "themes.json", "[seed]"), "");
  put(dir_ / "1" / "res" / "other.json", "mine");
  EXPECT_EQ(data::read_res_or_seed(state_, "other.json", "[seed]"), "mine");
  // Unreadable: none.
  fs::create_directories(dir_ / "1" / "res" / "folder.json");
  // A folder in the file's place makes the read fail even for the superuser, for whom permission
  // bits would not. The seed is not returned as a substitute.
  EXPECT_EQ(data::read_res_or_seed(state_, "folder.json", "[seed]"), std::nullopt);
}

TEST(DataVersion, IsOne) {
  EXPECT_EQ(data::get_app_data_version(), 1u);
  // The version is written as a bare number, the same text as the data folder's name.
  EXPECT_EQ(json::write(json::Value(data::get_app_data_version())), "1");
}

// A first start in an empty home: the real resolver, the real probe.
class FreshHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = kes::test::fresh_test_dir("kes-home");
    home_ = fs::canonical(home_);
    // Both variables are recorded before either is changed. XDG_DATA_HOME is left as it was here,
    // so each test has to set or unset it before asking for the root.
    save("HOME");
    save("XDG_DATA_HOME");
    ::setenv("HOME", home_.c_str(), 1);
    // Members not assigned keep their defaults. The two replaced ones keep resources installed on
    // the machine out of the new folder and suppress the version notice.
    data::Environment env;
    env.installed_resource_folder = []() -> std::optional<fs::path> { return std::nullopt; };
    env.show_version_notice = [](std::string_view, std::string_view) {};
    previous_ = data::set_environment(std::move(env));
  }
  // A variable that was unset before must be removed again, not set to an empty string, so that
  // later tests in the process see what they would have seen.
  void TearDown() override {
    data::set_environment(*previous_);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(home_);
  }
  // The value is copied because a later setenv may invalidate the pointer from getenv.
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }

  fs::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::shared_ptr<const data::Environment> previous_;
};

TEST_F(FreshHome, CreatesTheDataFolderUnderXdgDataHome) {
  // Neither this folder nor the root inside it exists yet, so ensure_default_root has to create
  // the whole chain.
  const fs::path xdg = home_ / "xdg-data";
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  app::AppState state;
  ASSERT_TRUE(data::ensure_default_root());
  auto check = data::check_data_root(state);
  ASSERT_TRUE(check);
  EXPECT_TRUE(std::holds_alternative<data::RootSound>(*check));
  ASSERT_TRUE(data::ensure_data_dir(state));
  const fs::path root = xdg / "com.kesoft.kes";
  EXPECT_EQ(*data::versioned_data_dir(state), root / "1");
  for (const char* sub : {"user", "logs", "res", "temp"}) {
    EXPECT_TRUE(fs::is_directory(root / "1" / sub)) << sub;
  }
  EXPECT_FALSE(fs::exists(root / "APP_DATA_ROOT.txt"));
  // No probe file is left in the root.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);

  // The indicator naming a missing folder sends the next start to the wizard.
  put(root / "APP_DATA_ROOT.txt", (home_ / "moved-away").string());
  // The first state already has a stored root, so a new one is used to take the decision afresh.
  app::AppState next;
  check = data::check_data_root(next);
  ASSERT_TRUE(check);
  ASSERT_TRUE(std::holds_alternative<data::DataRootWizardPayload>(*check));
  EXPECT_EQ(std::get<data::DataRootWizardPayload>(*check),
            (data::DataRootWizardPayload{"invalid-root", root.string(),
                                         (home_ / "moved-away").string(), "missing"}));
}

// What the data root holds is the user's alone, whatever the umask.
TEST_F(FreshHome, TheDataRootAndItsFoldersArePrivate) {
  // Under umask 022 plain creation would give folders 0755 (0777 without 022) and files 0644.
  // Finding 0700 and 0600 therefore shows that the code restricts the modes itself.
  const mode_t old_mask = ::umask(022);
  const fs::path xdg = home_ / "xdg-data";
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  app::AppState state;
  ASSERT_TRUE(data::ensure_default_root());
  ASSERT_TRUE(data::check_data_root(state));
  ASSERT_TRUE(data::ensure_data_dir(state));
  const fs::path root = xdg / "com.kesoft.kes";
  for (const fs::path& folder : {root, root / "1", root / "1" / "user", root / "1" / "logs",
                                 root / "1" / "res", root / "1" / "temp"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  ASSERT_TRUE(data::read_res_or_seed(state, "seeded.json", "{}"));
  EXPECT_EQ(mode_of(root / "1" / "res" / "seeded.json"), 0600u);

  const fs::path chosen = home_ / "chosen";
  fs::create_directories(chosen);
  ASSERT_TRUE(data::set_data_root(state, chosen));
  // The indicator stays in the default root even when the chosen root is elsewhere, since that is
  // where start-up looks for it.
  EXPECT_EQ(mode_of(root / "APP_DATA_ROOT.txt"), 0600u);
  ::umask(old_mask);
}

TEST_F(FreshHome, FallsBackOnHomeWhenXdgDataHomeIsUnsetOrRelative) {
  // The cast gives the null entry the same type as the decayed string literals; a bare nullptr
  // would stop the list's element type from being deduced. Null stands for an unset variable,
  // which is a separate case from the empty string.
  for (const char* xdg : {static_cast<const char*>(nullptr), "relative/dir", ""}) {
    if (xdg) {
      ::setenv("XDG_DATA_HOME", xdg, 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    auto root = data::default_data_root();
    ASSERT_TRUE(root);
    // All three values are passed over in favour of HOME. A relative path is ignored, not resolved
    // against the working directory.
    EXPECT_EQ(*root, home_ / ".local" / "share" / "com.kesoft.kes");
  }
}

}  // namespace
}  // namespace kes
