// What a tab shows before its page says otherwise: the built-in pages of the chrome page, a tab's
// default title, the icons of local files and folders, and the address a new tab web view opens.
// Pure functions; no state, no lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kes::tab {

// A built-in page drawn by the chrome page: the listed about: pages, "about:bookmarks/..." and
// "about:history/...", and every "view-source:" address. Letter case counts; "about:blank" is not
// one.
bool is_internal_url(std::string_view url);

// The default title of a tab showing `url`.
std::string title_for_url(std::string_view url);

// The last segment of a path (trailing "/" dropped); the path itself when that is empty.
std::string file_title(std::string_view path);

// The icon of a file: address as an SVG data URL, or none for other addresses. `image_formats`
// is the setting dogfood.image.formats (space-separated extensions, compared as written).
std::optional<std::string> file_favicon(std::string_view url, std::string_view page_kind,
                                        std::string_view image_formats);

// "data:image/svg+xml;base64,..." of `svg` with every "currentColor" replaced by `colour`.
std::string svg_data_url(std::string_view svg, std::string_view colour);

// The address a tab web view opens for a load address: the address parsed as a URL, or
// "about:blank" when it does not parse.
std::string webview_url(std::string_view address);

// An address as it may go into a log: any user name and password ("user:pass@") removed.
std::string address_for_log(std::string_view address);

// The embedded icons (Bootstrap Icons, fetched at configure time) by name: "folder-fill",
// "file-earmark", "file-image-fill", "file-play-fill", "file-music-fill", "file-pdf-fill",
// "file-zip-fill". Empty for any other name.
std::string_view icon_svg(std::string_view name);

}  // namespace kes::tab
