/*
 * Checks how file handler rules are loaded from disk, validated and then used to choose a handler
 * for a path. One fixture writes rule texts into a temporary data directory and reads back either
 * the error or the accepted kinds. The other puts user and plug-in rules straight into the state,
 * without validation, and reduces each decision to a short string. Both feed tables of cases whose
 * failures print the input concerned.
 */
#include "file_rules/file_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data/data.h"
#include "file_rules/rules_state.h"
#include "json/json.h"
#include "support/file_helpers.h"

namespace {

using namespace kes;
namespace fs = std::filesystem;
using records::HandlerRule;
using T = file_rules::HandlerTarget;

// The parameter order differs from the field order of HandlerRule: kind comes third here and
// exclude last, so the often empty lists can be omitted. The initializer below is positional and
// must follow the struct.
HandlerRule rule(std::string id, std::vector<std::string> ext, std::string kind,
                 std::vector<std::string> folders = {}, std::string plugin = "",
                 std::vector<std::string> exclude = {}) {
  return HandlerRule{std::move(id),      std::move(ext),  std::move(folders),
                     std::move(exclude), std::move(kind), std::move(plugin)};
}

class RulesFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kes-rules-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The root is set before the versioned directory is asked for, so that user_ ends up under the
    // temporary directory that TearDown removes.
    ASSERT_TRUE(state_.data_root.with([&](auto& r) { r = root_; }));
    auto dir = data::versioned_data_dir(state_);
    ASSERT_TRUE(dir);
    user_ = *dir / "user";
    fs::create_directories(user_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Gives the loader's error text, or "ok:" followed by the accepted kinds in file order, as in
  // "ok:internal,webview". With nullopt no file is written, which differs from an empty text.
  std::string outcome(const std::optional<std::string>& text) {
    const fs::path file = user_ / "file_handler_rules.json";
    // Removing the previous case's file first keeps the cases independent of their order.
    fs::remove_all(file);
    if (text) test::spit(file, *text);
    auto rules = file_rules::load_rules(state_);
    if (!rules) return rules.error();
    std::string ids;
    // Despite its name, ids collects kinds, because many of the rules here carry no id.
    for (const auto& r : *rules) ids += (ids.empty() ? "" : ",") + r.kind;
    return "ok:" + ids;
  }

  file_rules::FileRulesState state_;
  fs::path root_, user_;
};

TEST_F(RulesFileTest, LoadAndValidateTexts) {
  const std::string prefix = "file_handler_rules.json 规则「";
  // A rule without an id is named by its position from one, such as #1. Column 29 is the closing
  // brace of the rule lacking ext: 10 characters precede that object and it is 19 long. Extensions
  // and folders clash regardless of their order, and extensions regardless of case, yet "/a" and
  // "/a/" count as different folders. A plugin name of only ordinary and full-width spaces counts
  // as missing.
  const struct {
    std::optional<std::string> text;
    std::string expected;
  } cases[] = {
      {std::nullopt, "ok:"},
      {" \n\t\r\n", "ok:"},
      {R"({"rules":[]})", "ok:"},
      {R"({"version":1,"rules":[{"ext":["md"],"kind":"internal"}],"other":3})", "ok:internal"},
      {R"({"version":2})", "file_handler_rules.json 版本不支持（当前 2, 支持最高 1）"},
      {R"({"rules":[{"kind":"internal"}]})",
       "file_handler_rules.json 格式错误: missing field `ext` at line 1 column 29"},
      {R"({"rules":[{"ext":[],"kind":"internal"}]})", prefix + "#1」: ext 不能为空"},
      {R"({"rules":[{"ext":["a"],"kind":"internal"},{"id":"x","ext":["b"],"kind":"Plugin"}]})",
       prefix + "x」: kind 必须为 webview/internal/plugin，实际 \"Plugin\""},
      {R"({"rules":[{"ext":["a"],"kind":"plugin","plugin":" 　"}]})",
       prefix + "#1」: kind=plugin 时 plugin 必填"},
      {R"({"rules":[{"ext":["MD","txt"],"folders":["/b","/a"],"kind":"internal"},)"
       R"({"id":"dup","ext":["txt","md"],"folders":["/a","/b"],"kind":"webview"}]})",
       prefix + "dup」: 与已有规则存在相同 (folders, ext) 定义，请合并 （folders=[\"/a\", \"/b\"], "
                "ext=[\"txt\", \"md\"]）"},
      {R"({"rules":[{"ext":["md"],"folders":["/a"],"kind":"internal"},)"
       R"({"ext":["md"],"folders":["/a/"],"kind":"webview"}]})",
       "ok:internal,webview"},
      {"\xff{}", "读取 file_handler_rules.json 失败: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text.value_or("(none)");
  // The last case left a file that is not UTF-8; this call removes it and loads again, so the next
  // check sees only what loading did.
  EXPECT_EQ(outcome(std::nullopt), "ok:");
  EXPECT_FALSE(fs::exists(user_ / "file_handler_rules.json"));  // a missing file is never made
}

TEST(ValidateRules, TheManifestPrefixAndNoClashAcrossCalls) {
  const std::vector<HandlerRule> one = {rule("", {"md"}, "internal")};
  EXPECT_TRUE(file_rules::validate_rules(one, "file_handler_rules.json"));
  EXPECT_TRUE(file_rules::validate_rules(one, "manifest.json（demo）"));
  // The two rules differ in kind and plugin but share the extension and the empty folder list,
  // which is enough to clash. The later one is blamed, as #2.
  auto bad = file_rules::validate_rules(
      std::vector<HandlerRule>{rule("", {"md"}, "internal"), rule("", {"md"}, "plugin", {}, "p")},
      "manifest.json（demo）");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "manifest.json（demo） 规则「#2」: 与已有规则存在相同 (folders, ext) 定义，请合并 "
            "（folders=[], ext=[\"md\"]）");
}

class ResolveTest : public ::testing::Test {
 protected:
  // Replaces both rule sources completely, so a test may call it again to start over. A failed
  // assertion in here leaves only this function, not the calling test.
  void set(std::vector<HandlerRule> user, std::vector<HandlerRule> plugin_rules) {
    ASSERT_TRUE(state_.file_rules.with([&](auto& r) { r = std::move(user); }));
    ASSERT_TRUE(state_.plugins.with([&](auto& p) {
      p.clear();
      records::LoadedPlugin plugin;
      // This id does not show up in the expected results; those name the plugin given in the rule
      // itself, such as demo.
      plugin.id = "p";
      plugin.rules = std::move(plugin_rules);
      p.push_back(std::move(plugin));
    }));
  }
  std::string decide(std::string_view path) {
    auto r = file_rules::resolve_handler(state_, path);
    switch (r.target) {
      case T::Plugin:
        // The rule's id is appended when there is a rule, to tell apart rules that lead to the
        // same plug-in.
        return "plugin:" + r.plugin_id + (r.rule ? "#" + r.rule->id : "");
      case T::Reject:
        return "reject";
      case T::Webview:
        return "webview";
      case T::Internal:
        return "internal";
    }
    return "?";
  }
  file_rules::FileRulesState state_;
};

TEST_F(ResolveTest, ExclusionsThenTheBestRuleThenBuiltIns) {
  set({rule("long", {"md"}, "plugin", {"/x/long/folder"}, "a"),
       rule("short", {"md"}, "plugin", {"/x"}, "b"), rule("b", {"csv"}, "plugin", {}, "csv-b"),
       rule("a", {"csv"}, "plugin", {}, "csv-a"), rule("a", {"tsv"}, "plugin", {}, "first"),
       rule("a", {"TSV"}, "plugin", {"/"}, "second"), rule("docs", {"txt"}, "webview", {"/docs/"}),
       rule("dotted", {".log"}, "webview")},
      {rule("px", {"txt", "md"}, "internal", {}, "", {"/secret"}),
       rule("pv", {"demo"}, "plugin", {}, "demo"), rule("pu", {"md"}, "webview")});
  // For /x/long/folder/f.md both user rules hold the file and the longer folder wins. The csv
  // rules tie on folders, so the smaller id wins although it is listed second; the first tsv rule
  // is the only candidate left. /secret2 shows that folders match by whole path components, not by
  // text prefix. An extension is needed after the last dot of the file name, so "notes." and
  // "/a.md/README" have none.
  const struct {
    std::string path, expected;
  } cases[] = {
      {"/x/long/folder/f.md", "plugin:a#long"},
      {"/x/f.MD", "plugin:b#short"},
      {"/y/f.md", "webview"},  // no user folder holds it: the plug-in's rule decides
      {"/secret/a.md", "reject"},
      {"/secret/sub/a.txt", "reject"},
      {"/secret2/a.txt", "internal"},
      {"/t.csv", "plugin:csv-a#a"},
      {"/t.tsv", "plugin:first#a"},  // "/" alone never matches, so the rule is no candidate
      {"/docs/a.txt", "webview"},
      {"/docs/sub/b.txt", "webview"},
      {"/docs2/a.txt", "internal"},
      {"/a/x.log", "webview"},
      {"/a/.log", "webview"},
      {"/a/f.demo", "plugin:demo#pv"},
      {"/a/README", "webview"},
      {"/a/notes.", "webview"},
      {"/a.md/README", "webview"},
      {"/a/data.db", "internal"},
      {"/a/sum.sha256", "internal"},
      {"/a/page.html", "webview"},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.path), c.expected) << c.path;
}

TEST_F(ResolveTest, AUserExcludeBeatsAPluginRuleAndFoldersAreCaseSensitive) {
  set({rule("u", {"demo"}, "internal", {}, "", {"/Work"})},
      {rule("pv", {"demo"}, "plugin", {"/work"}, "demo")});
  // The exclusion rejects the file outright; it does not merely drop the user's rule and let
  // another decide.
  EXPECT_EQ(decide("/Work/a.demo"), "reject");
  EXPECT_EQ(decide("/work/a.demo"), "internal");  // the user's rule is a candidate everywhere
  set({}, {rule("pv", {"demo"}, "plugin", {"/work"}, "demo")});
  EXPECT_EQ(decide("/work/a.demo"), "plugin:demo#pv");
  // With no user rules left and the plug-in's folder differing in case, the built-in choice for an
  // unknown extension remains.
  EXPECT_EQ(decide("/Work/a.demo"), "webview");
  // The setting is stored as the string "true", not as a boolean. The upper-case PNG also checks
  // that the built-in choice ignores the case of the extension.
  ASSERT_TRUE(state_.settings.with([](json::Value& v) {
    v = json::Value(json::Object{{"dogfood.image.enable", json::Value("true")}});
  }));
  EXPECT_EQ(decide("/a/b.PNG"), "internal");
}

TEST(AllowedDir, TheLongestHoldingEntryElseTheFilesFolder) {
  // The result is the rule's own entry, unchanged, so "/a/sub/" keeps its trailing slash. With no
  // folders it is the file's parent, which for /f.md is the root itself.
  const struct {
    std::vector<std::string> folders;
    std::string path, expected;
  } cases[] = {
      {{}, "/a/f.md", "/a"},
      {{}, "/f.md", "/"},
      {{"/a", "/bb"}, "/a/f.md", "/a"},  // the longer /bb does not hold the file
      {{"/a", "/a/sub/"}, "/a/sub/f.md", "/a/sub/"},
      {{"/a/", "/a/"}, "/a/f.md", "/a/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_rules::allowed_dir(rule("r", {"md"}, "plugin", c.folders, "p"), c.path),
              c.expected)
        << c.path;
  }
}

}  // namespace
