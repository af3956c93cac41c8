// Which page opens a local file: the file handler rules first, then the file's extension.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kes::app {
class AppState;
}

namespace kes::file_rules {

enum class HandlerKind {
  Refuse,   // the file is not opened at all
  WebView,  // the tab's web view loads the file URL
  BuiltIn,  // one of the built-in viewers (image, database, text, Markdown)
  Plugin,   // a parser plug-in renders it
};

struct HandlerDecision {
  HandlerKind kind = HandlerKind::WebView;
  std::string plugin_id;  // set for HandlerKind::Plugin

  friend bool operator==(const HandlerDecision&, const HandlerDecision&) = default;
};

// The decision of the loaded rules (file_handler_rules.json and the plug-ins' own) for a path with
// "/" separators; none when no rule claims the file.
using RuleMatcher =
    std::function<std::optional<HandlerDecision>(app::AppState& state, std::string_view path)>;
// Installs the matcher and returns the previous one. With none installed no rule claims a file.
RuleMatcher set_rule_matcher(RuleMatcher matcher);

// The rules' decision, else the extension after the last "." (ASCII lower-cased): db, md,
// markdown, txt, text, md5, sha1, sha256 and images the image viewer accepts give the built-in
// viewer; every other file the web view.
HandlerDecision resolve_handler(app::AppState& state, std::string_view path);

}  // namespace kes::file_rules
