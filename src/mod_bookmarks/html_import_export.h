// The Netscape bookmark file ("<!DOCTYPE NETSCAPE-Bookmark-file-1>") as written here and as other
// browsers write it. The reader looks only for a few upper-case substrings per line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"
#include "util/result.h"

namespace kes::mod_bookmarks::html_import_export {

// Folders nested deeper are not created; their items go into the folder at this depth.
inline constexpr std::size_t kMaxFolderDepth = 256;

// & < > and the quotation mark, in that order; the apostrophe stays.
std::string escape_html(std::string_view text);
Result<std::string> export_bookmarks_html_frame(db::Connection& conn);

// Tags and stray ">" dropped, &amp; &lt; &gt; &quot; &nbsp; and numeric references decoded in one
// pass, White_Space trimmed.
std::string html_to_text(std::string_view fragment);
// The value of NAME="..." (first occurrence, case-sensitive), references decoded.
std::optional<std::string> attr_value(std::string_view tag, std::string_view name);
std::vector<std::string> attr_tags(std::string_view tag);
std::optional<std::int64_t> attr_i64(std::string_view tag, std::string_view name);

// `text` is UTF-8, as files::read_text and the bridge hand it over.
Result<std::uint64_t> import_html(db::Connection& conn, std::string_view text);

}  // namespace kes::mod_bookmarks::html_import_export
