// The plug-in registry read from fixture folders: which folders register, in which order, and
// the exact log line each folder leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "data/data.h"
#include "json/json.h"
#include "logger/logger.h"
#include "plugin/plugin.h"
#include "support/file_helpers.h"

namespace {

using namespace kes;
namespace fs = std::filesystem;

// Drives the plug-in loader against a throwaway directory tree and compares the registered ids and
// logged lines with exact expectations. SetUp points the application state at a new temporary root
// and swaps in a logger writing below it. A case then lays out folders with plugin() and
// manifest(), calls load_plugins, and reads the outcome through ids() and app_lines(). Folders
// must be written before the load. TearDown hands back the process-wide logger and its enabled
// flag, so both must be saved before they are changed.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/kes-plugins-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The root goes into the state first, because the versioned folder on the next line is worked
    // out from that state.
    ASSERT_TRUE(state_.data_root.with([&](auto& r) { r = root_; }));
    data_ = *data::versioned_data_dir(state_);
    plugins_ = data_ / "plugins";
    logger_ = std::make_unique<logger::Logger>(root_ / "logs", nullptr);
    // The installed logger is a plain pointer to what logger_ owns. TearDown must put the previous
    // one back before the fixture is destroyed, or the global would dangle.
    previous_ = logger::install(logger_.get());
    was_enabled_ = logger::is_enabled();
    logger::set_enabled(true);
  }
  void TearDown() override {
    logger::set_enabled(was_enabled_);
    logger::install(previous_);
    std::error_code ec;
    // A case may leave this folder without permissions, and remove_all could not enter it then. In
    // the other cases the folder is absent, and the error code absorbs that failure.
    fs::permissions(plugins_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  // A plug-in folder with a parser script beside its manifest.
  void plugin(const std::string& folder, const std::string& manifest,
              const std::string& parser = "p.js") {
    fs::create_directories(plugins_ / folder);
    test::spit(plugins_ / folder / "manifest.json", manifest);
    // An empty parser name writes no script, which leaves the path free for a case that wants
    // nothing there or a directory instead.
    if (!parser.empty()) test::spit(plugins_ / folder / parser, "host.done();");
  }
  // The text in more is spliced in just before the closing brace, so it must start with a comma:
  // ,"api_version":2 becomes the last member of the object.
  static std::string manifest(const std::string& id, const std::string& more = "") {
    return R"({"id":")" + id + R"(","name":"N )" + id + R"(","version":"1.0","parser":"p.js")" +
           more + "}";
  }

  // The loader's lines logged so far, without their time stamps.
  std::vector<std::string> app_lines() {
    // Lines still held by the logger would be missing from the files read below without this
    // flush.
    logger_->flush_now();
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a log folder that does not exist gives no iterations and so an empty
    // result. Lines keep their order within one file, while the order of files is unspecified.
    for (const auto& e : fs::directory_iterator(root_ / "logs" / "app", ec)) {
      std::string text = test::slurp(e.path());
      std::size_t at = 0;
      while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        // Cuts through the first space, which ends the time stamp. With no space, find gives npos,
        // adding 1 wraps to 0, and the line stays whole.
        line = line.substr(line.find(' ') + 1);
        if (line.starts_with("[plugin]")) out.push_back(line);
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    return out;
  }

  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& p : plugin::plugin_list(state_)) out.push_back(p.id);
    return out;
  }

  app::AppState state_;
  fs::path root_, data_, plugins_;
  std::unique_ptr<logger::Logger> logger_;
  logger::Logger* previous_ = nullptr;
  bool was_enabled_ = false;
};

TEST_F(RegistryTest, NoFolderOrAFileInItsPlaceIsAnEmptyRegistry) {
  ASSERT_TRUE(plugin::load_plugins(state_));
  EXPECT_TRUE(ids().empty());
  // The first load ran without a plug-in folder. Now the parent is created so that a regular file
  // can take the folder's place; both loads must succeed and log nothing.
  fs::create_directories(data_);
  test::spit(plugins_, "not a folder");
  ASSERT_TRUE(plugin::load_plugins(state_));
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(app_lines().empty());
}

