#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "file_rules/file_rules.h"
#include "json/json.h"

namespace {

using namespace kes;
using K = file_rules::HandlerKind;

TEST(FileRules, ExtensionFallback) {
  auto state = app::AppState::create();
  struct Case {
    std::string path;
    K kind;
  };
  const std::vector<Case> cases = {
      {"/a/b.db", K::BuiltIn},     {"/a/b.MD", K::BuiltIn},     {"/a/b.markdown", K::BuiltIn},
      {"/a/b.txt", K::BuiltIn},    {"/a/b.Text", K::BuiltIn},   {"/a/b.md5", K::BuiltIn},
      {"/a/b.sha1", K::BuiltIn},   {"/a/b.SHA256", K::BuiltIn}, {"/a/b.png", K::WebView},
      {"/a/b.pdf", K::WebView},    {"/a/b", K::WebView},        {"/a.txt/b", K::WebView},
      {"/a/b.txt.gz", K::WebView},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_rules::resolve_handler(*state, c.path).kind, c.kind) << c.path;
  }
  ASSERT_TRUE(state->settings.with([](json::Value& v) {
    v = json::Value(json::Object{{"dogfood.image.enable", json::Value(true)}});
  }));
  EXPECT_EQ(file_rules::resolve_handler(*state, "/a/b.PNG").kind, K::BuiltIn);
  EXPECT_EQ(file_rules::resolve_handler(*state, "/a/b.pdf").kind, K::WebView);
}

TEST(FileRules, AMatchingRuleDecidesFirst) {
  auto state = app::AppState::create();
  std::vector<std::string> asked;
  file_rules::set_rule_matcher(
      [&](app::AppState&, std::string_view path) -> std::optional<file_rules::HandlerDecision> {
        asked.emplace_back(path);
        if (path.ends_with(".md")) return file_rules::HandlerDecision{K::Plugin, "md-plus"};
        if (path.ends_with(".db")) return file_rules::HandlerDecision{K::Refuse, ""};
        return std::nullopt;
      });
  EXPECT_EQ(file_rules::resolve_handler(*state, "/a/b.md"),
            (file_rules::HandlerDecision{K::Plugin, "md-plus"}));
  EXPECT_EQ(file_rules::resolve_handler(*state, "/a/b.db").kind, K::Refuse);
  EXPECT_EQ(file_rules::resolve_handler(*state, "/a/b.txt").kind, K::BuiltIn);
  EXPECT_EQ(asked, (std::vector<std::string>{"/a/b.md", "/a/b.db", "/a/b.txt"}));
  file_rules::set_rule_matcher(nullptr);
  EXPECT_EQ(file_rules::resolve_handler(*state, "/a/b.db").kind, K::BuiltIn);
}

}  // namespace
