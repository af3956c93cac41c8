// The address-bar pipeline: typed or stored text -> what a tab shows, loads or draws. It keeps no
// state, never reports an error (every outcome is a ResolvedInput) and parses and serialises URLs
// through kes::url.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kes::app {
class AppState;
}

namespace kes::url_pipeline {

// Who shows a target.
enum class RouteKind {
  Internal,  // the chrome page draws it; the tab gets no loading web view
  Source,    // a page-source view of the address after "special:source/"
  WebView,   // the tab's web view loads it
};

// What the pipeline gives a tab.
struct ResolvedInput {
  std::string url;        // the display form shown in the address bar
  std::string target;     // web URL, "internal:..", "special:source/.." or "plugin:.."
  std::string page_kind;  // "blank", "folder", "sqlite", "image", "txt", "md", "plugin" or ""
  std::string plugin_id;  // set for page kind "plugin"
  bool resolved = false;  // false when the text is not an address
  RouteKind route = RouteKind::Internal;

  friend bool operator==(const ResolvedInput&, const ResolvedInput&) = default;
};

// The result of routing one URL.
struct RouteTarget {
  std::string target;
  RouteKind route = RouteKind::WebView;

  friend bool operator==(const RouteTarget&, const RouteTarget&) = default;
};

inline constexpr std::string_view kBlankTarget = "internal:blank";
inline constexpr std::string_view kRejectTarget = "internal:reject";
// A page-source target is this prefix followed by the address whose source is shown.
inline constexpr std::string_view kSourcePrefix = "special:source/";

// "Internal", "Source" or "WebView".
std::string_view route_kind_name(RouteKind route);

// The result for a text that is not an address: all texts empty, route Internal.
ResolvedInput unresolved_result();
// The blank page: target "internal:blank", page kind "blank", empty url, resolved.
ResolvedInput blank_result();

// ---- Resolving typed text -------------------------------------------------------------------

// Turns address-bar text into a tab target with `default_scheme` ("https" or "http") for bare
// host names; the scheme is used as given.
ResolvedInput resolve_input(app::AppState& state, std::string_view text,
                            std::string_view default_scheme);
// The same, with the blank page in place of an unresolved result (new tabs always get a target).
ResolvedInput resolve_input_or_blank(app::AppState& state, std::string_view text,
                                     std::string_view default_scheme);

// Keyword text (trimmed) -> the URL of the bookmark holding that keyword; none when no bookmark
// has it or the store cannot answer. An empty URL means the bookmark has no address.
using KeywordLookup = std::function<std::optional<std::string>(std::string_view keyword)>;
// Installs the lookup the keyword step uses and returns the previous one. With none installed,
// no text is a keyword.
KeywordLookup set_keyword_lookup(KeywordLookup lookup);

// The page kind and plug-in id a target implies.
struct PageKind {
  std::string page_kind;
  std::string plugin_id;
};
PageKind page_kind_of_target(std::string_view target);

// ---- Display form ---------------------------------------------------------------------------

// The readable form of an http, https or file URL: percent escapes of path, query and fragment
// decoded (reserved characters kept escaped), no password. None for other schemes or text that
// does not parse.
std::optional<std::string> display_url(std::string_view text);
// Decodes "%XX" escapes except those of reserved characters; the text unchanged when the decoded
// bytes are not valid UTF-8.
std::string decode_for_display(std::string_view text);
// The text begins with a URL scheme and ":" (letter, then letters, digits, "+", "-", "."; no "."
// before the colon).
bool has_scheme_prefix(std::string_view text);

// ---- Routing --------------------------------------------------------------------------------

// Page-source views, built-in "about:" pages, local files and their viewers or plug-ins; every
// other text goes to the web view unchanged. Case-sensitive.
RouteTarget route_url(app::AppState& state, std::string_view text);
// The local path a file URL names: host empty or "localhost", percent-decoded. None for other
// hosts, for an escaped "/" or a NUL, and for text that is no file URL.
std::optional<std::string> file_url_to_path(std::string_view text);
// The drive-letter form a file URL names on a Windows system ("file:///C:/a%20b" -> "C:\a b").
// A pure function kept for the stored addresses that carry that form; routing uses the POSIX
// file_url_to_path.
std::optional<std::string> file_url_to_windows_path(std::string_view text);
// `text` unchanged, for the web view.
RouteTarget file_target(std::string_view text);

bool is_text_file_name(std::string_view path);
bool is_markdown_file_name(std::string_view path);
std::string internal_txt_url(std::string_view path);
std::string internal_md_url(std::string_view path);

}  // namespace kes::url_pipeline