TEST_F(RegistryTest, EachFolderRegistersOrIsSkippedWithItsReason) {
  const std::string dup = R"({"id":"dup","name":"a","name":"b","version":"1","parser":"p.js"})";
  const std::string rules =
      R"(,"rules":[{"ext":["demo"],"kind":"plugin","plugin":"x"},{"ext":["md"],"kind":"internal"}])";
  plugin("Beta", manifest("Beta"));
  plugin("alpha", manifest("alpha", R"(,"permissions":["read-file","read-file"],"x":[1])"));
  // A manifest may also be an array whose values are taken by position: the fourth one, 1, is the
  // api_version checked below. The shorter array in "bare" stops after the version, so it fails on
  // its missing parser.
  plugin("array", R"(["array","Array","2",1,"",)"
                  R"("p.js",[],["write-cache"],null])");
  plugin("bare", R"(["bare","Bare","1"])");
  plugin("bom", "\xEF\xBB\xBF" + manifest("bom"));
  plugin("dup", dup);
  plugin("api2", manifest("api2", R"(,"api_version":2)"));
  plugin("apineg", manifest("apineg", R"(,"api_version":-1)"));
  plugin("apifrac", manifest("apifrac", R"(,"api_version":1.5)"));
  plugin("blank", R"({"id":"blank","name":"　　","version":"1","parser":"p.js"})");
  plugin("noparser", R"({"id":"noparser","name":"n","version":"1"})", "");
  // No script is written here, so the next line can create a directory named p.js. A directory
  // does not count as a parser and is reported as not existing.
  plugin("dirparser", manifest("dirparser"), "");
  fs::create_directories(plugins_ / "dirparser" / "p.js");
  plugin("perm", manifest("perm", R"(,"permissions":["Read-file"])"));
  plugin("net", manifest("net", R"(,"permissions":["network"])"));
  plugin("rules", manifest("rules", rules));
  plugin("badrule", manifest("badrule", R"(,"rules":[{"ext":[],"kind":"internal"}])"));
  plugin("case", manifest("Case"));
  // Both the id and the name are wrong here; the expected line shows that the id mismatch is
  // reported first.
  plugin("both", R"({"id":"other","name":"","version":"1","parser":"p.js"})");
  fs::create_directories(plugins_ / "empty");
  test::spit(plugins_ / "loose.txt", "a file beside the folders");
  fs::create_directories(root_ / "elsewhere");
  // The id equals the name of the link, not of its target "elsewhere", because the folder name
  // compared is the one seen inside the plug-in directory.
  test::spit(root_ / "elsewhere" / "manifest.json", manifest("linked"));
  test::spit(root_ / "elsewhere" / "p.js", "host.done();");
  fs::create_directory_symlink(root_ / "elsewhere", plugins_ / "linked");

  ASSERT_TRUE(plugin::load_plugins(state_));
  // The order is by bytes of the folder name, so the capital in "Beta" sorts ahead of "alpha".
  EXPECT_EQ(ids(), (std::vector<std::string>{"Beta", "alpha", "array", "linked", "rules"}));
  const auto list = plugin::plugin_list(state_);
  EXPECT_EQ(list[1].permissions, (std::vector<std::string>{"read-file", "read-file"}));
  EXPECT_EQ(list[2].api_version, 1u);
  EXPECT_EQ(list[4].rules.size(), 2u);

  const std::string skip = "[plugin] 跳过损坏插件 ";
  const std::string bad_json = ": manifest 格式错误: ";
  // Comparing the whole list also proves that loose.txt leaves no line. The columns count bytes to
  // the end of the offending token: in "dup", {"id":"dup", takes 12, "name":"a", brings it to 23,
  // and the second "name" ends at 29.
  EXPECT_EQ(
      app_lines(),
      (std::vector<std::string>{
          "[plugin] 已注册 N Beta v1.0（0 条规则）",
          "[plugin] 已注册 N alpha v1.0（0 条规则）",
          skip + "api2: api_version 2 高于宿主支持 1",
          skip + "apifrac" + bad_json +
              "invalid type: floating point `1.5`, expected u32 at line 1 column 84",
          skip + "apineg" + bad_json +
              "invalid value: integer `-1`, expected u32 at line 1 column 81",
          "[plugin] 已注册 Array v2（0 条规则）",
          skip + "badrule: manifest.json（badrule） 规则「#1」: ext 不能为空",
          skip + "bare: parser 不能为空（一期解析脚本相对路径）",
          skip + "blank: name/version 不能为空",
          skip + "bom" + bad_json + "expected value at line 1 column 1",
          skip + "both: manifest.id（other）与目录名（both）不一致",
          skip + "case: manifest.id（Case）与目录名（case）不一致",
          skip + "dirparser: 解析脚本不存在: p.js",
          skip + "dup" + bad_json + "duplicate field `name` at line 1 column 29",
          skip + "empty: manifest 读取失败: No such file or directory (os error 2)",
          "[plugin] 已注册 N linked v1.0（0 条规则）",
          skip + "net: 权限「network」不在一期白名单（read-file/write-cache）；network 未开放",
          skip + "noparser: parser 不能为空（一期解析脚本相对路径）",
          skip + "perm: 权限「Read-file」不在一期白名单（read-file/write-cache）；network 未开放",
          "[plugin] 已注册 N rules v1.0（2 条规则）",
      }));
}

