/*
 * Decides whether a page's call may run a command, which URLs the opener may open and which local
 * files a page may load. build_access_rules turns the generated rows into a CommandAccessTable.
 * For a call, grants_for_call collects the grants whose origin and label patterns fit the caller,
 * and opener_url_allowed follows their scope ids back into the same table. The grants are handed
 * out as pointers, so the table must stay alive and unchanged while they are in use. Local files
 * take a separate path: a path must first be recorded in the process-wide set, and only then does
 * a lookup from a local page succeed.
 */
#include "context/access.h"

#include <system_error>

#include "context/acl_data.h"
#include "platform/page_scripts.h"

namespace kes::context {
namespace {

// A view shorter than the prefix needs no special case: substr clamps the length and the shorter
// piece then compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Scope entries are objects holding one "url".
std::vector<ScopeEntry> url_entries(std::span<const std::string_view> urls) {
  std::vector<ScopeEntry> out;
  out.reserve(urls.size());
  for (std::string_view u : urls) out.emplace_back(json::Object{{"url", json::Value(u)}});
  return out;
}

// Origin and label must both fit, but a match on either label is enough. A grant without patterns
// passes nobody. Grants from build_access_rules carry window patterns only, so for them the
// webview label plays no part.
bool grant_passes(const CommandGrant& g, std::string_view window_label,
                  std::string_view webview_label, const PageOrigin& page) {
  if (g.origin.kind != page.kind) return false;
  if (page.kind == OriginKind::Remote &&
      (!g.origin.remote || !g.origin.remote->pattern->matches(page.url)))
    return false;
  for (const auto& p : g.webview_patterns)
    if (p.matches(webview_label)) return true;
  for (const auto& p : g.window_patterns)
    if (p.matches(window_label)) return true;
  return false;
}

// An entry without a string under "url" matches nothing, in a deny list as in an allow list.
bool entry_matches(const ScopeEntry& entry, std::string_view href) {
  const json::Value* u = entry.find("url");
  return u && u->is_string() && LabelPattern(u->as_string()).matches(href);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

LabelPattern::LabelPattern(std::string text) : text_(std::move(text)) {
  // n stars give n + 1 pieces, empty ones included: "tab-*" becomes "tab-" and "", a lone "*"
  // becomes two empty pieces, and text without a star stays one piece. matches() relies on there
  // being at least one.
  std::size_t from = 0;
  for (;;) {
    std::size_t star = text_.find('*', from);
    // In the last round star is npos, so the length exceeds what is left and substr takes the
    // whole rest.
    pieces_.push_back(text_.substr(from, star - from));
    if (star == std::string::npos) break;
    from = star + 1;
  }
}

bool LabelPattern::matches(std::string_view label) const {
  if (pieces_.size() == 1) return label == text_;
  const std::string& head = pieces_.front();
  const std::string& tail = pieces_.back();
  // Head and tail may not share characters: "ab*ba" needs at least four, so "aba" fails here
  // although it both starts with "ab" and ends with "ba". The check also keeps the subtraction
  // below from wrapping.
  if (label.size() < head.size() + tail.size()) return false;
  if (!starts_with(label, head) || label.substr(label.size() - tail.size()) != tail) return false;
  // The middle runs, leftmost first, within what the head and tail leave.
  std::size_t pos = head.size();
  const std::size_t end = label.size() - tail.size();
  // Taking the leftmost hit leaves the most room for later pieces, so no backtracking is needed.
  // For "a*b*c" and "aXbYc", pos is 1 and end is 4; "b" is found at 1 within "XbY" and pos moves
  // to 3.
  for (std::size_t i = 1; i + 1 < pieces_.size(); ++i) {
    std::string_view window = label.substr(pos, end - pos);
    std::size_t at = window.find(pieces_[i]);
    if (at == std::string_view::npos) return false;
    pos += at + pieces_[i].size();
  }
  return true;
}

PageOrigin page_origin(std::string_view page_url) {
  auto parsed = url::parse(page_url);
  // An address that does not parse counts as remote and keeps its raw text, so it cannot gain
  // local rights.
  if (!parsed) return PageOrigin{OriginKind::Remote, std::string(page_url)};
  // Exactly the front end's origin kes://app; plugin-cache and every other scheme is remote, so
  // that no page outside our own front end gains its command rights. The host of a kes: address
  // keeps its case, and the scheme handler serves only "app", so "APP" is not our front end.
  bool local = parsed->scheme() == "kes" && parsed->hostname() == "app" && parsed->port().empty() &&
               parsed->username().empty() && parsed->password().empty();
  return PageOrigin{local ? OriginKind::Local : OriginKind::Remote, std::string(parsed->href())};
}

// ---------------------------------------------------------------------------------------------

std::string not_allowed_text(std::string_view command, std::string_view window_label,
                             std::string_view webview_label) {
  return std::string(command) + " not allowed on window \"" + std::string(window_label) +
         "\", webview \"" + std::string(webview_label) + "\"";
}

std::optional<std::string> world_refusal(std::string_view command, std::string_view world,
                                         std::string_view window_label,
                                         std::string_view webview_label) {
  const bool autofill_command = command == "autofill_report" || command == "autofill_select";
  // An empty world is the page's own and may call everything but the autofill commands. A named
  // world passes only if it is the autofill world calling one of its two commands; any other named
  // world is refused whatever it calls.
  if (world.empty() ? !autofill_command : (world == platform::kAutofillWorld && autofill_command))
    return std::nullopt;
  return not_allowed_text(command, window_label, webview_label);
}

Result<std::vector<const CommandGrant*>> CommandAccessTable::grants_for_call(
    std::string_view command, std::string_view window_label, std::string_view webview_label,
    const PageOrigin& page) const {
  auto refused = [&] { return fail(not_allowed_text(command, window_label, webview_label)); };
  // Denials come first, so one fitting deny grant outweighs any number of allow grants.
  // build_access_rules leaves this map empty.
  if (auto d = denied.find(command); d != denied.end()) {
    for (const auto& g : d->second)
      if (grant_passes(g, window_label, webview_label, page)) return refused();
  }
  // A command without a row gets its own text, which tells an unknown command from one that this
  // caller may not use.
  auto row = allowed.find(command);
  if (row == allowed.end()) return fail(std::string(command) + " not allowed. Command not found");
  std::vector<const CommandGrant*> passing;
  // The pointers lead into the row's own vector; changing that row would leave them dangling.
  for (const auto& g : row->second)
    if (grant_passes(g, window_label, webview_label, page)) passing.push_back(&g);
  if (passing.empty()) return refused();
  return passing;
}

Result<std::vector<const CommandGrant*>> CommandAccessTable::grants_for_call(
    std::string_view command, const CallerInfo& caller) const {
  return grants_for_call(command, caller.window_label, caller.webview_label,
                         page_origin(caller.page_url));
}

// Null means that no scope is stored under the id; callers must test for it.
const GrantScope* CommandAccessTable::command_scope(std::uint64_t id) const {
  auto it = command_scopes.find(id);
  return it == command_scopes.end() ? nullptr : &it->second;
}

const GrantScope* CommandAccessTable::global_scope(std::string_view module) const {
  auto it = global_scopes.find(module);
  return it == global_scopes.end() ? nullptr : &it->second;
}

// Counts allow grants only, duplicates included; deny grants are left out.
std::size_t CommandAccessTable::grant_count() const {
  std::size_t n = 0;
  for (const auto& [key, grants] : allowed) n += grants.size();
  return n;
}

bool opener_url_allowed(const CommandAccessTable& table,
                        const std::vector<const CommandGrant*>& grants, std::string_view url) {
  auto parsed = url::parse(url);
  if (!parsed) return false;
  // Grants without a scope id, or with an id the table lacks, add nothing. If no scope is found at
  // all, the URL is refused at the end.
  std::vector<const GrantScope*> scopes;
  for (const CommandGrant* g : grants)
    if (g->scope_id)
      if (const GrantScope* s = table.command_scope(*g->scope_id)) scopes.push_back(s);
  if (const GrantScope* s = table.global_scope("opener")) scopes.push_back(s);
  const std::string_view href = parsed->href();
  // Every deny entry of every scope is tried before the first allow entry, so a denial in one
  // scope also overrides an allowance in another.
  for (const GrantScope* s : scopes)
    for (const auto& e : s->deny_entries)
      if (entry_matches(e, href)) return false;
  for (const GrantScope* s : scopes)
    for (const auto& e : s->allow_entries)
      if (entry_matches(e, href)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------

Result<AccessRules> build_access_rules() {
  AccessRules rules;
  for (const acl_data::Manifest& m : acl_data::manifests()) {
    PermissionManifest manifest;
    manifest.default_set = PermissionSetDef{
        "default", "", std::vector<std::string>(m.default_set.begin(), m.default_set.end())};
    for (const acl_data::Permission& p : m.permissions) {
      PermissionDef def;
      def.identifier = std::string(p.identifier);
      if (!p.allowed.empty()) def.commands_allowed.emplace_back(p.allowed);
      if (!p.denied.empty()) def.commands_denied.emplace_back(p.denied);
      // An empty scope list is still stored when has_scope is set, which keeps "scoped to nothing"
      // apart from "no scope".
      if (p.has_scope) def.scope_allowed = url_entries(p.scope_urls);
      // The pair builds its key before its value, so the identifier is copied before def is moved
      // from. The end hint fits the ascending order of the generated data.
      manifest.permissions.emplace_hint(manifest.permissions.end(), def.identifier, std::move(def));
    }
    rules.manifests.emplace(std::string(m.key), std::move(manifest));
  }

  std::vector<LabelPattern> kinds;
  for (std::string_view k : acl_data::kinds()) kinds.emplace_back(std::string(k));
  std::vector<OriginUrlRule> remote;
  for (std::string_view text : acl_data::remote_patterns()) {
    // Patterns are parsed once here, and one that does not parse fails the whole build instead of
    // being skipped, which would shift the indices that grants use.
    auto pattern = url::UrlPattern::parse(text);
    if (!pattern)
      return fail("the origin pattern " + std::string(text) +
                  " does not parse: " + pattern.error());
    remote.push_back(OriginUrlRule{std::string(text),
                                   std::make_shared<const url::UrlPattern>(std::move(*pattern))});
  }

  CommandAccessTable& table = rules.command_access;
  const auto grants = acl_data::grants();
  for (const acl_data::Row& row : acl_data::rows()) {
    std::vector<CommandGrant> list;
    list.reserve(row.count);
    for (const acl_data::Grant& g : grants.subspan(row.first, row.count)) {
      CommandGrant grant;
      if (g.scope != 0) grant.scope_id = g.scope;
      grant.window_patterns.push_back(kinds.at(g.kind));
      // Origin numbers start at 1 for remote patterns, so 1 picks remote[0]; 0 leaves the default,
      // a local origin. The copied rule shares its parsed matcher.
      if (g.origin != 0) grant.origin = CallOrigin{OriginKind::Remote, remote.at(g.origin - 1)};
      list.push_back(std::move(grant));
    }
    table.allowed.emplace_hint(table.allowed.end(), std::string(row.command), std::move(list));
  }
  // Generated scopes hold allow entries only, so the deny list is empty.
  for (const acl_data::Scope& s : acl_data::command_scopes())
    table.command_scopes[s.id] = GrantScope{url_entries(s.allow_urls), {}};
  for (const acl_data::GlobalScope& s : acl_data::global_scopes())
    table.global_scopes[std::string(s.module)] = GrantScope{url_entries(s.allow_urls), {}};
  table.has_app_manifest = true;
  return rules;
}

// ---------------------------------------------------------------------------------------------

Result<void> LocalPathAllowSet::allow(const std::filesystem::path& path) {
  // canonical() resolves links and "..", so different spellings of one file share an entry. It
  // runs before the lock is taken, which keeps disk access out of the locked section.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return fail("cannot resolve " + path.string() + ": " + ec.message());
  auto held = paths_.lock();
  if (!held) return fail(held.error());
  (*held)->insert(canonical.string());
  return {};
}

bool LocalPathAllowSet::allowed(const CallerInfo& caller, const std::filesystem::path& path) const {
  // Only the front end's own web views; web content in tabs and the blank bootstrap page never.
  if (caller.webview_label.empty() || starts_with(caller.webview_label, "tab-") ||
      starts_with(caller.window_label, "tab-") || caller.window_label == "bootstrap-0" ||
      caller.webview_label == "bootstrap-0")
    return false;
  if (page_origin(caller.page_url).kind != OriginKind::Local) return false;
  // The path is resolved again for each request. A link that now points elsewhere is judged by its
  // new target, and a file that has since vanished is refused.
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return false;
  auto held = paths_.lock();
  // A failed lock counts as not allowed.
  return held && (*held)->count(canonical.string()) > 0;
}

std::size_t LocalPathAllowSet::size() const {
  auto held = paths_.lock();
  return held ? (*held)->size() : 0;
}

namespace {
// Built on first use; C++ makes that initialisation thread-safe, and both free functions below
// share the one set.
LocalPathAllowSet& process_allow_set() {
  static LocalPathAllowSet set;
  return set;
}
}  // namespace

Result<void> allow_local_path(const std::filesystem::path& path) {
  return process_allow_set().allow(path);
}

bool local_path_allowed(const CallerInfo& caller, const std::filesystem::path& path) {
  return process_allow_set().allowed(caller, path);
}

}  // namespace kes::context
