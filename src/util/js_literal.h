// Text as a JavaScript string literal, and script templates filled in, for every script the
// program builds from data.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace kes {

// `text` in double quotes with `"`, `'` and `\` escaped, the C0 controls written as escapes
// (\b, \f, \n, \r, \t, else \uXXXX), `<` as \u003c (so "</script>" cannot end a surrounding script
// element) and U+2028/U+2029 as \u2028/\u2029 (line ends to older script engines). The result is
// also a valid JSON string. Invalid UTF-8 passes through unchanged.
std::string js_string_literal(std::string_view text);

// `text` with each placeholder replaced by its value in one pass over the template, so a value
// that reads like a placeholder is never replaced itself. The values go in as they are: encode
// data with js_string_literal first.
std::string fill_placeholders(
    std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> values);

}  // namespace kes
