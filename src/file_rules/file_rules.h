// How a local file opens: the user's file_handler_rules.json and the installed plug-ins' rules,
// then the built-in viewers' extensions, then the web view.
//
// - load_rules: reads and checks the user's file once at start-up (a missing or blank file is
//   no rules).
// - validate_rules: the checks every rule list passes (the user's file and each manifest).
// - resolve_handler: the decision for one path with "/" separators; `Plugin` carries the rule
//   that chose it. It copies the rule lists under their locks, one after the other, and matches
//   on the copies.
// - allowed_dir: the folder a plug-in session of that rule may read.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/files.h"
#include "util/result.h"

namespace kes::data {
struct DataState;
}

namespace kes::settings {
struct SettingsState;
}

namespace kes::file_rules {
struct FileRulesState;
}

namespace kes::file_rules {

enum class HandlerTarget {
  Plugin,    // a parser plug-in renders it
  Reject,    // the file is not opened at all
  Webview,   // the tab's web view loads the file URL
  Internal,  // one of the built-in viewers (image, database, text, Markdown)
};

struct ResolvedHandler {
  HandlerTarget target = HandlerTarget::Webview;
  std::string plugin_id;                     // Plugin: the deciding rule's `plugin`
  std::optional<records::HandlerRule> rule;  // Plugin: the deciding rule

  friend bool operator==(const ResolvedHandler&, const ResolvedHandler&) = default;
};

Result<std::vector<records::HandlerRule>> load_rules(data::DataState& state);

// The first failing rule's text, which begins with `prefix`.
Result<void> validate_rules(std::span<const records::HandlerRule> rules, std::string_view prefix);

ResolvedHandler resolve_handler(FileRulesState& state, std::string_view path);
// The same decision over given lists (no locks taken); the image viewer's settings are read from
// `state`.
ResolvedHandler resolve_with(settings::SettingsState& state, std::string_view path,
                             std::span<const records::HandlerRule> user_rules,
                             std::span<const records::HandlerRule> plugin_rules);

// The longest `folders` entry that holds the path (ties: the last); with no such entry, or no
// entries at all, the folder that holds the file.
std::string allowed_dir(const records::HandlerRule& rule, std::string_view path);

}  // namespace kes::file_rules
