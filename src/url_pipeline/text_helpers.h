// Small text helpers of the pipeline: the Unicode White_Space trim and ASCII case.
#pragma once

#include <string>
#include <string_view>

namespace kes::url_pipeline::detail {

// Drops Unicode White_Space (U+3000 ideographic space included) from both ends.
std::string_view trim_white_space(std::string_view text);
std::string ascii_lower(std::string_view text);
bool ends_with_ascii_ci(std::string_view text, std::string_view lower_suffix);
// Replaces every `from` by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace kes::url_pipeline::detail