// A plug-in runs only code from its own folder, and its name and version are plain one-line texts.
TEST_F(RegistryTest, AParserOutsideItsFolderOrAControlCharacterIsRefused) {
  const fs::path outside = root_ / "outside.js";
  test::spit(outside, "host.done();");
  // From plugins/climb and plugins/deep, the relative parser paths both resolve to this file, so
  // their refusal is about location and not a missing script.
  test::spit(plugins_ / "outside.js", "host.done();");
  // Raw strings carry JSON escapes that the manifest reader decodes, while the plain ones hold the
  // character itself. U+200F is refused and the adjacent U+2010 accepted, which pins the edge of
  // the refused range.
  const struct {
    std::string folder, parser, name, version, line;
  } cases[] = {
      {"abs", outside.string(), "n", "1", "解析脚本必须位于插件目录内: " + outside.string()},
      {"climb", "../outside.js", "n", "1", "解析脚本必须位于插件目录内: ../outside.js"},
      {"deep", "sub/../../outside.js", "n", "1",
       "解析脚本必须位于插件目录内: sub/../../outside.js"},
      {"link", "link.js", "n", "1", "解析脚本必须位于插件目录内: link.js"},
      {"inner", "sub/../sub/p.js", "n", "1", "已注册 n v1（0 条规则）"},
      {"innerlink", "inner-link.js", "n", "1", "已注册 n v1（0 条规则）"},
      {"newline", "p.js", "n", R"(1\n[plugin] 已注册 fake)", "name/version 不能含控制字符"},
      {"tab", "p.js", R"(a\tb)", "1", "name/version 不能含控制字符"},
      {"del", "p.js", "n", R"(1\u007f)", "name/version 不能含控制字符"},
      {"c1", "p.js", "n", R"(1\u0085)", "name/version 不能含控制字符"},
      {"override", "p.js", R"(\u202egnp.exe)", "1", "name/version 不能含控制字符"},
      {"isolate", "p.js", "n", R"(1\u2069)", "name/version 不能含控制字符"},
      {"mark", "p.js", "a\u200fb", "1", "name/version 不能含控制字符"},
      {"neighbour", "p.js", "a\u2010b", "1", "已注册 a\u2010b v1（0 条规则）"},
      {"wide", "p.js", "名　称", "1.0-β", "已注册 名　称 v1.0-β（0 条规则）"},
  };
  for (const auto& c : cases) {
    plugin(c.folder, R"({"id":")" + c.folder + R"(","name":")" + c.name + R"(","version":")" +
                         c.version + R"(","parser":")" + c.parser + R"("})");
    // The sub folder is needed for paths that pass through sub/.. to resolve, and its p.js is the
    // target of both "inner" and "innerlink".
    fs::create_directories(plugins_ / c.folder / "sub");
    test::spit(plugins_ / c.folder / "sub" / "p.js", "host.done();");
  }
  fs::create_symlink(outside, plugins_ / "link" / "link.js");
  fs::create_symlink(plugins_ / "innerlink" / "sub" / "p.js",
                     plugins_ / "innerlink" / "inner-link.js");
  ASSERT_TRUE(plugin::load_plugins(state_));
  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.line);
  // The table is not in folder order, so both sides are sorted. Repeated texts still count: seven
  // cases expect the same control-character line, and seven must appear.
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> lines;
  // The first ": " ends the folder name in a skipped line; the prefix "[plugin] " cut from the
  // others is 9 bytes long.
  for (const std::string& line : app_lines()) {
    // Each line without its folder's name, the registered ones without their prefix.
    if (line.starts_with("[plugin] 跳过损坏插件 "))
      lines.push_back(line.substr(line.find(": ") + 2));
    else
      lines.push_back(line.substr(9));
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, expected);
  // Sorting dropped the link between a folder and its line, so the ids confirm which four were
  // accepted.
  EXPECT_EQ(ids(), (std::vector<std::string>{"inner", "innerlink", "neighbour", "wide"}));
}

