// Who may call which command: the permission manifests (the application's `__app-acl__` and one
// per built-in shell module), the command access table generated from src/context/holdings.txt,
// the access check the bridge runs before the dispatcher, the opener's URL scopes and the allow
// set of local files that front-end pages may load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "url/url.h"
#include "util/guarded.h"
#include "util/result.h"

namespace kes::context {

// ---------------------------------------------------------------------------------------------
// Permission manifests

// A scope entry: here always an object with the single key "url".
using ScopeEntry = json::Value;

struct PermissionDef {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;  // plain command names (never absent)
  std::vector<std::string> commands_denied;
  std::optional<std::vector<ScopeEntry>> scope_allowed;
  std::optional<std::vector<ScopeEntry>> scope_denied;
  std::optional<std::vector<std::uint8_t>> platforms;
  std::optional<std::uint64_t> version;
};

struct PermissionSetDef {
  std::string identifier;
  std::string description;  // present, possibly empty
  // Member identifiers in stored order; the `core` manifest lists "<module key>:<set id>".
  std::vector<std::string> permissions;
};

// Ordered maps of the context iterate in ascending byte order of their keys.
struct PermissionManifest {
  std::optional<PermissionSetDef> default_set;
  std::map<std::string, PermissionDef, std::less<>> permissions;
  std::map<std::string, PermissionSetDef, std::less<>> permission_sets;
  std::optional<json::Value> scope_schema;
};

inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// ---------------------------------------------------------------------------------------------
// The command access table

// "*" stands for any run of characters (the empty run included); the pattern covers the whole
// label; every other character stands for itself.
class LabelPattern {
 public:
  explicit LabelPattern(std::string text);
  const std::string& text() const { return text_; }
  bool matches(std::string_view label) const;

 private:
  std::string text_;
  std::vector<std::string> pieces_;  // the literal runs around the stars
};

// A remote origin rule: the pattern as written and, parsed once, its matcher (shared by copies).
struct OriginUrlRule {
  std::string text;
  std::shared_ptr<const url::UrlPattern> pattern;
};

enum class OriginKind { Local, Remote };

// The origin a grant accepts: the front end's own pages, or remote pages matching the rule.
struct CallOrigin {
  OriginKind kind = OriginKind::Local;
  std::optional<OriginUrlRule> remote;  // set exactly when kind is Remote
};

struct CommandGrant {
  std::optional<std::uint64_t> scope_id;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  CallOrigin origin;
};

struct GrantScope {
  std::vector<ScopeEntry> allow_entries;
  std::vector<ScopeEntry> deny_entries;
};

// The calling page as the check sees it. Local means exactly the front end's origin kes://app;
// every other page (plugin-cache, file, data, http, ...) is remote with its full address.
struct PageOrigin {
  OriginKind kind = OriginKind::Remote;
  std::string url;
};
PageOrigin page_origin(std::string_view page_url);

struct CallerInfo {
  std::string_view window_label;   // the window holding the calling web view
  std::string_view webview_label;  // the calling web view
  std::string_view page_url;       // the calling page's current address
};

// The table's refusal: "{command} not allowed on window \"{window}\", webview \"{webview}\"".
std::string not_allowed_text(std::string_view command, std::string_view window_label,
                             std::string_view webview_label);

// Script worlds of a page other than its own may call only the commands made for them: the
// autofill world its two commands, which in turn no other world may call. None: the call may go
// on to the table.
std::optional<std::string> world_refusal(std::string_view command, std::string_view world,
                                         std::string_view window_label,
                                         std::string_view webview_label);

class CommandAccessTable {
 public:
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, GrantScope> command_scopes;
  std::map<std::string, GrantScope, std::less<>> global_scopes;
  bool has_app_manifest = true;

  // The grants of the command's row that match the caller, in row order and with duplicates; or
  // the refusal text. A refused call must not reach any command body.
  Result<std::vector<const CommandGrant*>> grants_for_call(std::string_view command,
                                                           std::string_view window_label,
                                                           std::string_view webview_label,
                                                           const PageOrigin& page) const;
  Result<std::vector<const CommandGrant*>> grants_for_call(std::string_view command,
                                                           const CallerInfo& caller) const;

  const GrantScope* command_scope(std::uint64_t id) const;
  const GrantScope* global_scope(std::string_view module) const;

  std::size_t grant_count() const;
};

// Whether `plugin:opener|open_url` may open `url` for a call allowed with `grants`: the URL must
// match a "url" of the allow entries of the grants' command scopes or of the global scope
// `opener`, and none of their deny entries. Patterns are "*" globs over the parsed address.
bool opener_url_allowed(const CommandAccessTable& table,
                        const std::vector<const CommandGrant*>& grants, std::string_view url);

// The window label to act on for a window command (`plugin:window|...`): always the caller's
// own window, whatever label the page's arguments name.
inline std::string_view window_command_target(const CallerInfo& caller) {
  return caller.window_label;
}

struct AccessRules {
  std::map<std::string, PermissionManifest, std::less<>> manifests;
  CommandAccessTable command_access;
};

// Builds the manifests and the table from the generated data; fails only when a fixed pattern
// does not parse.
Result<AccessRules> build_access_rules();

// ---------------------------------------------------------------------------------------------
// Local files for front-end pages

// Paths the program itself handed to a page (a listing, a picked file). Front-end web views may
// load these, and only these, through the local-file scheme. Paths are kept in canonical form.
class LocalPathAllowSet {
 public:
  // Fails when the path does not exist (it has no canonical form then).
  Result<void> allow(const std::filesystem::path& path);
  // True when the caller is a front-end web view (a kes://app page outside the tab web views and
  // the bootstrap window) and the canonical form of `path` was allowed.
  bool allowed(const CallerInfo& caller, const std::filesystem::path& path) const;
  std::size_t size() const;

 private:
  mutable Guarded<std::set<std::string, std::less<>>> paths_;
};

// The process's allow set, filled by the listing and picking commands, read by the shell.
Result<void> allow_local_path(const std::filesystem::path& path);
bool local_path_allowed(const CallerInfo& caller, const std::filesystem::path& path);

}  // namespace kes::context
