/*
 * Decides how a local path opens by matching its extension and folder against rule lists.
 * resolve_handler copies the user's and the plug-ins' rules and hands them to resolve_with, which
 * asks in a fixed order: exclusions, user rules, plug-in rules, built-in extensions, the image
 * viewer, and last the web view. load_rules brings the user's rules from disk and lets them out
 * only after validate_rules has accepted them. allowed_dir shares the folder test with the
 * matching, so both agree on what a folder holds.
 */
#include "file_rules/file_rules.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include "data/data.h"
#include "file_rules/rules_state.h"
#include "handler_image/handler_image.h"
#include "json/json.h"
#include "util/os_error.h"
#include "util/unicode.h"

namespace kes::file_rules {

using records::HandlerRule;

namespace {

constexpr std::string_view kRulesFileName = "file_handler_rules.json";
constexpr std::uint32_t kMaxRulesVersion = 1;

constexpr std::array<std::string_view, 8> kBuiltInExtensions = {"txt", "text", "md",     "markdown",
                                                                "md5", "sha1", "sha256", "db"};

// Bytes outside A-Z, those of UTF-8 sequences included, pass unchanged, so lower-casing never
// alters a text's length.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// The text after the last "." of the file name, lower-cased; none without a usable one.
std::optional<std::string> extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // "a.tar.GZ" gives "gz" and ".md" gives "md", while "name." and "name" give none.
  if (name.empty() || dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  return ascii_lower(name.substr(dot + 1));
}

// `ext` must come in lower case and without its dot, as extension_of gives it; only the rule's
// side is lowered here. A rule entry written ".md" therefore does not match "md".
bool matches_extension(const HandlerRule& rule, std::string_view ext) {
  return std::any_of(rule.ext.begin(), rule.ext.end(), [&](const std::string& e) {
    return e.size() == ext.size() && ascii_lower(e) == ext;
  });
}

// Compares whole path components: "/a/b/" is trimmed to "/a/b", which holds "/a/b" and "/a/b/c.md"
// but not "/a/bc.md", because the byte after the prefix must be "/". An entry of slashes alone
// trims to nothing and holds no path. Letter case counts.
bool folder_holds(std::string_view entry, std::string_view path) {
  while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (path == entry) return true;
  return path.size() > entry.size() && path.starts_with(entry) && path[entry.size()] == '/';
}

bool any_folder_holds(const std::vector<std::string>& entries, std::string_view path) {
  return std::any_of(entries.begin(), entries.end(),
                     [&](const std::string& e) { return folder_holds(e, path); });
}

// An empty list gives 0, so among candidates a rule that applies everywhere ranks below one bound
// to a folder.
std::size_t longest_entry(const std::vector<std::string>& entries) {
  std::size_t longest = 0;
  for (const auto& e : entries) longest = std::max(longest, e.size());
  return longest;
}

// The rule's own `folders` play no part: an exclusion bars the extension under that folder for the
// other rules too.
bool excluded(std::span<const HandlerRule> rules, std::string_view ext, std::string_view path) {
  return std::any_of(rules.begin(), rules.end(), [&](const HandlerRule& r) {
    return matches_extension(r, ext) && any_folder_holds(r.exclude, path);
  });
}

// For "/a/b/x.md", a rule with folder "/a" (length 2) loses to one with "/a/b" (length 4). Ids are
// compared as text, so "10" comes before "9". The result points into `rules` and is good only
// while that list lives; null means no rule applies.
const HandlerRule* best_candidate(std::span<const HandlerRule> rules, std::string_view ext,
                                  std::string_view path) {
  const HandlerRule* best = nullptr;
  for (const auto& rule : rules) {
    if (!matches_extension(rule, ext)) continue;
    if (!rule.folders.empty() && !any_folder_holds(rule.folders, path)) continue;
    // Longest folder entry first, then the smaller id; equal rules keep their list order.
    if (!best || longest_entry(rule.folders) > longest_entry(best->folders) ||
        (longest_entry(rule.folders) == longest_entry(best->folders) && rule.id < best->id)) {
      best = &rule;
    }
  }
  return best;
}

// The rule is copied into the result, which therefore outlives the temporary lists of
// resolve_handler. The last line takes "internal", the one kind left among those validate_rules
// admits.
ResolvedHandler decided_by(const HandlerRule& rule) {
  if (rule.kind == "plugin") return {HandlerTarget::Plugin, rule.plugin, rule};
  if (rule.kind == "webview") return {HandlerTarget::Webview, {}, std::nullopt};
  return {HandlerTarget::Internal, {}, std::nullopt};
}

// ["a", "b"]: each entry quoted with JSON escapes.
std::string list_notation(const std::vector<std::string>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    json::write_quoted(out, entries[i]);
  }
  return out + "]";
}

// Takes its own copy, so sorting leaves the caller's list in its written order.
std::string joined_sorted(std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

}  // namespace

Result<std::vector<HandlerRule>> load_rules(data::DataState& state) {
  auto data_dir = data::versioned_data_dir(state);
  if (!data_dir) return fail(std::move(data_dir).error());
  const auto file = *data_dir / "user" / kRulesFileName;
  const std::string read_failure = "读取 " + std::string(kRulesFileName) + " 失败: ";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    // Saved before any other call can overwrite it.
    const int err = errno;
    if (err == ENOENT) return std::vector<HandlerRule>{};
    return fail(read_failure + os_error_text(err));
  }
  std::string text{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return fail(read_failure + os_error_text(EIO));
  // A folder opens as a stream that reads nothing and fails.
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) return fail(read_failure + os_error_text(EISDIR));
  // Checked ahead of the blank test and the parser, so both work on valid text.
  if (!is_valid_utf8(text)) return fail(read_failure + "stream did not contain valid UTF-8");
  if (trim_white_space(text).empty()) return std::vector<HandlerRule>{};
  auto parsed = records::read_rules_file(text);
  if (!parsed) return fail(std::string(kRulesFileName) + " 格式错误: " + parsed.error());
  // Only newer versions are turned away; a lower number passes.
  if (parsed->version > kMaxRulesVersion) {
    return fail(std::string(kRulesFileName) + " 版本不支持（当前 " +
                std::to_string(parsed->version) + ", 支持最高 " + std::to_string(kMaxRulesVersion) +
                "）");
  }
  KES_TRY(validate_rules(parsed->rules, kRulesFileName));
  return std::move(parsed->rules);
}