TEST_F(RegistryTest, AFolderThatCannotBeListedStopsTheStepAndAnUnreadableManifestIsSkipped) {
  plugin("locked", manifest("locked"));
  fs::permissions(plugins_ / "locked", fs::perms::none);
  ASSERT_TRUE(plugin::load_plugins(state_));
  // The superuser reads through missing permissions; everyone else is refused.
  if (geteuid() == 0) {
    EXPECT_EQ(ids(), (std::vector<std::string>{"locked"}));
  } else {
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(app_lines(), (std::vector<std::string>{
                               "[plugin] 跳过损坏插件 locked: manifest 读取失败: Permission denied "
                               "(os error 13)"}));
    // This must come before the parent is closed, since nothing inside the parent can be reached
    // afterwards.
    fs::permissions(plugins_ / "locked", fs::perms::owner_all);
    fs::permissions(plugins_, fs::perms::none);
    auto listed = plugin::load_plugins(state_);
    // Permissions return before the assertions, because a failing ASSERT leaves the test at once
    // and TearDown reopens only the "locked" folder.
    fs::permissions(plugins_, fs::perms::owner_all);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), "读取插件目录失败: Permission denied (os error 13)");
  }
}

TEST_F(RegistryTest, ThePluginListKeepsItsKeyOrder) {
  plugin("demo", manifest("demo", R"(,"permissions":["read-file"],)"
                                  R"("rules":[{"ext":["demo"],"kind":"plugin","plugin":"demo"}])"));
  ASSERT_TRUE(plugin::load_plugins(state_));
  // The manifest gave permissions before rules, yet the output has rules first, so the order does
  // not follow the input. Absent values are written out as 0, "" or [], and the parser path is
  // left out.
  EXPECT_EQ(json::write(plugin::plugin_list(state_)),
            R"([{"id":"demo","name":"N demo","version":"1.0","api_version":0,)"
            R"("rules":[{"id":"","ext":["demo"],"folders":[],"exclude":[],"kind":"plugin",)"
            R"("plugin":"demo"}],"permissions":["read-file"]}])");
}

TEST_F(RegistryTest, TheInitStepRemovesSessionFoldersOfEarlierRuns) {
  fs::create_directories(data_ / "temp" / "plugin-cache" / "old-session" / "img");
  test::spit(data_ / "temp" / "plugin-cache" / "old-session" / "img" / "a.png", "x");
  // Made readable by everyone by an earlier version.
  fs::permissions(data_ / "temp" / "plugin-cache",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
  ASSERT_TRUE(plugin::init_step(state_));
  // The cache folder itself must survive: is_empty throws when the path does not exist.
  EXPECT_TRUE(fs::is_empty(data_ / "temp" / "plugin-cache"));
  // The mode set above was 0755; the step has to narrow an existing folder to 0700, not just
  // create new ones that way.
  EXPECT_EQ(fs::status(data_ / "temp" / "plugin-cache").permissions(), fs::perms::owner_all);
}

}  // namespace
