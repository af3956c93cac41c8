// Routing one URL to the page that shows it, and the local-file helpers the routing shares.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "app/app_state.h"
#include "file_rules/file_rules.h"
#include "handler_image/handler_image.h"
#include "handler_sqlite/handler_sqlite.h"
#include "path/path.h"
#include "tab/pages.h"
#include "url/url.h"
#include "url_pipeline/text_helpers.h"
#include "url_pipeline/url_pipeline.h"
#include "util/hex.h"
#include "util/unicode.h"

namespace kes::url_pipeline {

namespace {

constexpr std::string_view kViewSource = "view-source:";
constexpr std::string_view kAbout = "about:";
constexpr std::string_view kFileScheme = "file://";

RouteTarget route_local_file(app::AppState& state, std::string_view text) {
  auto path = file_url_to_path(text);
  // A URL that yields no local path, such as one with another host or an escaped "/", goes to the
  // web view unchanged.
  if (!path) return file_target(text);
  // The path is POSIX already: the parser turned unescaped backslashes into separators, and an
  // escaped one is part of a file name here, so nothing is rewritten.
  const std::string& forward = *path;
  // With an error code, a missing or unreadable path counts as "not a directory" instead of
  // throwing, so routing goes on by file name.
  std::error_code ec;
  if (std::filesystem::is_directory(forward, ec)) {
    return {"internal:folder" + forward, RouteKind::Internal};
  }
  const file_rules::ResolvedHandler decision = file_rules::resolve_handler(state, forward);
  switch (decision.target) {
    case file_rules::HandlerTarget::Reject:
      return {std::string(kRejectTarget), RouteKind::Internal};
    case file_rules::HandlerTarget::Webview:
      return file_target(text);
    case file_rules::HandlerTarget::Plugin:
      // `forward` starts with "/", so two slashes follow the id. page_kind_of_target() cuts the id
      // at the first one.
      return {"plugin:" + decision.plugin_id + "/" + forward, RouteKind::Internal};
    // The rules leave the choice open here, and the checks below pick the page.
    case file_rules::HandlerTarget::Internal:
      break;
  }
  if (handler_image::accepts_path(state, forward)) {
    return {handler_image::internal_url(forward), RouteKind::Internal};
  }
  if (handler_sqlite::is_db_path(forward)) {
    return {handler_sqlite::internal_url(forward), RouteKind::Internal};
  }
  if (is_text_file_name(forward)) return {internal_txt_url(forward), RouteKind::Internal};
  if (is_markdown_file_name(forward)) return {internal_md_url(forward), RouteKind::Internal};
  return file_target(text);
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string_view route_kind_name(RouteKind route) {
  switch (route) {
    case RouteKind::Internal:
      return "Internal";
    case RouteKind::Source:
      return "Source";
    case RouteKind::WebView:
      return "WebView";
  }
  // Reached only by a value outside the enumerators.
  return "WebView";
}

// Prefixes are compared case-sensitively, and text that matches none of them goes to the web view
// as given.
RouteTarget route_url(app::AppState& state, std::string_view text) {
  if (text.empty()) return {"", RouteKind::WebView};
  if (text.size() >= 12 && text.starts_with(kViewSource)) {
    return {std::string(kSourcePrefix) + std::string(text.substr(kViewSource.size())),
            RouteKind::Source};
  }
  if (text.size() >= 6 && text.starts_with(kAbout)) {
    if (tab::is_internal_url(text)) {
      return {"internal:" + std::string(text.substr(kAbout.size())), RouteKind::Internal};
    }
    return {std::string(text), RouteKind::WebView};
  }
  if (text.size() >= 7 && text.starts_with(kFileScheme)) return route_local_file(state, text);
  return {std::string(text), RouteKind::WebView};
}

// The prefix is tested on the raw text before parsing, so "file:/a" is refused even though a URL
// parser accepts that form.
std::optional<std::string> file_url_to_path(std::string_view text) {
  if (!text.starts_with(kFileScheme)) return std::nullopt;
  auto parsed = url::parse(text);
  if (!parsed || parsed->scheme() != "file") return std::nullopt;
  auto path = url::file_url_to_path(*parsed);
  if (!path) return std::nullopt;
  // A final "/" stays: "a.txt/" names no file, and the folder page shows the path as given.
  return std::move(*path);
}

std::optional<std::string> file_url_to_windows_path(std::string_view text) {
  if (!text.starts_with(kFileScheme)) return std::nullopt;
  std::string bytes;
  const std::string_view rest = text.substr(kFileScheme.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Both digits must be present and valid, otherwise the "%" is copied as it stands. "%41" gives
    // 4 * 16 + 1 = 65, "A".
    if (rest[i] == '%' && i + 2 < rest.size() && hex_value(rest[i + 1]) >= 0 &&
        hex_value(rest[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(rest[i + 1]) * 16 + hex_value(rest[i + 2])));
      i += 2;
    } else {
      bytes.push_back(rest[i]);
    }
  }
  // Conversion waits until all bytes are collected, because one UTF-8 character can span several
  // escapes. Backslashes are replaced after decoding, so "%5C" becomes a separator too.
  std::string decoded = detail::replace_all(kes::lossy_utf8(bytes), "\\", "/");
  // `left` is a view into `decoded`, which must stay unchanged from here on.
  std::string_view left = decoded;
  while (!left.empty() && left.front() == '/') left.remove_prefix(1);
  if (left.empty()) return std::nullopt;
  const std::size_t slash = left.find('/');
  // Without a slash, substr(0, npos) takes the whole text, so a lone "localhost" leaves nothing
  // and fails the drive test below.
  if (detail::ascii_lower(left.substr(0, slash)) == "localhost") {
    left = slash == std::string_view::npos ? std::string_view() : left.substr(slash + 1);
  }
  // Only a drive letter with its colon qualifies; "/home/u" gives no value.
  if (left.size() >= 2 && is_ascii_alpha(left[0]) && left[1] == ':') {
    return path::normalize("/" + std::string(left));
  }
  return std::nullopt;
}

RouteTarget file_target(std::string_view text) {
  return {std::string(text), RouteKind::WebView};
}

// Tests the end of the whole path, so "a.txt/" does not match.
bool is_text_file_name(std::string_view path) {
  for (std::string_view suffix : {".txt", ".text", ".md5", ".sha1", ".sha256"}) {
    if (detail::ends_with_ascii_ci(path, suffix)) return true;
  }
  return false;
}

bool is_markdown_file_name(std::string_view path) {
  return detail::ends_with_ascii_ci(path, ".md") || detail::ends_with_ascii_ci(path, ".markdown");
}

// The path's own leading "/" separates it from the prefix that page_kind_of_target() looks for.
std::string internal_txt_url(std::string_view path) {
  return "internal:txt" + std::string(path);
}

std::string internal_md_url(std::string_view path) {
  return "internal:md" + std::string(path);
}

}  // namespace kes::url_pipeline
