// Small text helpers of the pipeline: ASCII case and replacement (the Unicode rules are in
// util/unicode.h).
#pragma once

#include <string>
#include <string_view>

namespace kes::url_pipeline::detail {

std::string ascii_lower(std::string_view text);
bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix);
// Replaces every `from` by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace kes::url_pipeline::detail
