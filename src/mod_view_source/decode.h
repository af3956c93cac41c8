// Turning a page's bytes into the UTF-8 text the cache keeps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kes::mod_view_source {

// The charset a Content-Type header names ("text/html; charset=GBK" -> "gbk"), lower-case.
std::optional<std::string> charset_of_content_type(std::string_view content_type);
// The charset a <meta charset> or <meta http-equiv="Content-Type" content="...; charset=...">
// names within the first 1,024 bytes, lower-case.
std::optional<std::string> charset_of_meta(std::string_view bytes);

// The page's text as UTF-8: a leading UTF-8 byte-order mark means UTF-8 whatever the label;
// otherwise the charset of the response, else of a meta tag, converted through iconv. An unknown
// or absent charset, or UTF-8 itself, reads the bytes as UTF-8 with the mark dropped and each
// invalid sequence as U+FFFD.
std::string decode_page_bytes(std::string_view bytes, std::string_view content_type);

}  // namespace kes::mod_view_source