// Stops at the first rule that fails. `keys` remembers the definitions seen so far, so of two
// equal rules the later one is reported.
Result<void> validate_rules(std::span<const HandlerRule> rules, std::string_view prefix) {
  std::unordered_set<std::string> keys;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const HandlerRule& rule = rules[i];
    // A rule without an id is named by its place counted from 1: the first is "#1".
    const std::string label = rule.id.empty() ? "#" + std::to_string(i + 1) : rule.id;
    const std::string head = std::string(prefix) + " 规则「" + label + "」: ";
    if (rule.ext.empty()) return fail(head + "ext 不能为空");
    if (rule.kind == "plugin") {
      if (trim_white_space(rule.plugin).empty()) return fail(head + "kind=plugin 时 plugin 必填");
    } else if (rule.kind != "webview" && rule.kind != "internal") {
      return fail(head + "kind 必须为 webview/internal/plugin，实际 \"" + rule.kind + "\"");
    }
    std::vector<std::string> exts;
    for (const auto& e : rule.ext) exts.push_back(ascii_lower(e));
    // The key ignores the order of entries and the letter case of extensions: ext ["TXT", "md"]
    // with folders ["/b", "/a"] gives "md,txt|/a,/b". Folders are compared as written, so "/a" and
    // "/a/" make different keys.
    std::string key = joined_sorted(std::move(exts)) + "|" + joined_sorted(rule.folders);
    if (!keys.insert(std::move(key)).second) {
      return fail(head + "与已有规则存在相同 (folders, ext) 定义，请合并 （folders=" +
                  list_notation(rule.folders) + ", ext=" + list_notation(rule.ext) + "）");
    }
  }
  return {};
}

ResolvedHandler resolve_with(settings::SettingsState& state, std::string_view path,
                             std::span<const HandlerRule> user_rules,
                             std::span<const HandlerRule> plugin_rules) {
  const auto ext = extension_of(path);
  // Without an extension no rule can match, so the default target, the web view, stands.
  if (!ext) return {};
  // Exclusions of both lists come before any choice, so a plug-in's exclusion also overrides a
  // matching user rule.
  if (excluded(user_rules, *ext, path) || excluded(plugin_rules, *ext, path))
    return {HandlerTarget::Reject, {}, std::nullopt};
  // A user rule wins even when a plug-in rule names a longer folder; lengths are compared only
  // within one list.
  if (const HandlerRule* best = best_candidate(user_rules, *ext, path)) return decided_by(*best);
  if (const HandlerRule* best = best_candidate(plugin_rules, *ext, path)) return decided_by(*best);
  if (std::find(kBuiltInExtensions.begin(), kBuiltInExtensions.end(), *ext) !=
      kBuiltInExtensions.end())
    return {HandlerTarget::Internal, {}, std::nullopt};
  // Asked last because it takes the settings lock; paths decided above never need it.
  if (handler_image::accepts_path(state, path)) return {HandlerTarget::Internal, {}, std::nullopt};
  return {};
}

ResolvedHandler resolve_handler(FileRulesState& state, std::string_view path) {
  // Each list is copied under its own lock and the lock let go before the next is taken. A
  // poisoned list counts as empty: routing has no failure of its own.
  std::vector<HandlerRule> user =
      state.file_rules.with([](const std::vector<HandlerRule>& r) { return r; })
          .value_or(std::vector<HandlerRule>{});
  std::vector<HandlerRule> plugin =
      state.plugins
          .with([](const std::vector<records::LoadedPlugin>& plugins) {
            std::vector<HandlerRule> rules;
            // Rules are joined in registry order, which settles ties that best_candidate leaves
            // open.
            for (const auto& p : plugins) rules.insert(rules.end(), p.rules.begin(), p.rules.end());
            return rules;
          })
          .value_or(std::vector<HandlerRule>{});
  return resolve_with(state, path, user, plugin);
}

std::string allowed_dir(const HandlerRule& rule, std::string_view path) {
  const std::string* best = nullptr;
  for (const auto& entry : rule.folders) {
    // ">=" lets a later entry of equal length replace the earlier one. The chosen entry is
    // returned as written, trailing slashes included.
    if (folder_holds(entry, path) && (!best || entry.size() >= best->size())) best = &entry;
  }
  if (best) return *best;
  // "/a/b.md" gives "/a" and "/b.md" gives "/"; a path without a slash is returned whole.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace kes::file_rules
