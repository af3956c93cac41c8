// Address-bar text to a tab target: trimming, the ideographic punctuation, the trailing-dot and
// localhost rules, bookmark keywords, the default scheme, then routing.
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/open_args.h"
#include "url_pipeline/text_helpers.h"
#include "url_pipeline/url_pipeline.h"
#include "util/unicode.h"

namespace kes::url_pipeline {

namespace {

// A chain of keyword bookmarks may restart resolution twice; the fourth pass is refused.
constexpr int kMaxPasses = 3;

std::mutex lookup_mutex;
KeywordLookup& installed_lookup() {
  static KeywordLookup lookup;
  return lookup;
}

std::optional<std::string> look_up_keyword(std::string_view text) {
  KeywordLookup lookup;
  {
    std::lock_guard lock(lookup_mutex);
    lookup = installed_lookup();
  }
  if (!lookup) return std::nullopt;
  return lookup(text);
}

// "。" -> ".", "、" -> "/".
std::string fold_ideographic_punctuation(std::string_view text) {
  return detail::replace_all(detail::replace_all(text, "\xE3\x80\x82", "."), "\xE3\x80\x81", "/");
}

// A final "." on a bare host name stands for ".com" ("baidu." -> "baidu.com").
std::string apply_trailing_dot_rule(std::string text) {
  if (!text.ends_with('.')) return text;
  std::string_view rest = text;
  if (const std::size_t sep = text.find("://"); sep != std::string::npos) {
    const std::string_view before = std::string_view(text).substr(0, sep);
    if (before != "http" && before != "https") return text;
    rest = std::string_view(text).substr(sep + 3);
  }
  if (rest.find_first_of("/\\") != std::string_view::npos) return text;
  while (text.ends_with('.')) text.pop_back();
  return text + ".com";
}

// Whether `text` names an address of `scheme` (lower case, with its colon), compared the way the
// URL parser reads a scheme: C0 controls and spaces trimmed, tabs and newlines dropped, any case.
bool names_scheme(std::string_view text, std::string_view scheme) {
  std::string kept;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') kept.push_back(c);
  }
  std::string_view view = kept;
  while (!view.empty() && static_cast<unsigned char>(view.front()) <= 0x20) view.remove_prefix(1);
  return detail::ascii_lower(view.substr(0, scheme.size())) == scheme;
}

// A bookmark keyword or a typed address must never run a script.
bool is_javascript_url(std::string_view text) {
  return names_scheme(text, "javascript:");
}

ResolvedInput routed_result(app::AppState& state, const std::string& text) {
  RouteTarget routed = route_url(state, text);
  if (routed.target == kRejectTarget) return unresolved_result();
  ResolvedInput out;
  out.url = display_url(text).value_or(text);
  PageKind kind = page_kind_of_target(routed.target);
  out.page_kind = std::move(kind.page_kind);
  out.plugin_id = std::move(kind.plugin_id);
  out.target = std::move(routed.target);
  out.route = routed.route;
  out.resolved = true;
  return out;
}

}  // namespace

ResolvedInput unresolved_result() {
  return ResolvedInput{};
}

ResolvedInput blank_result() {
  return ResolvedInput{"", std::string(kBlankTarget), "blank", "", true, RouteKind::Internal};
}

KeywordLookup set_keyword_lookup(KeywordLookup lookup) {
  std::lock_guard lock(lookup_mutex);
  return std::exchange(installed_lookup(), std::move(lookup));
}

PageKind page_kind_of_target(std::string_view target) {
  if (target == kBlankTarget) return {"blank", ""};
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"internal:folder", "folder"},
      {"internal:sqlite", "sqlite"},
      {"internal:image", "image"},
      {"internal:txt", "txt"},
      {"internal:md", "md"}};
  for (const auto& [prefix, kind] : kPrefixes) {
    if (target.starts_with(prefix)) return {std::string(kind), ""};
  }
  if (target.starts_with("plugin:")) {
    const std::string_view rest = target.substr(7);
    return {"plugin", std::string(rest.substr(0, rest.find('/')))};
  }
  return {};
}

ResolvedInput resolve_input(app::AppState& state, std::string_view input,
                            std::string_view default_scheme) {
  std::string pass_input(input);
  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    const std::string_view trimmed = kes::trim_white_space(pass_input);
    if (trimmed.empty()) return blank_result();
    // Script addresses are never run from the address bar or a new tab: pasted into the bar, one
    // would run in the origin of the page on show. The program's own pages are never a tab's
    // page: loaded there, they would draw a second chrome under the page's address.
    if (is_javascript_url(trimmed) || names_scheme(trimmed, "kes:")) return unresolved_result();
    // A local path is taken as it stands: the punctuation, dot and keyword rules would change
    // which file it names.
    if (trimmed.front() == '/') {
      const std::filesystem::path normal = std::filesystem::path(trimmed).lexically_normal();
      return routed_result(state, lib::file_url(normal));
    }
    std::string text = apply_trailing_dot_rule(fold_ideographic_punctuation(trimmed));
    if (text == "localhost" || text.starts_with("localhost:")) text = "http://" + text;

    if (std::optional<std::string> bookmark_url = look_up_keyword(text)) {
      if (bookmark_url->empty() || is_javascript_url(*bookmark_url)) return unresolved_result();
      if (!has_scheme_prefix(*bookmark_url)) {
        pass_input = std::move(*bookmark_url);
        continue;
      }
      text = std::move(*bookmark_url);
    }

    // These forms are produced by the routing only; typed, they would reach pages they must not.
    if (text.starts_with("internal:") || text.starts_with("special:") ||
        text.starts_with("plugin:")) {
      return unresolved_result();
    }
    if (has_scheme_prefix(text)) return routed_result(state, text);
    if (text.find('.') == std::string::npos || text.find(' ') != std::string::npos) {
      return unresolved_result();
    }
    return routed_result(state, std::string(default_scheme) + "://" + text);
  }
  return unresolved_result();
}

ResolvedInput resolve_input_or_blank(app::AppState& state, std::string_view text,
                                     std::string_view default_scheme) {
  ResolvedInput resolved = resolve_input(state, text, default_scheme);
  if (!resolved.resolved) return blank_result();
  return resolved;
}

}  // namespace kes::url_pipeline
